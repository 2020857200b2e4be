// One entry of a drive's file system as the file operators describe it, and the rules that
// fill it in: the kind of entry, the hidden flag and the MIME type by extension.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json/field.h"
#include "base/time.h"

namespace storage::files {

// "file", "directory", "symlink", "namedpipe", "socket" or "unknown".
using DirectoryEntryType = std::string;

struct File {
  // The local path of the entry, exactly as the operation was given or built it.
  std::string id;
  std::string name;
  DirectoryEntryType type;
  std::int64_t size = 0;
  // The nine permission bits of the mode (no set-id or sticky bits).
  std::uint32_t perm = 0;
  base::Time mod_time;
  bool hidden = false;
  // A symbolic link's stored target, unresolved.
  std::string link_target;
  std::string mime_type;
  // What went wrong while examining the entry (listings only).
  std::string error;

  static constexpr auto json_fields() {
    using base::json::field;
    using base::json::omit_empty;
    return base::Fields{field("id", &File::id),
                        field("name", &File::name),
                        field("type", &File::type),
                        field("size", &File::size),
                        field("perm", &File::perm),
                        field("modTime", &File::mod_time),
                        field("hidden", &File::hidden),
                        field("link", &File::link_target, omit_empty),
                        field("mimeType", &File::mime_type),
                        field("error", &File::error, omit_empty)};
  }
};

// What a look-up of a path tells: the name is the path's last element, as the look-up was
// asked for it (so a followed link carries its own name and its target's mode and size).
struct FileInfo {
  std::string name;
  std::uint32_t mode = 0;  // st_mode: kind and permission bits
  std::int64_t size = 0;
  base::Time mod_time;
};

// Looks up `path`, following a final symbolic link when `follow` is set. Failures read
// "stat <path>: <reason>" (or "lstat ..."); a missing entry is told by is_not_exist().
base::Result<FileInfo> stat_path(const std::string& path, bool follow);
// True for a look-up or open failure because the entry (or a folder on its way) is missing.
bool is_not_exist(const base::Error& err);

// The kind by the information's mode; followed information never gives "symlink".
DirectoryEntryType entry_type_from_info(const FileInfo& info);
// True when the information's name (not the path's) begins with "."; the error is always empty.
base::Result<bool> is_file_hidden(const FileInfo& info, const std::string& path);
// The record of `path` from its followed information; the path is looked at once more, without
// following, for a link's stored target.
File new_directory_entry(const std::string& path, const FileInfo& info);
// The record of the entry `name` of the open folder `dir`, looked up from that folder without
// following a link (`path` is only what the record and a failure name): a link's record is the
// link's own (type "symlink", its own size, mode and time) with its stored target, never its
// target's.
base::Result<File> directory_entry_at(int dir, const std::string& name, const std::string& path);

// The MIME type of the path's extension (its last element's last dot onward) from the system's
// table (base/mime.h); empty when there is no extension or the table does not know it.
// Extensions compare without regard to ASCII case.
std::string mime_type_by_extension(std::string_view path);

}  // namespace storage::files
