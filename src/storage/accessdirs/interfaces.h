// What the access-directory manager needs of the rest of the VM, as three narrow interfaces of
// its own: the store of access directories, a view of the drives, and a view of users and
// groups; and the view of the drive manager that answers the second. Implementations are safe
// for concurrent use from any number of threads.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "storage/accessdirs/records.h"
#include "storage/drives/drive.h"
#include "storage/drives/drive_manager.h"
#include "storage/drives/shared_drive.h"
#include "vmcontrol/wire/user_records.h"

namespace storage::accessdirs {

class AccessDirectoryStore {
 public:
  virtual ~AccessDirectoryStore() = default;

  // Saves the directory with its rule and the rule's entries (with the tags they carry) and
  // returns the saved copy; a second directory for the same drive and path is refused.
  virtual base::Result<AccessDirectory> create_access_directory(AccessDirectory access_directory) = 0;
  virtual base::Result<> delete_access_directory(const std::string& id) = 0;
  // Removes every user-home directory whose rule's owner entry has the user's id.
  virtual base::Result<> delete_home_access_directory_for_user(const std::string& user_id) = 0;
  // Every owner entry naming `deleted_user_id` names the given owner instead.
  virtual base::Result<> fix_entries_of_deleted_user(const std::string& owner_id, const std::string& owner_name,
                                                     const std::string& deleted_user_id) = 0;
  virtual base::Result<std::vector<AccessDirectory>> get_access_directories_for_drive(const std::string& drive_id) = 0;
  // The directories whose rule names the user as owner or user, or one of the user's groups.
  virtual base::Result<std::vector<AccessDirectory>> get_access_directories_for_user(const std::string& user_id) = 0;
  // An error when no directory has the id.
  virtual base::Result<AccessDirectory> get_access_directory_by_id(const std::string& id) = 0;
  virtual base::Result<std::vector<AccessDirectory>> get_all_access_directories() = 0;
  virtual base::Result<std::vector<vmcontrol::Group>> get_groups_for_user(const std::string& user_id) = 0;
  // Saves the rule as a new rule with its entries and points the directory at it.
  virtual base::Result<> update_access_directory_acl(const std::string& id, ACL acl) = 0;
  virtual base::Result<> update_access_directory_name(const std::string& id, const std::string& name) = 0;
};

// The drives as the manager sees them; not the drive manager's own interface.
class DriveManager {
 public:
  virtual ~DriveManager() = default;
  // An error when no drive has the id. The SharedDrive is the one every other user of the
  // drive is given, so its file operator (and what that operator keeps, such as the mirror
  // mounts it made) is the same one.
  virtual base::Result<std::shared_ptr<SharedDrive>> get_drive_by_id(const std::string& id) = 0;
  virtual base::Result<std::vector<Drive>> get_drives() = 0;
};

// Users and groups as the manager sees them; implemented by the store.
class UserManager {
 public:
  virtual ~UserManager() = default;
  virtual base::Result<vmcontrol::Group> get_group_by_id(const std::string& id) = 0;
  virtual base::Result<vmcontrol::UserInfo> get_user_by_account_name(const std::string& name) = 0;
  virtual base::Result<vmcontrol::UserInfo> get_user_by_id(const std::string& id) = 0;
};

}  // namespace storage::accessdirs

namespace storage {

// The drives as the access-directory manager sees them, answered by `manager` with its cached
// SharedDrives themselves.
std::shared_ptr<accessdirs::DriveManager> access_directory_drives(std::shared_ptr<storage::DriveManager> manager);

}  // namespace storage
