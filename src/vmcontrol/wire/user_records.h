// VM users, groups and sessions, with the rules others rely on: numeric operating-system ids,
// native groups, valid group names and where a user's home folder lies.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/json/field.h"
#include "base/time.h"
#include "vmcontrol/permissions/permissions.h"

namespace vmcontrol {

struct UserInfo;

struct Group {
  std::string id;
  base::Time created_at;
  base::Time updated_at;
  std::string name;
  std::vector<UserInfo> members;

  // The numeric group id, over the name (not the id).
  std::uint32_t gid() const;

  static constexpr auto json_fields();
};

struct UserInfo {
  std::string id;
  base::Time created_at;
  base::Time updated_at;
  base::Bytes public_key_der;
  Role role = RoleUser;
  Permission permissions = PermNone;
  std::string account_name;
  std::string full_name;
  std::string home_folder;
  bool imported = false;
  bool disabled = false;
  // Never filled by this system.
  std::string password;
  std::vector<Group> groups;

  bool has_permission(Permission p) const { return has(permissions, p); }
  // The numeric operating-system id, over the id.
  std::uint32_t uid() const;

  static constexpr auto json_fields() {
    using base::json::field;
    return base::Fields{field("id", &UserInfo::id),
                        field("addedAt", &UserInfo::created_at),
                        field("updatedAt", &UserInfo::updated_at),
                        field("publicKeyDER", &UserInfo::public_key_der),
                        field("role", &UserInfo::role),
                        field("permissions", &UserInfo::permissions),
                        field("accountName", &UserInfo::account_name),
                        field("fullName", &UserInfo::full_name),
                        field("homeFolder", &UserInfo::home_folder),
                        field("imported", &UserInfo::imported),
                        field("disabled", &UserInfo::disabled),
                        field("Password", &UserInfo::password),
                        field("groups", &UserInfo::groups, base::json::omit_empty)};
  }
};

constexpr auto Group::json_fields() {
  using base::json::field;
  return base::Fields{field("id", &Group::id), field("createdAt", &Group::created_at),
                      field("updatedAt", &Group::updated_at), field("name", &Group::name),
                      field("members", &Group::members)};
}

// The session of one connection; its id is not on the wire.
struct Session {
  std::string id;
  base::Time connected;
  base::Time last_action;
  std::shared_ptr<UserInfo> user;

  bool has_permission(Permission p) const { return user && user->has_permission(p); }
  bool can_manage() const { return user && user->role != RoleUser; }

  static constexpr auto json_fields() {
    using base::json::field;
    return base::Fields{field("connected", &Session::connected), field("lastAction", &Session::last_action),
                        field("user", &Session::user)};
  }
};

struct RegisterUserParams {
  std::string id;
  base::Bytes public_key_der;
  std::string account_name;
  std::string full_name;
  Role role = RoleUser;
  Permission permissions = PermNone;
  static constexpr auto json_fields() {
    using base::json::field;
    return base::Fields{field("id", &RegisterUserParams::id), field("publicKeyDER", &RegisterUserParams::public_key_der),
                        field("accountName", &RegisterUserParams::account_name),
                        field("fullName", &RegisterUserParams::full_name), field("role", &RegisterUserParams::role),
                        field("permissions", &RegisterUserParams::permissions)};
  }
};

struct DeleteUserParams {
  std::string id;
  static constexpr auto json_fields() { return base::Fields{base::json::field("userID", &DeleteUserParams::id)}; }
};

struct SetUserPermissionsParams {
  std::string id;
  Permission permissions = PermNone;
  static constexpr auto json_fields() {
    return base::Fields{base::json::field("userID", &SetUserPermissionsParams::id),
                        base::json::field("permissions", &SetUserPermissionsParams::permissions)};
  }
};

struct SetUserRoleParams {
  std::string id;
  Role role = RoleUser;
  static constexpr auto json_fields() {
    return base::Fields{base::json::field("userID", &SetUserRoleParams::id),
                        base::json::field("role", &SetUserRoleParams::role)};
  }
};

struct CreateGroupParams {
  std::string name;
  static constexpr auto json_fields() { return base::Fields{base::json::field("name", &CreateGroupParams::name)}; }
};

struct DeleteGroupParams {
  std::string id;
  static constexpr auto json_fields() { return base::Fields{base::json::field("id", &DeleteGroupParams::id)}; }
};

struct SyncGroupParams {
  std::string id;
  static constexpr auto json_fields() { return base::Fields{base::json::field("id", &SyncGroupParams::id)}; }
};

struct ListGroupParams {
  bool all = false;
  std::string user_id;
  static constexpr auto json_fields() {
    return base::Fields{base::json::field("all", &ListGroupParams::all),
                        base::json::field("userID", &ListGroupParams::user_id)};
  }
};

struct SetGroupMembersParams {
  std::string id;
  std::vector<std::string> users;
  static constexpr auto json_fields() {
    return base::Fields{base::json::field("id", &SetGroupMembersParams::id),
                        base::json::field("users", &SetGroupMembersParams::users)};
  }
};

// "Everybody", "Nobody", "Managers", in that order.
const std::vector<std::string>& native_groups();
// Exactly one of the native names (case counts).
bool is_native_group(std::string_view name);

// The numeric-id rule: SHA-1 of the text, then SHA-1 again (at least once) until the first four
// bytes, little-endian with the top bit cleared, reach 65536.
std::uint32_t numeric_id(std::string_view text);

// A new group with a random UUID id; the name is not checked.
base::Result<Group> new_group(std::string name);

// None for a valid name; "group-name-too-long" beyond 32 bytes, else "group-name-invalid"
// unless it matches ^[A-Za-z0-9-_.]+$.
base::Result<void> validate_group_name(std::string_view name);
base::Error group_name_too_long_error();
base::Error group_name_invalid_error();
base::Error group_name_conflict_error();

// "home/<account name>", cleaned.
std::string user_home_rel_path(std::string_view account_name);

// Each user by id; a later entry with the same id wins.
std::map<std::string, UserInfo> get_map_from_slice(const std::vector<UserInfo>& users);

}  // namespace vmcontrol
