// Internal to the files library: system-call failures that keep their errno for the
// operations that turn a missing entry into the coded error.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "storage/files/file.h"

struct stat;

namespace storage::files {

struct SysErrno {
  int value = 0;
};

// The last element of a "/"-separated path ("/" for the root) and what comes before it.
std::string last_element(std::string_view p);
std::string dir_part(std::string_view p);
// A place the file service pinned ("/proc/self/fd/<n>" or "/proc/self/fd/<n>/<rest>") as the
// plain path it stands for, for what leaves this process (messages, programs); any other path,
// or one whose descriptor cannot be read, as it is.
std::string plain_path(std::string_view path);
// The folder holding the last name of `path`, as an O_PATH descriptor the caller closes, and that
// name ("." when the path is a pinned folder itself). A pinned place's folder is opened from the
// pinned folder, beneath it and without following any link; a plain path's folder by its path.
base::Result<std::pair<int, std::string>> open_folder_of(const std::string& path);
// "<op> <path>: <strerror>" with the plain path, errno attached.
base::Error sys_error(std::string_view op, std::string_view path, int err);
// The attached errno, 0 when the error is no system-call failure.
int sys_errno(const base::Error& err);
FileInfo info_from_stat(std::string_view path, const struct stat& st);
// A link's stored target; empty when it cannot be read.
std::string read_link_target(const std::string& path);
// The stored target of the link `name` in the folder `dir`; empty when it cannot be read.
std::string read_link_target_at(int dir, const std::string& name);
// Renames without replacing what stands at `to` (a file system that cannot say so is asked
// first): 0, or the errno of the failure (EEXIST when something is there).
int rename_noreplace(const std::string& from, const std::string& to);
// The same for the entry `from` of the folder `from_dir` and the name `to` in `to_dir`.
int rename_noreplace_at(int from_dir, const std::string& from, int to_dir, const std::string& to);

}  // namespace storage::files
