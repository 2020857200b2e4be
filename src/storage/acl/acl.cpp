/*
 * Decides what an id may do under one rule and builds the two starting rules. The access checks
 * rest on get_perms, where the first match decides alone: bits are not added up across the entries
 * of a rule. Adding up happens only in the union, which a caller uses with a user's id and the ids
 * of its groups. The driver at the end is separate from all this and ignores the rule it is given.
 */
#include "storage/acl/acl.h"

#include "vmcontrol/runner/run_command.h"

namespace storage {

namespace {

Entry owner_entry(const std::string& owner_id, const std::string& owner_account_name) {
  return Entry{.object_tag = std::string(kUserObj),
               .object_name = owner_account_name,
               .object_id = owner_id,
               .perms = kPermOwnerEntry};
}

// The first entry of `entries` that names `id`, or null.
const Entry* find_entry(const std::vector<Entry>& entries, std::string_view id) {
  for (const Entry& e : entries) {
    if (e.object_id == id) return &e;
  }
  return nullptr;
}

class ACLsPermissionsDriverImpl final : public ACLsPermissionsDriver {
 public:
  base::Result<> set_acl(const std::string&, const ACL&, bool) override { return {}; }
  base::Result<> set_acl_at(int, const std::string&, const ACL&, bool) override { return {}; }

 private:
  // Kept for a driver that hands rules to an operating-system ACL facility.
  std::unique_ptr<vmcontrol::IRunCommand> command_runner_ = vmcontrol::new_command_runner();
};

}  // namespace

bool ACL::is_owner(std::string_view object_id) const { return !object_id.empty() && object_id == owner.object_id; }

Permission ACL::get_perms(std::string_view object_id) const {
  // An empty id names nobody: entries whose id is empty must not grant it anything.
  if (object_id.empty()) return other_perms;
  // The answer 40 is 8 and 32 and holds none of the bits 4, 2 and 1, so masking it with kPermRead
  // gives 0. The has_ checks must therefore ask is_owner first.
  if (is_owner(object_id)) return kPermOwnerLookup;
  // An entry ends the search even when its perms are 0, so it can leave a user with less than
  // other_perms would give.
  if (const Entry* e = find_entry(users, object_id)) return e->perms;
  if (const Entry* e = find_entry(groups, object_id)) return e->perms;
  return other_perms;
}

bool ACL::has_read_access(std::string_view object_id) const { return is_owner(object_id) || (get_perms(object_id) & kPermRead) != 0; }

bool ACL::has_write_access(std::string_view object_id) const { return is_owner(object_id) || (get_perms(object_id) & kPermWrite) != 0; }

bool ACL::has_execute_access(std::string_view object_id) const {
  return is_owner(object_id) || (get_perms(object_id) & kPermExecute) != 0;
}

Entry ACL::get_primary_group_entry() const {
  if (!groups.empty()) return groups.front();
  return Entry{.object_tag = std::string(kGroupObj), .object_name = "Nobody", .object_id = "Nobody", .perms = 0};
}

std::vector<Entry> ACL::get_extra_groups_entries() const {
  if (groups.size() <= 1) return {};
  return std::vector<Entry>(groups.begin() + 1, groups.end());
}

Permission ACL::get_union_of_perms_for_multiple_ids(const std::vector<std::string>& ids) const {
  Permission out = 0;
  // Each id falls back to other_perms by itself: with other_perms 1, an id granted 4 and an id
  // without an entry give 5.
  for (const std::string& one : ids) out |= get_perms(one);
  return out;
}

ACL new_home_acl(const std::string& owner_id, const std::string& owner_account_name) {
  return ACL{.owner = owner_entry(owner_id, owner_account_name), .users = {}, .groups = {}};
}

ACL default_acl(const std::string& owner_id, const std::string& owner_account_name) {
  ACL acl = new_home_acl(owner_id, owner_account_name);
  // No lookup matches the empty id and other_perms stays 0, so get_perms on this rule answers 0
  // for everybody but the owner.
  acl.groups.push_back(Entry{.object_tag = std::string(kGroupObj),
                             .object_name = "Everybody",
                             .object_id = "",
                             .perms = kPermDefaultEverybody});
  return acl;
}

std::unique_ptr<ACLsPermissionsDriver> new_acls_permissions_driver() {
  return std::make_unique<ACLsPermissionsDriverImpl>();
}

}  // namespace storage
