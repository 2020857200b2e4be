// Who may change which access-directory rules, so that no user takes the rules of another.
//
// The VM's owner (the user whose set-up made the VM, as the store records it) changes every
// rule. A directory is the user's its rule's owner entry names; one whose rule names no owner
// (the "Home" directory of the VM's own user is one) is the VM owner's. Any other user:
//   - makes a directory only where it already holds write, grants in it no more than it holds
//     there, and never makes one inside a directory of another user (the one that governs the
//     new path) nor over one (at or below the new path);
//   - updates and deletes only directories it owns, and grants in them no more than it holds;
//   - lists its own directories only, whatever user id it names;
//   - does not repair user homes, which rewrites the rules of others.
// Anything else is refused with the code "permission-denied" and changes nothing.
//
// What a user holds at a place is what the file service gives it there: read, write and
// execute in a directory it owns (everywhere with PermFilesAsOwner), the bits of its own entry,
// its groups' entries and everybody else's in the directory of another, and read alone where no
// directory governs. What a rule grants is the read, write and execute bits of every entry and
// of everybody else, and all three to its owner unless that is the VM's owner.
//
// A new directory, the owner's too, is judged at the real path its made path names
// (check_rule_place, rule_place.h): the folder is reached beneath the drive's root and held by
// its descriptor while it is judged, the directory is stored at exactly that path, and nothing
// (row, link, rule applied) is made unless every check holds; a folder moved or swapped for a
// link meanwhile refuses the change, and a path where nothing exists is refused.
//
// Changes are checked and made one at a time under one lock, so two changes never both pass
// checks that only one of them could pass once the other is made.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "storage/accessdirs/interfaces.h"
#include "storage/accessdirs/records.h"
#include "storage/accessmanager/manager.h"
#include "storage/drives/drive.h"

namespace storage::accessmanager {

class RuleOwnership {
 public:
  // The VM owner's id; empty when no owner is recorded, and then nobody is the VM's owner.
  using VMOwner = std::function<base::Result<std::string>()>;

  RuleOwnership(std::shared_ptr<AccessDirectoriesManager> manager, std::shared_ptr<accessdirs::AccessDirectoryStore> store,
                std::shared_ptr<accessdirs::DriveManager> drives, std::shared_ptr<accessdirs::UserManager> users, VMOwner vm_owner);

  // `user_id` is the user asking; `what` names the request in refusals ("accessDirectories:create").
  base::Result<AccessDirectory> create(const std::string& user_id, const CreateAccessDirectoryParams& params,
                                       std::string_view what);
  base::Result<AccessDirectory> update(const std::string& user_id, const UpdateAccessDirectoryParams& params,
                                       std::string_view what);
  base::Result<> remove(const std::string& user_id, const DeleteAccessDirectoryParams& params, std::string_view what);
  base::Result<std::vector<UserAccessDirectory>> list(const std::string& user_id, ListAccessDirectoryParams params);
  base::Result<> fix(const std::string& user_id, std::string_view what);

 private:
  base::Result<bool> is_vm_owner(const std::string& user_id, std::string& vm_owner_id);
  const std::string& owner_of(const AccessDirectory& dir, const std::string& vm_owner_id) const;
  // The bits the user holds where `governing` governs (none: no directory governs).
  Permission held(const vmcontrol::UserInfo& user, const std::optional<AccessDirectory>& governing,
                  const std::string& vm_owner_id) const;
  Permission granted(const ACL& acl, const std::string& vm_owner_id) const;

  const std::shared_ptr<AccessDirectoriesManager> manager_;
  const std::shared_ptr<accessdirs::AccessDirectoryStore> store_;
  const std::shared_ptr<accessdirs::DriveManager> drives_;
  const std::shared_ptr<accessdirs::UserManager> users_;
  const VMOwner vm_owner_;
  std::mutex changes_;  // held across the check and the change of every create, update and delete
};

}  // namespace storage::accessmanager
