// The registry of VM users and groups. Users and groups are kept in the store (through the two
// narrow views below, which the store implements), mirrored into operating-system accounts and
// groups through a UserManagementDriver, and announced to six lists of listeners.
//
// A VM user is never deleted: deleting disables it, and registering the same id again enables
// the stored record. Work an operation starts in the background (listener dispatches, a new
// user's extra folders, the operating-system step of remove_user_from_group, the
// administrators step of sync_group) reports only to the log; the manager owns those tasks and
// waits for all of them when it is destroyed.
//
// Every operation may be called from any thread. Listeners and the home disk path are meant to
// be set while the system is being set up, before requests are served.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "db/mapping.h"
#include "vmcontrol/permissions/permissions.h"
#include "vmcontrol/users/driver.h"
#include "vmcontrol/users/records.h"

namespace vmcontrol {

// What the manager needs of the store for users.
class userStore {
 public:
  virtual ~userStore() = default;
  // Inserts a new row; the store sets its creation and update times.
  virtual base::Result<> add_user(UserInfo user) = 0;
  virtual base::Result<> enable_user(const std::string& id) = 0;
  // Disabled users included.
  virtual base::Result<std::vector<UserInfo>> get_all_users() = 0;
  // Enabled users of role RoleManager.
  virtual base::Result<std::vector<UserInfo>> get_managers() = 0;
  // With the user's groups; the store's "user-dne" for a name it does not hold.
  virtual base::Result<UserInfo> get_user_by_account_name(const std::string& account_name) = 0;
  // Disabled or not, with the user's groups; the store's "user-dne" for an unknown id.
  virtual base::Result<UserInfo> get_user_by_id(const std::string& id) = 0;
  // Enabled users only, oldest first.
  virtual base::Result<std::vector<UserInfo>> get_users() = 0;
  // With `must_find_all`, one missing id fails the whole look-up.
  virtual base::Result<std::vector<UserInfo>> get_users_by_id(const std::vector<std::string>& ids,
                                                              bool must_find_all) = 0;
  // Updates the named columns of an enabled user.
  virtual base::Result<> modify_user(const std::string& id, const std::map<std::string, db::SqlValue>& changes) = 0;
  // Marks the user disabled; the row and its memberships stay.
  virtual base::Result<> remove_user(const std::string& id) = 0;
  virtual base::Result<> set_user_permissions(const std::string& id, Permission permissions) = 0;
  virtual base::Result<> set_user_role(const std::string& id, Role role) = 0;
};

// What the manager needs of the store for groups. Membership changes use only the users' ids.
class groupStore {
 public:
  virtual ~groupStore() = default;
  // Adds memberships; existing ones stay.
  virtual base::Result<> append_group_members(const std::string& group_id, const std::vector<UserInfo>& users) = 0;
  // A second group of the same name is refused.
  virtual base::Result<> create_group(Group group) = 0;
  virtual base::Result<> delete_group(const std::string& id) = 0;
  virtual base::Result<> delete_group_members(const std::string& group_id, const std::vector<UserInfo>& users) = 0;
  // Every group with its members.
  virtual base::Result<std::vector<Group>> get_all_groups() = 0;
  // The store's "group-dne" for an unknown id.
  virtual base::Result<Group> get_group_by_id(const std::string& id) = 0;
  // No group and no error for an unknown name.
  virtual base::Result<std::optional<Group>> get_group_by_name(const std::string& name) = 0;
  virtual base::Result<std::vector<Group>> get_groups_for_user(const std::string& user_id) = 0;
  // The members become exactly `users`.
  virtual base::Result<> replace_group_members(const std::string& group_id, const std::vector<UserInfo>& users) = 0;
};

struct AddUserOpts {
  // Managers are also mirrored into the operating-system group "Administrators", and the
  // administrators' privilege policy is added when the manager is made.
  bool managers_as_admin = false;
  // Folders made in a new user's home; absent means the driver package's defaults.
  std::optional<std::vector<std::string>> create_dirs;
  // Folders made and then hidden in a new user's home; absent means the driver package's defaults.
  std::optional<std::vector<std::string>> create_hidden_dirs;
  // Length of the passwords change_password draws: 1 to 64 as given, anything else 32.
  int password_length = 0;
};

// A listener of one of the six lists; it gets a user's id or a group's id.
using UserManagerListener = std::function<base::Result<>(const std::string& id)>;

// What add_group gives back: the group once it was made, whatever its store and driver steps
// then gave, and their failure (if any).
struct AddGroupResult {
  std::optional<Group> group;
  base::Result<> status;
};

class UsersManager {
 public:
  virtual ~UsersManager() = default;

  virtual AddGroupResult add_group(const CreateGroupParams& params) = 0;
  virtual base::Result<> add_user_to_group(const std::string& user_id, const std::string& group_name) = 0;
  // The operating-system group only: the store is not touched and no listener runs.
  virtual base::Result<> add_user_to_system_group(const std::string& user_id, const std::string& group_name) = 0;
  // A fresh random password, set through the driver; nothing is stored.
  virtual base::Result<std::string> change_password(const std::string& account_name) = 0;
  virtual base::Result<> delete_user(const DeleteUserParams& params) = 0;
  virtual base::Result<> delete_group(const DeleteGroupParams& params) = 0;
  virtual base::Result<> fix_user_homes(const std::string& user_id) = 0;
  virtual base::Result<UserInfo> get_user_by_account_name(const std::string& account_name) = 0;
  virtual base::Result<UserInfo> get_user_by_id(const std::string& user_id) = 0;
  // Enabled users, oldest first.
  virtual base::Result<std::vector<UserInfo>> list() = 0;
  virtual base::Result<std::vector<Group>> list_groups(const ListGroupParams& params) = 0;
  // The names of the operating-system groups.
  virtual base::Result<std::vector<std::string>> list_system_groups() = 0;
  virtual base::Result<UserInfo> register_user(const RegisterUserParams& params) = 0;
  virtual void register_on_group_added(UserManagerListener listener) = 0;
  virtual void register_on_group_removed(UserManagerListener listener) = 0;
  virtual void register_on_group_updated(UserManagerListener listener) = 0;
  virtual void register_on_user_added(UserManagerListener listener) = 0;
  virtual void register_on_user_removed(UserManagerListener listener) = 0;
  virtual void register_on_user_updated(UserManagerListener listener) = 0;
  virtual base::Result<> remove_user_from_group(const std::string& user_id, const std::string& group_name) = 0;
  // The mount path of the disk holding the "home" folder, for users made afterwards.
  virtual void set_home_disk_path(std::string path) = 0;
  virtual base::Result<Group> set_members(const SetGroupMembersParams& params) = 0;
  virtual base::Result<> set_permissions(const SetUserPermissionsParams& params) = 0;
  virtual base::Result<> set_role(const SetUserRoleParams& params) = 0;
  virtual base::Result<> sync_group(const SyncGroupParams& params) = 0;
  virtual base::Result<> sync_groups() = 0;
  virtual base::Result<> sync_native_groups() = 0;
  virtual base::Result<> sync_users() = 0;
};

// Never fails. With no driver the manager uses the default driver, which manages no
// operating-system accounts.
std::unique_ptr<UsersManager> new_users_manager(std::shared_ptr<UserManagementDriver> driver,
                                                std::shared_ptr<userStore> user_store,
                                                std::shared_ptr<groupStore> group_store, AddUserOpts opts);

}  // namespace vmcontrol
