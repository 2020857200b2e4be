/*
 * Keeps users and groups in two stores and mirrors them to the operating system through a driver.
 * A change usually goes to the store first, then to the driver, and then to the listeners, which
 * run on background tasks and get only the id of what changed. The sync methods go the other way
 * round the same data: they read the stores and bring the driver's accounts and groups into line
 * with them. The manager's own lock covers just the home disk path and the listener lists, so
 * stores and driver must cope with concurrent calls.
 */
#include "vmcontrol/users/users_manager.h"

#include <sys/stat.h>

#include <filesystem>
#include <mutex>
#include <shared_mutex>
#include <system_error>
#include <thread>

#include "base/format.h"
#include "base/fs.h"
#include "base/process.h"
#include "base/task_group.h"
#include "base/thread.h"
#include "vmcontrol/crypto/crypto.h"
#include "vmcontrol/logger/logger.h"
#include "vmcontrol/runner/account_name.h"
#include "vmcontrol/wire/errors.h"

namespace vmcontrol {
namespace {

// Everybody, Nobody and Managers are stored groups whose membership sync_native_groups() rebuilds.
// Administrators is different: its name is passed only to the driver, and no stored group is
// looked up for it here.
constexpr std::string_view kEverybody = "Everybody";
constexpr std::string_view kNobody = "Nobody";
constexpr std::string_view kManagers = "Managers";
constexpr std::string_view kAdministrators = "Administrators";

// One error whose text is the failures' texts, one per line; the first failure stays reachable
// as its cause. None for no failures.
std::optional<base::Error> join_errors(const std::vector<base::Error>& errs) {
  if (errs.empty()) return std::nullopt;
  // A single failure is returned unwrapped. Two failures "a" and "b" become one error with the
  // text "a", a line break and "b", whose cause is "a".
  if (errs.size() == 1) return errs.front();
  std::string text;
  for (const auto& e : errs) {
    if (!text.empty()) text += '\n';
    text += e.text();
  }
  return wrapf(std::move(text), errs.front());
}

// Lets a method go on after a failed item and still report it: the errors are collected in a list,
// and an empty list means success.
base::Result<> joined_result(const std::vector<base::Error>& errs) {
  if (auto e = join_errors(errs)) return base::fail(*e);
  return {};
}

// "<text><cause's text>", the cause kept: what a "%w" at the end of a format gives.
base::Error wrap_w(std::string text, const base::Error& cause) { return wrapf(text + cause.text(), cause); }

// Runs `a` on a thread of its own and `b` on this one, and waits for both. When no thread can
// be started, `a` runs here first.
void run_both(const std::function<void()>& a, const std::function<void()>& b) {
  auto t = base::start_thread("a step of a user's change", a);
  if (!t) a();
  b();
  // The callables may refer to the caller's local variables, as those in delete_group() do, so
  // this must not return while the thread still runs. The join also makes what `a` wrote visible
  // to the caller.
  if (t) t->join();
}

std::string uid_text(const UserInfo& u) { return std::to_string(u.uid()); }
std::string gid_text(const Group& g) { return std::to_string(g.gid()); }

// The home disk path joined with "home/<account name>"; relative when no home disk is set.
std::string home_folder_for(const std::string& home_disk_path, const std::string& account_name) {
  // With the home disk "/data" and the account "ann" this gives "/data/home/ann"; with an empty
  // home disk it gives "home/ann". Normalising works on the text alone, so the folder need not
  // exist.
  std::filesystem::path p = std::filesystem::path(home_disk_path) / user_home_rel_path(account_name);
  return p.lexically_normal().string();
}

// Holds no copy of a user or group between calls: each method reads the stores again. Work that
// the caller does not wait for goes through spawn() and refers to this object, which ties its
// lifetime to tasks_.
class usersManager final : public UsersManager {
 public:
  usersManager(std::shared_ptr<UserManagementDriver> driver, std::shared_ptr<userStore> user_store,
               std::shared_ptr<groupStore> group_store, AddUserOpts opts)
      : driver_(std::move(driver)),
        user_store_(std::move(user_store)),
        group_store_(std::move(group_store)),
        options_(std::move(opts)) {}

  // Waits for folder creation, listeners and group updates still running, so destruction takes as
  // long as the slowest of them.
  ~usersManager() override { tasks_.join_all(); }

  AddGroupResult add_group(const CreateGroupParams& params) override;
  base::Result<> add_user_to_group(const std::string& user_id, const std::string& group_name) override;
  base::Result<> add_user_to_system_group(const std::string& user_id, const std::string& group_name) override;
  base::Result<std::string> change_password(const std::string& account_name) override;
  base::Result<> delete_user(const DeleteUserParams& params) override;
  base::Result<> delete_group(const DeleteGroupParams& params) override;
  base::Result<> fix_user_homes(const std::string& user_id) override;
  base::Result<UserInfo> get_user_by_account_name(const std::string& account_name) override {
    return user_store_->get_user_by_account_name(account_name);
  }
  base::Result<UserInfo> get_user_by_id(const std::string& user_id) override {
    return user_store_->get_user_by_id(user_id);
  }
  base::Result<std::vector<UserInfo>> list() override { return user_store_->get_users(); }
  base::Result<std::vector<Group>> list_groups(const ListGroupParams& params) override {
    // `all` takes precedence; user_id is then ignored.
    if (params.all) return group_store_->get_all_groups();
    return group_store_->get_groups_for_user(params.user_id);
  }
  base::Result<std::vector<std::string>> list_system_groups() override { return driver_->list_groups(); }
  base::Result<UserInfo> register_user(const RegisterUserParams& params) override;
  void register_on_group_added(UserManagerListener l) override { add_listener(on_group_added_, std::move(l)); }
  void register_on_group_removed(UserManagerListener l) override { add_listener(on_group_removed_, std::move(l)); }
  void register_on_group_updated(UserManagerListener l) override { add_listener(on_group_updated_, std::move(l)); }
  void register_on_user_added(UserManagerListener l) override { add_listener(on_user_added_, std::move(l)); }
  void register_on_user_removed(UserManagerListener l) override { add_listener(on_user_removed_, std::move(l)); }
  void register_on_user_updated(UserManagerListener l) override { add_listener(on_user_updated_, std::move(l)); }
  base::Result<> remove_user_from_group(const std::string& user_id, const std::string& group_name) override;
  void set_home_disk_path(std::string path) override {
    // Takes effect for paths computed from now on. A home folder already stored with a user is not
    // rewritten.
    std::unique_lock lock(mu_);
    home_disk_path_ = std::move(path);
  }
  base::Result<Group> set_members(const SetGroupMembersParams& params) override;
  base::Result<> set_permissions(const SetUserPermissionsParams& params) override {
    return user_store_->set_user_permissions(params.id, params.permissions);
  }
  base::Result<> set_role(const SetUserRoleParams& params) override;
  base::Result<> sync_group(const SyncGroupParams& params) override;
  base::Result<> sync_groups() override;
  base::Result<> sync_native_groups() override;
  base::Result<> sync_users() override;

 private:
  // One list of listeners with the text of its per-listener warning.
  struct Listeners {
    const char* what;
    std::vector<UserManagerListener> list;  // guarded by mu_
  };

  void add_listener(Listeners& l, UserManagerListener listener) {
    // Listeners are only ever appended, and run in the order of registration. One that is added
    // during a dispatch is first called by the next dispatch, because dispatch() works on a copy.
    std::unique_lock lock(mu_);
    l.list.push_back(std::move(listener));
  }

  std::string home_disk_path() {
    // Returned by value, so the caller can use the path after the lock is released.
    std::shared_lock lock(mu_);
    return home_disk_path_;
  }

  // Runs `task` on a tracked thread; when none can be started, on this one.
  void spawn(std::function<void()> task) {
    if (!tasks_.spawn(std::move(task))) task();
  }

  // Every listener of `l` in order with `id`; each failure is logged at once and collected.
  std::optional<base::Error> dispatch(Listeners& l, const std::string& id) {
    std::vector<UserManagerListener> list;
    {
      std::shared_lock lock(mu_);
      // The listeners run on this copy without the lock. If it were held, a listener that
      // registers another one or sets the home disk path would block on the same mutex.
      list = l.list;
    }
    std::vector<base::Error> errs;
    for (const auto& listener : list) {
      auto r = listener(id);
      // A failure does not stop the loop, so the listeners after it still get the id.
      if (!r) {
        get_logger().warning("error in a %s function: %s", l.what, r.error().text().c_str());
        errs.push_back(r.error());
      }
    }
    return join_errors(errs);
  }

  // The dispatch on a task of its own, its joined result logged once more.
  void dispatch_in_background(Listeners& l, std::string id) {
    // `l` is one of this object's own lists, and the destructor joins the tasks, so the reference
    // stays valid. The id is moved into the task because the caller's string may be gone by the
    // time it runs.
    spawn([this, &l, id = std::move(id)] {
      if (auto e = dispatch(l, id)) get_logger().warning("%s", e->text().c_str());
    });
  }

  void make_extra_folders(const std::string& account_name);
  base::Result<Group> get_or_create_group(const std::string& name);
  base::Result<> sync_native_group(std::string_view name);
  void add_managers_to_administrators(const Group& group);

  std::shared_ptr<UserManagementDriver> driver_;
  std::shared_ptr<userStore> user_store_;
  std::shared_ptr<groupStore> group_store_;
  // Constant after construction, so background tasks read it without a lock.
  const AddUserOpts options_;

  std::shared_mutex mu_;  // guards home_disk_path_ and the listener lists
  std::string home_disk_path_;
  Listeners on_user_added_{"userAdded", {}};
  Listeners on_user_updated_{"userUpdated", {}};
  Listeners on_user_removed_{"userRemoved", {}};
  Listeners on_group_added_{"groupAdded", {}};
  Listeners on_group_updated_{"groupUpdated", {}};
  Listeners on_group_removed_{"groupRemoved", {}};

  base::TaskGroup tasks_;  // the background work; joined before anything else goes
};

// --- users

base::Result<UserInfo> usersManager::register_user(const RegisterUserParams& params) {
  // Both checks come before any store or driver call, so a refused request changes nothing. The
  // key is required from a returning user too, although the stored one is kept.
  if (params.public_key_der.empty()) return base::fail("public key is empty");
  if (params.id.empty()) return base::fail(coded_error("bad-payload", "no ID specified"));

  UserInfo record;
  if (auto stored = user_store_->get_user_by_id(params.id)) {
    // A user registered before comes back as it was stored, whatever this request carries.
    record = std::move(*stored);
    // The account is enabled before the stored record. If the driver refuses, the store has not
    // yet been told to enable the user, and the call fails.
    if (auto r = driver_->enable_user(record.account_name); !r) return base::fail(r.error());
    if (auto r = user_store_->enable_user(record.id); !r) return base::fail(r.error());
  } else {
    // The account name reaches the operating system's programs as an argument and names the
    // home folder, so only a plain account name is taken.
    if (!valid_account_name(params.account_name)) {
      return base::fail(coded_error("bad-payload", "invalid account name " + base::quote(params.account_name)));
    }
    record.id = params.id;
    record.public_key_der = params.public_key_der;
    record.role = params.role;
    record.permissions = params.permissions;
    record.account_name = params.account_name;
    record.full_name = params.full_name;
    // The path is fixed at registration and stored with the user. sync_users() computes a home
    // folder only for a user stored without one.
    record.home_folder = home_folder_for(home_disk_path(), params.account_name);
    if (auto r = user_store_->add_user(record); !r) return base::fail(r.error());
    // A driver failure is logged without ending the registration, as the user is stored by now;
    // sync_users() offers each stored user to the driver again.
    if (auto r = driver_->add_user(uid_text(record), record.account_name, record.full_name, record.home_folder); !r) {
      get_logger().error("failed to add user to system: %s", r.error().text().c_str());
    }
    // Gives the new account a random password. The text is not passed on from here, but a failure
    // to set it fails the registration.
    if (auto pw = change_password(record.account_name); !pw) return base::fail(pw.error());
  }

  // Runs for new and returning users alike. Group failures are only logged, because the user is
  // registered either way and sync_native_groups() rebuilds the stored membership from the users.
  if (auto r = add_user_to_group(record.id, std::string(kEverybody)); !r) {
    get_logger().warning("failed to add user to everybody group: %s", r.error().text().c_str());
  }
  if (record.role == RoleManager) {
    if (auto r = add_user_to_group(record.id, std::string(kManagers)); !r) {
      get_logger().warning("failed to add user to manager group: %s", r.error().text().c_str());
    }
    // The stored set decides for a user that comes back, as it decides everything else.
    if (record.has_permission(PermSudo)) {
      // Goes straight to the driver, unlike the two groups above, which add_user_to_group() also
      // records in the store. Both the manager role and the sudo permission are needed to get
      // here.
      if (auto r = driver_->add_member_to_group(record.account_name, kAdministrators); !r) {
        get_logger().warning("failed to add user to %s group: %s", std::string(kAdministrators).c_str(),
                             r.error().text().c_str());
      }
    }
  }

  // The caller does not wait for the disk, and a folder that can't be made shows only in the log.
  // The task takes its own copy of the account name, since `record` ends with this call.
  spawn([this, account = record.account_name] { make_extra_folders(account); });
  // This task and the one above have no order between them, so a listener cannot count on the
  // extra folders being there.
  dispatch_in_background(on_user_added_, record.id);
  return record;
}

// Makes the configured folders in the user's home, the hidden ones first. Each name is handled on
// its own: a failure is logged and the next name is tried.
void usersManager::make_extra_folders(const std::string& account_name) {
  const std::string home = home_folder_for(home_disk_path(), account_name);
  // An option that is not set falls back to the default list. An option set to an empty list is
  // respected and makes no folders.
  const auto& hidden = options_.create_hidden_dirs ? *options_.create_hidden_dirs : default_create_hidden_dirs();
  const auto& plain = options_.create_dirs ? *options_.create_dirs : default_create_dirs();
  auto make = [&](const std::string& name, bool hide) {
    const std::string path = (std::filesystem::path(home) / name).string();
    struct stat st {};
    // lstat() does not follow links, so a symbolic link at this name, even a dangling one, counts
    // as present and is left alone.
    if (::lstat(path.c_str(), &st) == 0) return;
    // mkdir() makes only the last component, so the home folder must exist already. Mode 0750,
    // less the process's umask, gives the owner full access, lets the group read and enter, and
    // shuts out others.
    if (::mkdir(path.c_str(), 0750) != 0) {
      // errno is read first, before another library call can overwrite it.
      const std::error_code ec(errno, std::generic_category());
      get_logger().error("failed to create directory %s: %s", path.c_str(), ec.message().c_str());
      return;
    }
    if (!hide) return;
    // Hidden by its name; an entry already standing at the hidden name is never replaced.
    std::string bare = path;
    while (bare.size() > 1 && bare.back() == '/') bare.pop_back();
    // The loop above strips trailing slashes because filename() of "/data/home/ann/work/" would be
    // empty. With them gone the leaf is "work" and the folder becomes "/data/home/ann/.work". A
    // name that already starts with a dot is kept as it is.
    const std::filesystem::path made(bare);
    const std::string leaf = made.filename().string();
    if (leaf.starts_with('.')) return;
    const std::string hidden_path = (made.parent_path() / ("." + leaf)).string();
    // There are two ways to miss: an error from the rename itself, or a false value because the
    // target name is taken. Both are logged with their own reason, and the folder keeps its plain
    // name.
    auto renamed = base::rename_no_replace(bare, hidden_path);
    if (!renamed || !*renamed) {
      const std::string why = "failed to rename '" + path + "' to '" + hidden_path +
                              "': " + (renamed ? hidden_path + " already exists" : renamed.error().text());
      get_logger().error("failed to hide directory %s: %s", path.c_str(), why.c_str());
    }
  };
  for (const auto& name : hidden) make(name, true);
  for (const auto& name : plain) make(name, false);
}

base::Result<> usersManager::delete_user(const DeleteUserParams& params) {
  // Read before the removal, because the account name and id are needed after the stored user has
  // been removed. An unknown id ends the call here with nothing changed.
  auto user = user_store_->get_user_by_id(params.id);
  if (!user) return base::fail(user.error());
  if (auto r = user_store_->remove_user(params.id); !r) return r;
  if (auto r = driver_->diasble_user(user->account_name); !r) return r;
  dispatch_in_background(on_user_removed_, user->id);
  return {};
}

base::Result<> usersManager::set_role(const SetUserRoleParams& params) {
  auto user = user_store_->get_user_by_id(params.id);
  if (!user) return base::fail(user.error());
  // Membership of Managers follows the role: any role other than RoleManager removes the user from
  // the group. If this step fails, the stored role is left as it was.
  auto r = params.role == RoleManager ? add_user_to_group(user->id, std::string(kManagers))
                                      : remove_user_from_group(user->id, std::string(kManagers));
  if (!r) return r;
  // Listeners read the user back, so they run once the new role is stored.
  if (auto stored = user_store_->set_user_role(params.id, params.role); !stored) return stored;
  dispatch_in_background(on_user_updated_, user->id);
  return {};
}

base::Result<std::string> usersManager::change_password(const std::string& account_name) {
  const int n = options_.password_length;
  // Lengths from 1 to 64 are taken as given; anything else becomes 32. So 12 gives 12 characters,
  // while 0, -5 and 65 each give 32.
  const std::size_t length = n >= 1 && n <= 64 ? static_cast<std::size_t>(n) : 32;
  auto password = random_alphanumeric_string(length);
  if (!password) return password;
  // The password goes to the driver only and is not written to the user store, so the returned
  // text is what the caller has to pass on.
  if (auto r = driver_->change_password(account_name, *password); !r) return base::fail(r.error());
  return password;
}

base::Result<> usersManager::fix_user_homes(const std::string& user_id) {
  auto user = user_store_->get_user_by_id(user_id);
  if (!user) return base::fail(user.error());
  // Guards against a lookup that succeeds with a blank record, which would otherwise send a
  // meaningless uid to the driver.
  if (user->id.empty()) return base::fail("user not found");
  return driver_->fix_user_homes(uid_text(*user), user->account_name);
}

base::Result<> usersManager::sync_users() {
  // A failure here is no reason to stop: the loop below still offers each stored user to the
  // driver one by one.
  if (auto r = driver_->sync_users(); !r) {
    get_logger().warning("failed to sync users: %s [Ignore error if this is a new VM]", r.error().text().c_str());
  }
  auto users = user_store_->get_all_users();
  if (!users) return base::fail(users.error());
  std::vector<base::Error> errs;
  // A copy, because the record is replaced below when its home folder had to be filled in.
  for (UserInfo user : *users) {
    get_logger().info("Syncing user %s", user.account_name.c_str());
    if (user.home_folder.empty()) {
      const std::string home = home_folder_for(home_disk_path(), user.account_name);
      // Only the home folder is written. When that fails, `continue` skips the driver for this
      // user, so no account is requested with an empty home, and the remaining users are still
      // synced.
      if (auto r = user_store_->modify_user(user.id, {{"home_folder", db::SqlValue(home)}}); !r) {
        errs.push_back(r.error());
        continue;
      }
      // Read back so that the driver gets the record as the store now holds it.
      auto again = user_store_->get_user_by_id(user.id);
      if (!again) {
        errs.push_back(again.error());
        continue;
      }
      user = std::move(*again);
    }
    if (auto r = driver_->add_user(uid_text(user), user.account_name, user.full_name, user.home_folder); !r) {
      errs.push_back(r.error());
    }
    // Disabled users go through add_user() as well, and are disabled afterwards. In the opposite
    // order the account might not exist yet when it is to be disabled.
    if (user.disabled) {
      get_logger().info("Disabling user %s", user.account_name.c_str());
      if (auto r = driver_->diasble_user(user.account_name); !r) errs.push_back(r.error());
    }
  }
  return joined_result(errs);
}

// --- groups

AddGroupResult usersManager::add_group(const CreateGroupParams& params) {
  // The result pairs an optional group with an outcome. A refusal before the group is built gives
  // no group; a failure of the store or the driver gives the group together with the error.
  if (auto r = validate_group_name(params.name); !r) return {std::nullopt, base::fail(r.error())};
  auto system_groups = driver_->list_groups();
  if (!system_groups) return {std::nullopt, base::fail(system_groups.error())};
  // The comparison is exact, so names that differ only in case do not clash here. This covers
  // groups that exist in the operating system but not in the store.
  for (const auto& name : *system_groups) {
    if (name == params.name) {
      return {std::nullopt,
              base::fail(coded_error("group-exists", "group with same name already exists in system"))};
    }
  }
  auto group = new_group(params.name);
  if (!group) return {std::nullopt, base::fail(group.error())};
  // The store decides first (it refuses a taken name), so a refused group never reaches the
  // operating system or the listeners.
  if (auto r = group_store_->create_group(*group); !r) return {std::move(*group), r};
  // If the driver fails, its error is returned but the group stays stored and the listeners still
  // run, since the group now exists for them to read. sync_group() asks the driver for it again.
  auto r = driver_->add_group(gid_text(*group), group->name);
  // Has to come before the return, which moves the group and its id away.
  dispatch_in_background(on_group_added_, group->id);
  return {std::move(*group), r};
}

base::Result<> usersManager::delete_group(const DeleteGroupParams& params) {
  auto group = group_store_->get_group_by_id(params.id);
  if (!group) return base::fail(group.error());
  // Everybody, Nobody and Managers are needed by the other methods, and sync_native_groups() would
  // create them again.
  if (is_native_group(group->name)) return base::fail("cannot delete native group " + group->name);
  // Each step writes only its own result, so the two threads need no lock, and run_both() has
  // joined them before the results are read. Neither step depends on the other's success.
  base::Result<> stored, system;
  run_both(
      [&] {
        system = driver_->delete_group(group->name);
        if (!system) get_logger().error("error deleting group from system: %s", system.error().text().c_str());
      },
      [&] {
        stored = group_store_->delete_group(group->id);
        if (!stored) get_logger().error("error deleting group from database: %s", stored.error().text().c_str());
      });
  dispatch_in_background(on_group_removed_, group->id);
  std::vector<base::Error> errs;
  // The store's error is put first, so it becomes the cause of the joined error when both steps
  // fail.
  if (!stored) errs.push_back(stored.error());
  if (!system) errs.push_back(system.error());
  return joined_result(errs);
}

base::Result<Group> usersManager::set_members(const SetGroupMembersParams& params) {
  auto group = group_store_->get_group_by_id(params.id);
  if (!group) return group;
  if (is_native_group(group->name)) return base::fail("cannot modify native group " + group->name);
  auto users = user_store_->get_users_by_id(params.users, true);
  if (!users) return base::fail(users.error());
  // Replaces the whole membership; an empty user list empties the group. The store goes first, so
  // when it refuses, the operating system's group is not touched.
  if (auto r = group_store_->replace_group_members(group->id, *users); !r) return base::fail(r.error());
  std::vector<std::string> names;
  names.reserve(users->size());
  for (const auto& u : *users) names.push_back(u.account_name);
  if (auto r = driver_->set_members_for_group(names, group->name); !r) return base::fail(r.error());
  dispatch_in_background(on_group_updated_, group->id);
  // The group was read before the change and still carries its old members. The users are moved
  // only here, after their last use.
  group->members = std::move(*users);
  return group;
}

base::Result<> usersManager::add_user_to_group(const std::string& user_id, const std::string& group_name) {
  // Nobody is kept empty: sync_native_group() replaces its members with an empty list, and this
  // check keeps single additions out.
  if (group_name == kNobody) return base::fail("cannot add users to " + group_name);
  auto user = user_store_->get_user_by_id(user_id);
  if (!user) return base::fail(wrap_w("failed to look up user: ", user.error()));
  auto group = group_store_->get_group_by_name(group_name);
  if (!group) {
    get_logger().warning("failed to look up %s group: %s", group_name.c_str(), group.error().text().c_str());
    return base::fail(wrap_w("failed to look up " + group_name + " group: ", group.error()));
  }
  // Two levels of result: the outer one failed if the lookup itself went wrong, while an empty
  // inner one means that the lookup worked and found no such group. Only the second gets the code
  // "group-dne".
  if (!*group) return base::fail(coded_error("group-dne", "group " + base::quote(group_name) + " does not exist"));
  const std::string failed = "failed to add user to " + group_name + " group: ";
  // The store is written before the driver is called. If the driver then fails, the caller gets
  // its error, the stored membership remains, and the listeners are not run.
  if (auto r = group_store_->append_group_members((*group)->id, {*user}); !r) {
    return base::fail(wrap_w(failed, r.error()));
  }
  if (auto r = driver_->add_member_to_group(user->account_name, group_name); !r) {
    return base::fail(wrap_w(failed, r.error()));
  }
  dispatch_in_background(on_group_updated_, (*group)->id);
  return {};
}

base::Result<> usersManager::add_user_to_system_group(const std::string& user_id, const std::string& group_name) {
  if (group_name == kNobody) return base::fail("cannot add users to " + group_name);
  auto user = user_store_->get_user_by_id(user_id);
  if (!user) return base::fail(wrap_w("failed to look up user: ", user.error()));
  // Affects the operating system alone: the group is not looked up in the store, so a name known
  // only to the system works, and no listener runs.
  if (auto r = driver_->add_member_to_group(user->account_name, group_name); !r) {
    return base::fail(wrap_w("failed to add user to " + group_name + " group: ", r.error()));
  }
  return {};
}

base::Result<> usersManager::remove_user_from_group(const std::string& user_id, const std::string& group_name) {
  auto group = group_store_->get_group_by_name(group_name);
  if (!group) {
    get_logger().warning("failed to sync: failed to look up %s group: %s", group_name.c_str(),
                         group.error().text().c_str());
    return base::fail(wrap_w("failed to look up " + group_name + " group: ", group.error()));
  }
  if (!*group) return base::fail(coded_error("group-dne", "group " + base::quote(group_name) + " does not exist"));
  // Only the id is filled in, so delete_group_members() must identify members by id and ignore the
  // other fields.
  UserInfo only_id;
  only_id.id = user_id;
  if (auto r = group_store_->delete_group_members((*group)->id, {only_id}); !r) {
    return base::fail(wrap_w("failed to remove user from " + group_name + " group: ", r.error()));
  }
  // The caller learns only whether the stored membership was removed. The operating system's side
  // follows on a task, which holds copies of the strings because the parameters are references,
  // and its failures are just logged.
  spawn([this, user_id, group_name, group_id = (*group)->id] {
    if (auto user = user_store_->get_user_by_id(user_id); !user) {
      get_logger().warning("failed to sync: failed to look up user: %s", user.error().text().c_str());
    } else if (auto r = driver_->delete_member_from_group(user->account_name, group_name); !r) {
      get_logger().warning("failed to sync: failed to remove user from %s group: %s", group_name.c_str(),
                           r.error().text().c_str());
    }
    // Runs whatever happened above, since the stored group has changed in any case. Coming after
    // the driver call, it lets listeners see the system's group after the attempt to remove the
    // user.
    if (auto e = dispatch(on_group_updated_, group_id)) get_logger().warning("%s", e->text().c_str());
  });
  return {};
}

base::Result<> usersManager::sync_group(const SyncGroupParams& params) {
  auto group = group_store_->get_group_by_id(params.id);
  if (!group) return base::fail(group.error());
  (void)driver_->add_group(gid_text(*group), group->name);
  std::vector<std::string> names;
  names.reserve(group->members.size());
  for (const auto& m : group->members) names.push_back(m.account_name);
  // Sets the exact membership: an account that is in the system's group but not among the stored
  // members is to be dropped from it.
  if (auto r = driver_->set_members_for_group(names, group->name); !r) return r;
  if (group->name == kManagers && options_.managers_as_admin) {
    // The names were copied out above, so the group can be moved into the task. The sync returns
    // without waiting, and failures to add administrators reach only the log.
    spawn([this, g = std::move(*group)] { add_managers_to_administrators(g); });
  }
  return {};
}

void usersManager::add_managers_to_administrators(const Group& group) {
  std::mutex errs_mu;
  std::vector<base::Error> errs;  // guarded by errs_mu
  {
    // The block has to end before `errs` is read without its lock. The tasks refer to `errs` and
    // its mutex, so leaving the block must wait for them.
    base::TaskGroup members;
    for (const auto& m : group.members) {
      // Each task keeps its own copy of the account name; everything else is captured by reference
      // and outlives the block.
      auto add = [&, account = m.account_name] {
        auto r = driver_->add_member_to_group(account, kAdministrators);
        if (r) return;
        std::lock_guard lock(errs_mu);
        errs.push_back(wrap_w("failed to add user: " + account + ", to Admin Group : ", r.error()));
      };
      // Passed as a copy, so `add` is still intact and can run on this thread when no task could
      // be started.
      if (!members.spawn(add)) add();
    }
  }
  if (auto e = join_errors(errs)) get_logger().warning("failed to add user to Admin Group: %s", e->text().c_str());
}

base::Result<> usersManager::sync_groups() {
  // A failed lookup ends the sync. After that each group is handled on its own, so one failure
  // does not hold back the others.
  auto groups = group_store_->get_all_groups();
  if (!groups) return base::fail(wrap_w("error looking up all groups: ", groups.error()));
  std::mutex errs_mu;
  std::vector<base::Error> errs;  // guarded by errs_mu
  {
    base::TaskGroup each;
    for (const auto& g : *groups) {
      // Only the id is taken along: sync_group() reads the group again and so uses the membership
      // stored at that moment.
      auto sync = [&, id = g.id] {
        auto r = sync_group(SyncGroupParams{id});
        if (r) return;
        std::lock_guard lock(errs_mu);
        // Errors arrive in the order the tasks finish, so the order of lines in the joined text,
        // and which error is its cause, can differ between runs.
        errs.push_back(r.error());
      };
      if (!each.spawn(sync)) sync();
    }
  }
  return joined_result(errs);
}

base::Result<Group> usersManager::get_or_create_group(const std::string& name) {
  auto found = group_store_->get_group_by_name(name);
  if (!found) return base::fail(wrap_w("error looking up group: ", found.error()));
  // A successful lookup may still be empty, which means that the group does not exist yet and is
  // created below.
  if (*found) return std::move(**found);
  auto group = new_group(name);
  if (!group) return base::fail(wrap_w("error creating group: ", group.error()));
  // new_group() only builds the record; the group can be found by name once this call has stored
  // it.
  if (auto r = group_store_->create_group(*group); !r) return base::fail(wrap_w("error creating group: ", r.error()));
  return group;
}

base::Result<> usersManager::sync_native_group(std::string_view name) {
  auto group = get_or_create_group(std::string(name));
  if (!group) return base::fail(group.error());
  std::vector<UserInfo> members;
  std::string write_failure;
  // Chooses the members by name. Everybody gets the users from get_users(), Nobody keeps the empty
  // list, and each remaining name is filled with the managers. A further native group would
  // therefore need a branch of its own.
  if (name == kEverybody) {
    auto users = user_store_->get_users();
    if (!users) return base::fail(wrap_w("error retreiving users from database: ", users.error()));
    members = std::move(*users);
    write_failure = "error syncing Everybody group membership to database: ";
  } else if (name == kNobody) {
    write_failure = "error syncing Nobody group membership to database: ";
  } else {
    auto managers = user_store_->get_managers();
    if (!managers) return base::fail(wrap_w("error retreiving managers from database: ", managers.error()));
    members = std::move(*managers);
    write_failure = "error syncing Manager group membership to database: ";
  }
  // Replaces rather than adds, so a user who no longer qualifies drops out of the group. For
  // Nobody the empty list clears whatever was stored.
  if (auto r = group_store_->replace_group_members(group->id, members); !r) {
    return base::fail(wrap_w(write_failure, r.error()));
  }
  // Only the group itself is requested from the driver, not its members. Those are set by
  // sync_group(), so sync_groups() has to run after this to carry the new membership over.
  return driver_->add_group(gid_text(*group), group->name);
}

base::Result<> usersManager::sync_native_groups() {
  std::vector<base::Error> errs;
  // The groups are synced one after another on this thread, and a failure does not keep the next
  // one from its turn. Each failure is logged with its group's name and also returned in the
  // joined error.
  for (std::string_view name : {kEverybody, kNobody, kManagers}) {
    if (auto r = sync_native_group(name); !r) {
      get_logger().warning("error syncing %s group: %s", std::string(name).c_str(), r.error().text().c_str());
      errs.push_back(r.error());
    }
  }
  return joined_result(errs);
}

}  // namespace

std::unique_ptr<UsersManager> new_users_manager(std::shared_ptr<UserManagementDriver> driver,
                                                std::shared_ptr<userStore> user_store,
                                                std::shared_ptr<groupStore> group_store, AddUserOpts opts) {
  // A null driver selects the one that does nothing. The stores have no such fallback and are
  // dereferenced unchecked, so they must not be null.
  if (!driver) driver = new_default_user_manager_driver("");
  if (opts.managers_as_admin) {
    if (auto r = add_admin_sudoers_policy(); !r) {
      // Exit status 9: the policy is there already.
      const auto status = base::exit_status_of(r.error());
      // The signal is tested too: a normal exit with code 9 stays quiet, while a process ended by
      // signal 9, or an error without an exit status, is logged. Either way the manager is still
      // created.
      if (!(status && status->signal == 0 && status->code == 9)) {
        get_logger().warning("failed to add admin sudoers policy: %s", r.error().text().c_str());
      }
    }
  }
  return std::make_unique<usersManager>(std::move(driver), std::move(user_store), std::move(group_store),
                                        std::move(opts));
}

}  // namespace vmcontrol
