// Records of files, directories and file keys.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "apiclient/types/timestamp.h"
#include "base/json/field.h"

namespace apiclient {

// The kind of owner of a file key; the client itself uses "User".
using FileKeyOwnerType = std::string;

// Metadata of a file. The numbers chunks, size and chunk_size are separate, and nothing here
// checks them against one another, so code that sets one has to keep the others in step.
struct FileInfo {
  std::string id;
  std::string name;
  std::string owner;  // a user id
  std::int64_t chunks = 0;
  Timestamp created;
  Timestamp modified;
  std::string mime_type;
  std::int64_t size = 0;        // bytes of plaintext
  std::int64_t chunk_size = 0;  // bytes of plaintext per chunk
  // The optional tells a missing description from an empty one in memory; NewFileSpec holds a
  // plain string, where the two are the same.
  std::optional<std::string> description;
  std::optional<std::string> project_id;
  std::int64_t flags = 0;

  // The table pairs JSON keys with member pointers, so it needs no object and can be built at
  // compile time. Renaming a member leaves the JSON alone, while changing a quoted key changes the
  // wire format.
  static constexpr auto json_fields() {
    using base::json::field;
    using base::json::omit_empty;
    // Keys need not match the member names: mime_type travels as "mimeType" and project_id as
    // "project".
    return base::Fields{field("id", &FileInfo::id),
                        field("name", &FileInfo::name),
                        field("owner", &FileInfo::owner),
                        field("chunks", &FileInfo::chunks),
                        field("created", &FileInfo::created),
                        field("modified", &FileInfo::modified, omit_empty),
                        field("mimeType", &FileInfo::mime_type),
                        field("size", &FileInfo::size),
                        field("chunkSize", &FileInfo::chunk_size),
                        field("description", &FileInfo::description, omit_empty),
                        field("project", &FileInfo::project_id, omit_empty),
                        field("flags", &FileInfo::flags, omit_empty)};
  }
};

// What a caller states about a new file. It has no id, owner, chunk count or chunk size; of the
// two records, those are in FileInfo alone.
struct NewFileSpec {
  std::string name;
  std::string mime_type;
  std::int64_t size = 0;
  std::string description;
  Timestamp modified;
  std::string project_id;

  static constexpr auto json_fields() {
    using base::json::field;
    using base::json::omit_empty;
    // Name, type and size carry no omit_empty, so an empty file still states its size of 0.
    return base::Fields{field("name", &NewFileSpec::name),
                        field("mimeType", &NewFileSpec::mime_type),
                        field("size", &NewFileSpec::size),
                        field("description", &NewFileSpec::description, omit_empty),
                        field("modified", &NewFileSpec::modified, omit_empty),
                        field("project", &NewFileSpec::project_id, omit_empty)};
  }
};

// One item of a Directory. The entry doesn't hold its own name: that is the key in
// Directory::entries, so a rename means moving the entry to another key.
struct DirectoryEntry {
  std::string type;  // the kind of the target, such as "File"
  std::string id;    // the target's id
  Timestamp changed;
  // Optional so that a target of 0 bytes differs from one with no size given.
  std::optional<std::int64_t> size;
  std::string owner;
  Timestamp created_on;
  Timestamp modified_on;
  std::string mime_type;
  std::string project_id;
  std::int64_t keys = 0;

  static constexpr auto json_fields() {
    using base::json::field;
    using base::json::omit_empty;
    return base::Fields{field("type", &DirectoryEntry::type),
                        field("id", &DirectoryEntry::id),
                        field("changed", &DirectoryEntry::changed, omit_empty),
                        field("size", &DirectoryEntry::size, omit_empty),
                        field("owner", &DirectoryEntry::owner, omit_empty),
                        field("createdOn", &DirectoryEntry::created_on, omit_empty),
                        field("modifiedOn", &DirectoryEntry::modified_on, omit_empty),
                        field("mimeType", &DirectoryEntry::mime_type, omit_empty),
                        field("project", &DirectoryEntry::project_id, omit_empty),
                        field("keys", &DirectoryEntry::keys, omit_empty)};
  }
};

struct Directory {
  std::string id;
  std::string owner;
  bool is_group_dir = false;
  // The map keeps names unique and sorted by byte value, so iteration follows name order and not
  // the order of insertion.
  std::map<std::string, DirectoryEntry> entries;  // entry name to entry
  std::string project_id;
  bool requires_streaming = false;

  static constexpr auto json_fields() {
    using base::json::field;
    using base::json::omit_empty;
    return base::Fields{field("id", &Directory::id),
                        field("owner", &Directory::owner),
                        field("isGroupDir", &Directory::is_group_dir),
                        field("entries", &Directory::entries),
                        field("project", &Directory::project_id, omit_empty),
                        field("requiresStreaming", &Directory::requires_streaming, omit_empty)};
  }
};

struct FileKey {
  std::string id;
  FileKeyOwnerType owner_type;
  std::string owner_id;
  std::string file_id;
  std::string key;  // the wrapped key
  Timestamp added;
  std::string added_by;

  static constexpr auto json_fields() {
    using base::json::field;
    // Here owner_type travels as "keyType", while NewFileKey sends the same type of value as
    // "ownerType", so a key can't be copied from one table to the other.
    return base::Fields{field("id", &FileKey::id),           field("keyType", &FileKey::owner_type),
                        field("owner", &FileKey::owner_id),  field("file", &FileKey::file_id),
                        field("key", &FileKey::key),         field("added", &FileKey::added),
                        field("addedBy", &FileKey::added_by)};
  }
};

// The part of a FileKey that a caller supplies; the id, file id, time and adder aren't in it.
struct NewFileKey {
  FileKeyOwnerType owner_type;
  std::string owner_id;
  std::string key;

  static constexpr auto json_fields() {
    using base::json::field;
    return base::Fields{field("ownerType", &NewFileKey::owner_type), field("owner", &NewFileKey::owner_id),
                        field("key", &NewFileKey::key)};
  }
};

}  // namespace apiclient
