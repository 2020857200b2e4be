/*
 * Decides whether a user may change an access-directory rule and, if so, hands the work to the
 * manager. A change takes the lock, asks for the VM owner's id and lets that owner straight
 * through; other users are measured by comparing the bits a rule would give out with the bits they
 * hold at the place. That id is passed along to the helpers because a rule without an owner counts
 * as the VM owner's. Errors from the store, the user lookup or the manager are returned as they
 * came, and only the checks here answer "permission-denied". Listing takes no lock.
 */
#include "storage/accessmanager/ownership.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "storage/drives/drive.h"
#include "storage/drives/shared_drive.h"
#include "base/path.h"
#include "vmcontrol/permissions/permissions.h"
#include "vmcontrol/wire/errors.h"

namespace storage::accessmanager {

namespace {

// The only bits compared here. Both sides of a comparison stay within this mask, so another bit
// set in an entry cannot cause a refusal.
constexpr Permission kRuleBits = kPermRead | kPermWrite | kPermExecute;

// The text reads like "accessDirectories:create: the user cannot write in this path".
base::Error refused(std::string_view what, std::string_view why) {
  return vmcontrol::coded_error("permission-denied", std::string(what) + ": " + std::string(why));
}

// The bits a rule gives one id, as the file service reads them.
Permission bits_of(const ACL& acl, const std::string& id) {
  return (acl.has_read_access(id) ? kPermRead : 0) | (acl.has_write_access(id) ? kPermWrite : 0) |
         (acl.has_execute_access(id) ? kPermExecute : 0);
}

// Both sides of every prefix test in create go through this, since two spellings of one place
// would otherwise not match.
std::string matched(const std::string& path) { return normalize_path(base::clean_relative_path(path)); }

}  // namespace

RuleOwnership::RuleOwnership(std::shared_ptr<AccessDirectoriesManager> manager,
                             std::shared_ptr<accessdirs::AccessDirectoryStore> store, std::shared_ptr<accessdirs::DriveManager> drives,
                             std::shared_ptr<accessdirs::UserManager> users, VMOwner vm_owner)
    : manager_(std::move(manager)),
      store_(std::move(store)),
      drives_(std::move(drives)),
      users_(std::move(users)),
      vm_owner_(std::move(vm_owner)) {}

// Fills `vm_owner_id` even when the answer is false, because the callers need it for owner_of,
// held and granted. The owner is asked for afresh on each call, not cached.
base::Result<bool> RuleOwnership::is_vm_owner(const std::string& user_id, std::string& vm_owner_id) {
  auto id = vm_owner_();
  if (!id) return base::fail(id.error());
  vm_owner_id = std::move(*id);
  // Without the emptiness test, a request with no user id would match a VM that has no owner
  // recorded.
  return !user_id.empty() && user_id == vm_owner_id;
}

// Returns a reference into `dir` or to `vm_owner_id` itself, so both must outlive the result; do
// not pass temporaries.
const std::string& RuleOwnership::owner_of(const AccessDirectory& dir, const std::string& vm_owner_id) const {
  return dir.acl.owner.object_id.empty() ? vm_owner_id : dir.acl.owner.object_id;
}

Permission RuleOwnership::held(const vmcontrol::UserInfo& user, const std::optional<AccessDirectory>& governing,
                               const std::string& vm_owner_id) const {
  // Comes before the test for a governing directory, so this permission gives write even where no
  // directory governs, while other users get read alone there.
  if (user.has_permission(vmcontrol::PermFilesAsOwner)) return kRuleBits;
  if (!governing) return kPermRead;
  if (!user.id.empty() && owner_of(*governing, vm_owner_id) == user.id) return kRuleBits;
  Permission bits = bits_of(governing->acl, user.id);
  // Bits add up across groups: read from one group and write from another give both.
  for (const auto& group : user.groups) bits |= bits_of(governing->acl, group.id);
  return bits;
}

// Collects all that the rule gives to anyone, whoever it is. A rule with read for one user and
// write for a group yields read and write.
Permission RuleOwnership::granted(const ACL& acl, const std::string& vm_owner_id) const {
  Permission bits = acl.other_perms & kRuleBits;
  for (const auto& e : acl.users) bits |= e.perms & kRuleBits;
  for (const auto& e : acl.groups) bits |= e.perms & kRuleBits;
  // The VM's owner holds everything already; naming it owner gives nothing.
  const std::string& owner = acl.owner.object_id.empty() ? vm_owner_id : acl.owner.object_id;
  // A rule naming an ordinary user as owner therefore counts as granting all three bits, even when
  // that user is the one asking.
  if (owner != vm_owner_id) bits |= kRuleBits;
  return bits;
}

base::Result<AccessDirectory> RuleOwnership::create(const std::string& user_id,
                                                    const CreateAccessDirectoryParams& params, std::string_view what) {
  // Held until the manager returns, so the directories read in the judge below cannot be changed
  // through this object before the new one is stored.
  std::lock_guard lock(changes_);
  std::string vm_owner_id;
  auto owner = is_vm_owner(user_id, vm_owner_id);
  if (!owner) return base::fail(owner.error());
  // The empty judge adds no ownership checks for the VM's owner.
  if (*owner) return manager_->create_checked_access_directory(params, {}, what);
  // The empty id is nobody's: every rule naming no owner would count as its own.
  if (user_id.empty()) return base::fail(refused(what, "the user cannot write in this path"));

  auto user = users_->get_user_by_id(user_id);
  if (!user) return base::fail(user.error());
  // Judged at the real path the made path names now, the folder held by its descriptor while
  // it is judged; the directory is stored at exactly that path.
  auto judge = [&](const std::string& path) -> base::Result<> {
    auto governing = manager_->get_parent_access_directory(params.drive_id, path);
    if (!governing) return base::fail(governing.error());
    const Permission holds = held(*user, *governing, vm_owner_id);
    if ((holds & kPermWrite) == 0) return base::fail(refused(what, "the user cannot write in this path"));
    // Leaves the bits granted but not held. With read and write held, a rule granting read and
    // execute leaves execute, and the request is refused.
    if ((granted(params.acl, vm_owner_id) & ~holds) != 0) {
      return base::fail(refused(what, "the rule grants more than the user holds in this path"));
    }

    auto dirs = store_->get_access_directories_for_drive(params.drive_id);
    if (!dirs) return base::fail(dirs.error());
    const std::string wanted = matched(path);
    // Length of the longest directory path that contains the wanted one. It needs a pass of its
    // own, because the loop below can tell the innermost directory from an outer one only once all
    // have been measured.
    std::size_t inner = 0;
    for (const auto& d : *dirs) {
      const std::string own = matched(d.path);
      if (wanted.starts_with(own)) inner = std::max(inner, own.size());
    }
    for (const auto& d : *dirs) {
      // The user's own directories never block. One without an owner counts as the VM owner's, so
      // it does block.
      if (owner_of(d, vm_owner_id) == user->id) continue;
      const std::string own = matched(d.path);
      // Covers the same path as well as deeper ones: for "a/b", another user's directory at "a/b"
      // or "a/b/c" refuses the request.
      if (own.starts_with(wanted)) {
        return base::fail(refused(what, "an access directory of another user lies at or below this path"));
      }
      // Only the innermost container counts. For "a/b/c" with directories at "a" and "a/b",
      // another user's "a" is no obstacle when "a/b" is the user's own.
      if (wanted.starts_with(own) && own.size() == inner) {
        return base::fail(refused(what, "the path lies in an access directory of another user"));
      }
    }
    return {};
  };
  return manager_->create_checked_access_directory(params, judge, what);
}

base::Result<AccessDirectory> RuleOwnership::update(const std::string& user_id,
                                                    const UpdateAccessDirectoryParams& params, std::string_view what) {
  std::lock_guard lock(changes_);
  std::string vm_owner_id;
  auto owner = is_vm_owner(user_id, vm_owner_id);
  if (!owner) return base::fail(owner.error());
  if (*owner) return manager_->update_access_directory(params);

  auto dir = store_->get_access_directory_by_id(params.access_directory_id);
  if (!dir) return base::fail(dir.error());
  // The empty id is refused explicitly, since with no VM owner recorded a rule without an owner
  // would compare equal to it.
  if (user_id.empty() || owner_of(*dir, vm_owner_id) != user_id) {
    return base::fail(refused(what, "the access directory belongs to another user"));
  }
  // A change of name alone needs only ownership; the bits are compared when a new rule is given.
  if (params.acl) {
    auto user = users_->get_user_by_id(user_id);
    if (!user) return base::fail(user.error());
    auto governing = manager_->get_parent_access_directory(dir->drive_id, dir->path);
    if (!governing) return base::fail(governing.error());
    if ((granted(*params.acl, vm_owner_id) & ~held(*user, *governing, vm_owner_id)) != 0) {
      return base::fail(refused(what, "the rule grants more than the user holds in this path"));
    }
  }
  return manager_->update_access_directory(params);
}

base::Result<> RuleOwnership::remove(const std::string& user_id, const DeleteAccessDirectoryParams& params,
                                     std::string_view what) {
  std::lock_guard lock(changes_);
  std::string vm_owner_id;
  auto owner = is_vm_owner(user_id, vm_owner_id);
  if (!owner) return base::fail(owner.error());
  // Ownership is enough to delete; no bits are compared, as removal takes no rule from the caller.
  if (!*owner) {
    auto dir = store_->get_access_directory_by_id(params.access_directory_id);
    if (!dir) return base::fail(dir.error());
    if (user_id.empty() || owner_of(*dir, vm_owner_id) != user_id) {
      return base::fail(refused(what, "the access directory belongs to another user"));
    }
  }
  return manager_->delete_access_directory(params);
}

// Takes `params` by value so that the user id in it can be overwritten without touching the
// caller's copy.
base::Result<std::vector<UserAccessDirectory>> RuleOwnership::list(const std::string& user_id,
                                                                   ListAccessDirectoryParams params) {
  std::string vm_owner_id;
  auto owner = is_vm_owner(user_id, vm_owner_id);
  if (!owner) return base::fail(owner.error());
  if (!*owner) {
    // The empty id would ask for every directory.
    if (user_id.empty()) return std::vector<UserAccessDirectory>{};
    // Replaces whatever id the request named. The VM owner's request keeps its own, so an empty id
    // there lists every directory.
    params.user_id = user_id;
  }
  return manager_->get_access_directories(params);
}

base::Result<> RuleOwnership::fix(const std::string& user_id, std::string_view what) {
  // Repairing rewrites rules too, so it must not run between the check and the change of another
  // request.
  std::lock_guard lock(changes_);
  std::string vm_owner_id;
  auto owner = is_vm_owner(user_id, vm_owner_id);
  if (!owner) return base::fail(owner.error());
  if (!*owner) return base::fail(refused(what, "only the VM's owner repairs the rules of user homes"));
  return manager_->fix_access_directories();
}

}  // namespace storage::accessmanager
