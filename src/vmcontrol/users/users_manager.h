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
#include "vmcontrol/wire/user_records.h"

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

// Unless an operation says otherwise, its store steps come first and a failure there returns
// at once with nothing changed after it; the operating-system step follows; the listeners run
// in the background once both succeeded. Look-ups answer the store's own errors ("user-dne",
// "group-dne" for ids); a group named but not stored is "group-dne" too.
class UsersManager {
 public:
  virtual ~UsersManager() = default;

  // A group of a valid name that neither the store nor the operating system has ("group-exists"
  // when the system does). Once the store made it, the result holds the group whatever the
  // system step then gave, with that step's failure in `status`; the listeners run either way.
  virtual AddGroupResult add_group(const CreateGroupParams& params) = 0;
  // Adds the user to the stored group and then to the system's group of that name. "Nobody"
  // takes no members.
  virtual base::Result<> add_user_to_group(const std::string& user_id, const std::string& group_name) = 0;
  // The operating-system group only: the store is not touched and no listener runs.
  virtual base::Result<> add_user_to_system_group(const std::string& user_id, const std::string& group_name) = 0;
  // A fresh random password, set through the driver; nothing is stored.
  virtual base::Result<std::string> change_password(const std::string& account_name) = 0;
  // Disables the user in the store and then its system account; the record and its
  // memberships stay.
  virtual base::Result<> delete_user(const DeleteUserParams& params) = 0;
  // Deletes a group that is not a native one (is_native_group()) from the store and the system at
  // once; both failures are answered together, and the listeners run whatever they were.
  virtual base::Result<> delete_group(const DeleteGroupParams& params) = 0;
  // Has the driver give the user's home folders back to the user.
  virtual base::Result<> fix_user_homes(const std::string& user_id) = 0;
  // The user, disabled or not, with its groups.
  virtual base::Result<UserInfo> get_user_by_account_name(const std::string& account_name) = 0;
  virtual base::Result<UserInfo> get_user_by_id(const std::string& user_id) = 0;
  // Enabled users, oldest first.
  virtual base::Result<std::vector<UserInfo>> list() = 0;
  // Every group with its members (`all`), or the groups of `user_id`.
  virtual base::Result<std::vector<Group>> list_groups(const ListGroupParams& params) = 0;
  // The names of the operating-system groups.
  virtual base::Result<std::vector<std::string>> list_system_groups() = 0;
  // A new user is checked (a public key, an id, a plain account name), stored, given a system
  // account (a failure there is only logged) and a fresh password. An id stored before comes
  // back enabled, as it was stored, whatever else `params` carries. Either way the user joins
  // "Everybody" (and "Managers" for a manager; failures logged), and the extra home folders are
  // made in the background.
  virtual base::Result<UserInfo> register_user(const RegisterUserParams& params) = 0;
  // Listeners: each list runs in the order listeners were added, on a background task, and a
  // listener's failure is logged. Add them before requests are served.
  virtual void register_on_group_added(UserManagerListener listener) = 0;
  virtual void register_on_group_removed(UserManagerListener listener) = 0;
  virtual void register_on_group_updated(UserManagerListener listener) = 0;
  virtual void register_on_user_added(UserManagerListener listener) = 0;
  virtual void register_on_user_removed(UserManagerListener listener) = 0;
  virtual void register_on_user_updated(UserManagerListener listener) = 0;
  // Removes the user from the stored group; the system step and the listeners follow in the
  // background, their failures logged.
  virtual base::Result<> remove_user_from_group(const std::string& user_id, const std::string& group_name) = 0;
  // The mount path of the disk holding the "home" folder, for users made afterwards.
  virtual void set_home_disk_path(std::string path) = 0;
  // The stored group's members become exactly the users of `params` (every one of them must be
  // stored), and then the system group's; native groups are refused. Gives the group with them.
  virtual base::Result<Group> set_members(const SetGroupMembersParams& params) = 0;
  // Stores the user's permissions; no system step and no listener.
  virtual base::Result<> set_permissions(const SetUserPermissionsParams& params) = 0;
  // Moves the user into or out of "Managers" and then stores the role.
  virtual base::Result<> set_role(const SetUserRoleParams& params) = 0;
  // Makes the system group match the stored one: created if missing (that step's failure
  // ignored), members set. For "Managers" with managers_as_admin, its members also join
  // "Administrators" in the background.
  virtual base::Result<> sync_group(const SyncGroupParams& params) = 0;
  // sync_group() for every stored group at once; the failures are answered together.
  virtual base::Result<> sync_groups() = 0;
  // Gives "Everybody" (the enabled users), "Nobody" (none) and "Managers" (the enabled managers)
  // their stored members, making a missing one, and their system groups; goes on past a failure
  // and answers them together.
  virtual base::Result<> sync_native_groups() = 0;
  // Gives every stored user a system account (a disabled one is disabled there too) and a home
  // folder in the store if it had none; goes on past a failure and answers them together. The
  // driver's own sync, which comes first, only logs its failure (a new VM has nothing to sync).
  virtual base::Result<> sync_users() = 0;
};

// Never fails. With no driver the manager uses the default driver, which manages no
// operating-system accounts.
std::unique_ptr<UsersManager> new_users_manager(std::shared_ptr<UserManagementDriver> driver,
                                                std::shared_ptr<userStore> user_store,
                                                std::shared_ptr<groupStore> group_store, AddUserOpts opts);

}  // namespace vmcontrol
