// Access directories: folders of a drive governed by an access rule, as the store keeps them and
// the access-directory manager lists, creates and changes them. The keyed fields travel to and
// from the VM-control peer (the same keys in JSON and MessagePack); the others never do.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/field.h"
#include "base/time.h"
#include "storage/acl/acl.h"

namespace storage {

struct AccessDirectory {
  std::string id{};
  std::string name{};      // display name; also names the directory's link
  std::string drive_id{};
  std::string path{};      // inside the drive
  std::string acl_id{};    // the stored rule's id as decimal text, set by the store
  ACL acl{};
  bool user_home = false;  // a user's home folder
  base::Time created_at{};
  base::Time updated_at{};
  std::string local_path{};  // the folder's full local path; never stored

  static constexpr auto json_fields() {
    using base::json::field;
    return base::Fields{field("id", &AccessDirectory::id),
                        field("name", &AccessDirectory::name),
                        field("driveID", &AccessDirectory::drive_id),
                        field("path", &AccessDirectory::path),
                        field("acl", &AccessDirectory::acl),
                        field("userHome", &AccessDirectory::user_home),
                        field("createdAt", &AccessDirectory::created_at),
                        field("updatedAt", &AccessDirectory::updated_at)};
  }
};

// An access directory as listed for one user: every field of the directory at the record's own
// level, then the user's effective bits.
struct UserAccessDirectory : AccessDirectory {
  Permission user_perms = 0;

  static constexpr auto json_fields() {
    return base::join(AccessDirectory::json_fields(),
                      base::Fields{base::json::field("userPerms", &UserAccessDirectory::user_perms)});
  }
};

struct CreateAccessDirectoryParams {
  std::string drive_id{};
  std::string path{};
  std::string name{};
  bool user_home = false;
  ACL acl{};  // a request without "acl" gives an empty rule

  static constexpr auto json_fields() {
    using base::json::field;
    return base::Fields{field("driveID", &CreateAccessDirectoryParams::drive_id),
                        field("path", &CreateAccessDirectoryParams::path),
                        field("name", &CreateAccessDirectoryParams::name),
                        field("userHome", &CreateAccessDirectoryParams::user_home),
                        field("acl", &CreateAccessDirectoryParams::acl)};
  }

  // The queries of the rule (see ACL).
  Permission get_perms(std::string_view object_id) const { return acl.get_perms(object_id); }
  bool has_read_access(std::string_view object_id) const { return acl.has_read_access(object_id); }
  bool has_write_access(std::string_view object_id) const { return acl.has_write_access(object_id); }
  bool has_execute_access(std::string_view object_id) const { return acl.has_execute_access(object_id); }
  Entry get_primary_group_entry() const { return acl.get_primary_group_entry(); }
  std::vector<Entry> get_extra_groups_entries() const { return acl.get_extra_groups_entries(); }
  Permission get_union_of_perms_for_multiple_ids(const std::vector<std::string>& ids) const {
    return acl.get_union_of_perms_for_multiple_ids(ids);
  }
};

struct UpdateAccessDirectoryParams {
  std::string access_directory_id{};
  std::string name{};
  // Absent when the request has no "acl" (or a null one): the stored rule stays as it is. An
  // empty rule is a rule.
  std::optional<ACL> acl{};

  static constexpr auto json_fields() {
    using base::json::field;
    return base::Fields{field("id", &UpdateAccessDirectoryParams::access_directory_id),
                        field("name", &UpdateAccessDirectoryParams::name),
                        field("acl", &UpdateAccessDirectoryParams::acl)};
  }

  // The queries of the rule (see ACL); without a rule, those of an empty one.
  Permission get_perms(std::string_view object_id) const { return rule().get_perms(object_id); }
  bool has_read_access(std::string_view object_id) const { return rule().has_read_access(object_id); }
  bool has_write_access(std::string_view object_id) const { return rule().has_write_access(object_id); }
  bool has_execute_access(std::string_view object_id) const { return rule().has_execute_access(object_id); }
  Entry get_primary_group_entry() const { return rule().get_primary_group_entry(); }
  std::vector<Entry> get_extra_groups_entries() const { return rule().get_extra_groups_entries(); }
  Permission get_union_of_perms_for_multiple_ids(const std::vector<std::string>& ids) const {
    return rule().get_union_of_perms_for_multiple_ids(ids);
  }

 private:
  const ACL& rule() const;
};

struct DeleteAccessDirectoryParams {
  std::string access_directory_id{};
  static constexpr auto json_fields() {
    return base::Fields{base::json::field("id", &DeleteAccessDirectoryParams::access_directory_id)};
  }
};

struct ListAccessDirectoryParams {
  std::string user_id{};
  static constexpr auto json_fields() {
    return base::Fields{base::json::field("userID", &ListAccessDirectoryParams::user_id)};
  }
};

struct RefreshPermissionsParams {
  std::string drive_id{};
  std::string path{};
  static constexpr auto json_fields() {
    using base::json::field;
    return base::Fields{field("driveID", &RefreshPermissionsParams::drive_id),
                        field("path", &RefreshPermissionsParams::path)};
  }
};

// The form in which the manager compares paths (the stored path is never changed): backslashes
// become slashes, and the path gets a leading and a trailing slash: "a/b" gives "/a/b/", "" and
// "/" give "/", "a\b" gives "/a/b/".
std::string normalize_path(std::string_view path);

}  // namespace storage
