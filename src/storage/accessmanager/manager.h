// The access-directory manager: lists, finds, creates, changes and deletes access directories,
// applies their rules to the files of their drives, keeps one link per directory in the
// link folder, and repairs the rules of user homes.
//
// Directories live in the store; the manager keeps nothing of its own besides the interfaces it
// is given and the threads it starts. A creation stores the directory and returns at once; its
// link and rule follow in the background, and so do the refreshes an update or a full refresh
// starts. Every thread the manager starts is joined when the manager goes, so the interfaces it
// was given must outlive it.
//
// Paths are compared in the form of normalize_path, so "a\b" and "a/b" name the same place, and
// the directory whose path is the longest prefix of a path governs it.
//
// Every operation may be called from any thread at once.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "storage/accessdirs/interfaces.h"
#include "storage/accessdirs/records.h"
#include "storage/accessmanager/rule_place.h"
#include "storage/drives/host_paths.h"

namespace storage::accessmanager {

class AccessDirectoriesManager {
 public:
  virtual ~AccessDirectoriesManager() = default;

  // Stores a directory at the real path its cleaned path names (check_rule_place: a path where
  // nothing exists is refused) with the rule's names and tags filled in, then makes its link and
  // applies its rule in the background. A raw drive, an owner that names no user or a second
  // directory for the same drive and path stores nothing.
  virtual base::Result<AccessDirectory> create_access_directory(const CreateAccessDirectoryParams& params) = 0;
  // The same, with `judge` judging the real path while its place is held, and `what` naming the
  // request in refusals: nothing of the path is looked up again after the judgement, and nothing
  // is made when it refuses or the place moved meanwhile.
  virtual base::Result<AccessDirectory> create_checked_access_directory(const CreateAccessDirectoryParams& params,
                                                                        const RuleJudge& judge,
                                                                        std::string_view what) = 0;
  // Stores the default rule of the directory's owner, applies it, removes the link in the
  // background and then the row. User homes are refused.
  virtual base::Result<> delete_access_directory(const DeleteAccessDirectoryParams& params) = 0;
  // The store's removal of the user's homes; nothing on disk changes.
  virtual base::Result<> delete_user_home_access_directory(const std::string& user_id) = 0;
  // Gives every user home the home rule of the user its last path element names; a home whose
  // user is unknown is left as it is. Nothing is applied on disk.
  virtual base::Result<> fix_access_directories() = 0;
  // The deleted user's owner entries pass to the VM owner.
  virtual base::Result<> fix_entries_of_deleted_user(const std::string& vm_owner_id, const std::string& vm_owner_name,
                                                     const std::string& deleted_owner) = 0;
  // With an empty user id, every directory on a known drive with user_perms 0; otherwise the
  // user's directories on known drives with the user's effective bits (8 for the owner).
  virtual base::Result<std::vector<UserAccessDirectory>> get_access_directories(
      const ListAccessDirectoryParams& params) = 0;
  // The directory that governs `path` on the drive, or none. Directories of drives the drive
  // manager does not know take part too.
  virtual base::Result<std::optional<AccessDirectory>> get_parent_access_directory(const std::string& drive_id,
                                                                                   const std::string& path) = 0;
  // Starts a refresh of every drive that is not raw and returns without waiting for them.
  virtual base::Result<> refresh_all_permissions() = 0;
  // Applies the rules of the directory at the path and those below it (all the drive's for the
  // empty path), shortest path first, and makes their links.
  virtual base::Result<> refresh_permissions(const RefreshPermissionsParams& params) = 0;
  // Stores a new name (when not empty) and a new rule (when given), then applies the directory's
  // rules in the background. When a step fails after the directory was found, the error holds
  // the failed steps' texts one per line and carries the directory, as far as the update was
  // stored, for updated_directory_of. User homes are refused.
  virtual base::Result<AccessDirectory> update_access_directory(const UpdateAccessDirectoryParams& params) = 0;
};

// The directory an update returned together with its error, or null.
std::shared_ptr<const AccessDirectory> updated_directory_of(const base::Error& err);

// `host_paths.access_directories` is the link folder; `host_paths.drives` and the home drive's
// mount folder in it get mode 0775 on every refresh (and owner 0:0 when the process runs as root).
std::unique_ptr<AccessDirectoriesManager> new_access_directories_manager(
    std::shared_ptr<accessdirs::AccessDirectoryStore> store, std::shared_ptr<accessdirs::DriveManager> drives,
    std::shared_ptr<accessdirs::UserManager> users, HostPaths host_paths);

// Fills in the names and tags of a rule that came from a peer, in place: group and user entries
// without a name get the group's name or the user's account name (an unknown id leaves the entry
// as it is, its tag empty), the owner entry without a name gets its user's account name, which
// must exist, and the owner entry is tagged as the owner.
base::Result<> fill_user_account_name_in_acl_entries(accessdirs::UserManager& users, ACL& acl);

// The directories whose drive the drive manager knows, in their order.
std::vector<AccessDirectory> filter_inactive_access_directories(accessdirs::DriveManager& drives,
                                                                std::vector<AccessDirectory> dirs);

}  // namespace storage::accessmanager
