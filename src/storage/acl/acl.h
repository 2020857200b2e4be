// Access rules: who may do what inside an access directory. A rule has one owner entry, user
// entries, group entries (the first is the primary group) and the bits of everybody else.
//
// Only the keyed fields travel (the same keys in JSON and MessagePack): on the wire a rule is
// {"owner": {"objectID", "perms"}, "users": [...], "groups": [...], "otherPerms"}, so a rule that
// arrives from a peer carries no numbers, tags or names until its receiver fills them in. The
// lists always encode as arrays, empty ones too.
//
// Ids are compared as exact texts, and the empty id never matches an entry: it only ever gets
// the bits of everybody else.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json/field.h"

namespace storage {

// A set of rule bits; not the user permission set of the VM-control protocol.
using Permission = std::uint32_t;

inline constexpr Permission kPermExecute = 1;
inline constexpr Permission kPermWrite = 2;
inline constexpr Permission kPermRead = 4;
// Set in every owner entry made here and reported as the owner's bits; no check tests it.
inline constexpr Permission kPermOwnerEntry = 8;
// What the lookup answers for the owner (8 and 32).
inline constexpr Permission kPermOwnerLookup = 40;
// Everybody in the default rule: 32, read and execute.
inline constexpr Permission kPermDefaultEverybody = 37;

// Which part of a rule an entry is.
inline constexpr std::string_view kUserObj = "UserObj";    // the owner
inline constexpr std::string_view kUsersObj = "UsersObj";  // a user named in the rule
inline constexpr std::string_view kGroupObj = "GroupObj";  // a group

struct Entry {
  std::uint64_t id = 0;      // given by the store
  std::string acl_id{};        // the owning rule's id as decimal text, set by the store
  std::string object_tag{};    // kUserObj, kUsersObj or kGroupObj
  std::string object_name{};   // account name of the user or name of the group
  std::string object_id{};     // id of the user or of the group
  Permission perms = 0;

  bool operator==(const Entry&) const = default;

  static constexpr auto json_fields() {
    using base::json::field;
    return base::Fields{field("objectID", &Entry::object_id), field("perms", &Entry::perms)};
  }
};

struct ACL {
  std::uint64_t id = 0;  // given by the store
  Entry owner{};
  std::vector<Entry> users{};
  std::vector<Entry> groups{};
  Permission other_perms = 0;

  bool operator==(const ACL&) const = default;

  static constexpr auto json_fields() {
    using base::json::field;
    return base::Fields{field("owner", &ACL::owner), field("users", &ACL::users), field("groups", &ACL::groups),
                        field("otherPerms", &ACL::other_perms)};
  }

  // The bits for one user or group id: kPermOwnerLookup for the owner whatever its entry holds,
  // else the first user entry with the id, else the first group entry with it, else
  // other_perms. A user's groups are not resolved here; callers pass their ids themselves.
  Permission get_perms(std::string_view object_id) const;
  // True for the owner; otherwise whether get_perms(object_id) holds the read, write or execute bit.
  bool has_read_access(std::string_view object_id) const;
  bool has_write_access(std::string_view object_id) const;
  bool has_execute_access(std::string_view object_id) const;
  // A copy of the first group entry; without one, the "Nobody" group with no bits.
  Entry get_primary_group_entry() const;
  // The group entries after the first, in order.
  std::vector<Entry> get_extra_groups_entries() const;
  // The OR of get_perms over `ids`; 0 for none.
  Permission get_union_of_perms_for_multiple_ids(const std::vector<std::string>& ids) const;

 private:
  bool is_owner(std::string_view object_id) const;
};

// A user's home: the owner entry (bits 8) and nothing else.
ACL new_home_acl(const std::string& owner_id, const std::string& owner_account_name);
// A drive or folder no access directory governs: the owner entry and the "Everybody" group
// (named only, its id empty) with bits 37.
ACL default_acl(const std::string& owner_id, const std::string& owner_account_name);

// Hands a rule to the operating system for a file or folder (and, with `recursive`, everything
// below it). Safe for concurrent use.
class ACLsPermissionsDriver {
 public:
  virtual ~ACLsPermissionsDriver() = default;
  virtual base::Result<> set_acl(const std::string& file_path, const ACL& acl, bool recursive) = 0;
  // The same for the entry open as `fd` (an O_PATH descriptor of the entry itself, never of
  // what a link there points at): what it holds is what gets the rule, whatever has been renamed
  // or swapped on its path since it was opened. `file_path` only names it in messages.
  virtual base::Result<> set_acl_at(int fd, const std::string& file_path, const ACL& acl, bool recursive) = 0;
};

// The driver of this system: rules live in the store and are applied as file owners and
// modes, so set_acl and set_acl_at succeed and change nothing, whatever they are given.
std::unique_ptr<ACLsPermissionsDriver> new_acls_permissions_driver();

}  // namespace storage
