/*
 * Turns user-management requests into calls on the users manager and adds the owner and permission
 * rules around them. The method table's lambdas share one State; registering and deleting change
 * the registry first and leave the directory work to State's background tasks. A deletion and the
 * user-removed listener meet in `deleting`, which tells the listener to leave a user to the task
 * already handling him. The factory fills State before it builds the table or registers the
 * listener.
 */
#include "vmserver/services/um.h"

#include <mutex>
#include <set>

#include "base/task_group.h"
#include "vmcontrol/logger/logger.h"
#include "vmcontrol/requests/dispatch.h"
#include "vmcontrol/requests/request.h"
#include "vmcontrol/wire/user_records.h"
#include "vmcontrol/wire/errors.h"

namespace vmserver::services {

using vmcontrol::Request;
using vmcontrol::UserInfo;

struct UserManagementHandler::State {
  UserHomeDirectories access_directories;
  std::shared_ptr<storage::DriveManager> drives;
  std::shared_ptr<vmcontrol::UsersManager> users;
  std::string owner_id;
  base::TaskGroup background{base::TaskGroup::kUnbounded, vmcontrol::kRequestThreadLinger};

  // Users whose deletion this service is finishing: their homes go first, then their other
  // directories are handed to the owner, so the user-removed listener leaves them alone.
  std::mutex deleting_mu;  // guards deleting
  // A multiset because two deletions of one user can overlap. Each inserts its own entry and
  // erases just one, so the count goes 2, 1, 0 and the id stays marked until the last of them is
  // done.
  std::multiset<std::string> deleting;

  bool being_deleted(const std::string& user_id) {
    std::lock_guard lock(deleting_mu);
    return deleting.contains(user_id);
  }

  // The access directories the removed user owned get the owner as their owner.
  base::Result<void> hand_directories_to_owner(const std::string& removed_user_id) {
    // The entries need the owner's account name as well as his id, so he is looked up first; if
    // that fails, no directory has been touched.
    auto owner = users->get_user_by_id(owner_id);
    if (!owner) return base::fail(base::Error::wrap(owner.error(), "failed to get owner"));
    if (auto fixed = access_directories.fix_entries_of_deleted_user(owner->id, owner->account_name, removed_user_id);
        !fixed) {
      // A failed fix is logged and the result is still success, so callers get an error only for
      // the owner look-up.
      vmcontrol::get_logger().error("failed to fix owner less access directory: %s", fixed.error().text().c_str());
    }
    return {};
  }
};

namespace {

using State = UserManagementHandler::State;

// Null when the request has no session or the session has no user; callers have to check.
std::shared_ptr<UserInfo> session_user(const Request& req) {
  auto session = vmcontrol::request::session(req);
  return session ? session->user : nullptr;
}

// A request without a user counts as holding no permission at all.
vmcontrol::Permission session_permissions(const Request& req) {
  auto user = session_user(req);
  return user ? user->permissions : vmcontrol::PermNone;
}

// Nobody but the owner changes the owner.
base::Result<void> check_if_owner_restricted(const State& s, const Request& req, const std::string& target_id,
                                             const char* refusal) {
  // Any other target passes at once, whoever asks. For the owner's id, a request without a session
  // user is refused just like one from a different user.
  auto user = session_user(req);
  if (target_id == s.owner_id && (!user || user->id != s.owner_id)) {
    return base::fail(vmcontrol::coded_error("user-is-owner", refusal));
  }
  return {};
}

// Passes RoleNeeded::none and drops the result: the call is made for its log line, while the role
// a method needs stands in its table entry.
void log_action(const Request& req, const std::string& text) {
  (void)detail::check_role_and_log(req, RoleNeeded::none, text);
}

base::Result<UserInfo> register_user(const std::shared_ptr<State>& s, const Request& req,
                                     vmcontrol::RegisterUserParams params) {
  // The drive is looked up before the user is registered, so that a missing drive leaves no
  // registered user without a place for his home. A look-up can also succeed with a null drive,
  // hence the second check.
  auto primary = s->drives->get_primary_drive();
  if (!primary) return base::fail(base::Error::wrap(primary.error(), "failed to get primary drive"));
  if (!*primary) return base::fail("no primary drive found");
  // Bits the caller lacks are dropped without an error, so the user may end up with fewer
  // permissions than were asked for.
  params.permissions = vmcontrol::mask(params.permissions, session_permissions(req));
  auto user = s->users->register_user(params);
  if (!user) return base::fail(base::Error::wrap(user.error(), "failed to register user"));

  // Filled from the registered record rather than from `params`, because the access list needs the
  // new user's id.
  storage::CreateAccessDirectoryParams home;
  home.drive_id = (*primary)->id;
  home.path = vmcontrol::user_home_rel_path(user->account_name);
  home.name = "Home of " + user->full_name;
  home.user_home = true;
  home.acl = storage::new_home_acl(user->id, user->account_name);
  // The task owns its copy of `s` and the moved `home`, since this function returns without
  // waiting. If the directory cannot be made, the user stays registered and the failure shows only
  // in the log.
  vmcontrol::start_request_task(s->background, [s, home = std::move(home)] {
    if (auto made = s->access_directories.create_access_directory(home); !made) {
      vmcontrol::get_logger().error("failed to create user home access directory: %s", made.error().text().c_str());
    }
  });
  return user;
}

base::Result<void> delete_user(const std::shared_ptr<State>& s, const std::string& user_id) {
  if (user_id == s->owner_id) return base::fail(vmcontrol::coded_error("user-is-owner", "cannot delete owner"));
  {
    // The mark has to be set before the users manager is called, since the listener may run inside
    // that call. Unmarked, the listener would name the owner in the user's home entries, and the
    // home removal below, which goes by the user's id, would no longer find them.
    std::lock_guard lock(s->deleting_mu);
    s->deleting.insert(user_id);
  }
  auto done_deleting = [s, user_id] {
    std::lock_guard lock(s->deleting_mu);
    // Erasing through the iterator removes one entry; erasing by value would also drop the mark of
    // an overlapping deletion. It must run exactly once for each insert, as find() has to hit an
    // entry.
    s->deleting.erase(s->deleting.find(user_id));
  };
  vmcontrol::DeleteUserParams params;
  params.id = user_id;
  if (auto deleted = s->users->delete_user(params); !deleted) {
    // No background task follows a failed deletion, so the mark is taken back here; left behind,
    // it would make the listener ignore a later removal of this user.
    done_deleting();
    return deleted;
  }
  vmcontrol::start_request_task(s->background, [s, user_id, done_deleting] {
    // Homes go before the hand-over, which would otherwise give them to the owner. A failure is
    // only logged and the next step still runs.
    if (auto removed = s->access_directories.delete_user_home_access_directory(user_id); !removed) {
      vmcontrol::get_logger().warning("failed to delete access directory for user's home: %s",
                                      removed.error().text().c_str());
    }
    if (auto handed = s->hand_directories_to_owner(user_id); !handed) {
      vmcontrol::get_logger().error("%s", handed.error().text().c_str());
    }
    // Comes last, after both directory steps and whether or not they succeeded, so the listener
    // keeps off for the whole task.
    done_deleting();
  });
  return {};
}

std::vector<Method> um_methods(const std::shared_ptr<State>& s) {
  using vmcontrol::PermUsers;
  // Each handler captures `s` by value, so the table itself keeps State alive.
  std::vector<Method> methods;
  methods.push_back(without_params(
      "list", PermUsers, RoleNeeded::none, "",
      [s](const Request&) -> base::Result<std::vector<UserInfo>> { return s->users->list(); },
      example(std::vector<UserInfo>{})));
  methods.push_back(with_params<vmcontrol::RegisterUserParams>(
      "register", PermUsers, RoleNeeded::manager,
      [](const vmcontrol::RegisterUserParams& p) { return "registering user " + p.account_name; },
      [s](const Request& req, const vmcontrol::RegisterUserParams& p) { return register_user(s, req, p); },
      example(UserInfo{})));
  methods.push_back(with_params<vmcontrol::DeleteUserParams>(
      "delete", PermUsers, RoleNeeded::manager,
      [](const vmcontrol::DeleteUserParams& p) { return "deleting user " + p.id; },
      [s](const Request&, const vmcontrol::DeleteUserParams& p) { return delete_user(s, p.id); }));
  // The owner check comes before the line, so these two write their line themselves.
  methods.push_back(with_params<vmcontrol::SetUserPermissionsParams>(
      "set_perms", PermUsers, RoleNeeded::manager, "",
      [s](const Request& req, const vmcontrol::SetUserPermissionsParams& p) -> base::Result<UserInfo> {
        if (auto allowed = check_if_owner_restricted(*s, req, p.id, "cannot change permissions of owner"); !allowed) {
          return base::fail(allowed.error());
        }
        log_action(req, "setting permissions for user " + p.id + " : " + vmcontrol::to_string(p.permissions));
        // `p` is const, so the mask is applied to a copy. The log line shows the permissions asked
        // for, while the masked set is what gets stored.
        vmcontrol::SetUserPermissionsParams bounded = p;
        bounded.permissions = vmcontrol::mask(p.permissions, session_permissions(req));
        if (auto set = s->users->set_permissions(bounded); !set) return base::fail(set.error());
        // Read back after the change so that the reply carries the record as the users manager now
        // has it.
        return s->users->get_user_by_id(p.id);
      },
      example(UserInfo{})));
  methods.push_back(with_params<vmcontrol::SetUserRoleParams>(
      "set_role", PermUsers, RoleNeeded::manager, "",
      [s](const Request& req, const vmcontrol::SetUserRoleParams& p) -> base::Result<UserInfo> {
        // The owner passes this check for his own id, so through this method his role changes only
        // at his own request.
        if (auto allowed = check_if_owner_restricted(*s, req, p.id, "cannot change role of owner"); !allowed) {
          return base::fail(allowed.error());
        }
        log_action(req, "setting role for user " + p.id + " : " + vmcontrol::to_string(p.role));
        if (auto set = s->users->set_role(p); !set) return base::fail(set.error());
        return s->users->get_user_by_id(p.id);
      },
      example(UserInfo{})));
  methods.push_back(without_params(
      "change_own_password", PermUsers, RoleNeeded::none, "",
      [s](const Request& req) -> base::Result<ChangeOwnPasswordReply> {
        // The account comes from the session and not from a parameter, so a caller can reach no
        // account but his own; that is why no role is asked for.
        auto user = session_user(req);
        if (!user) return base::fail("no session user");
        log_action(req, "changing password for user " + user->account_name);
        auto password = s->users->change_password(user->account_name);
        if (!password) return base::fail(password.error());
        // The new password leaves in the reply alone; the log line above names just the account.
        return ChangeOwnPasswordReply{user->id, user->account_name, std::move(*password)};
      },
      example(ChangeOwnPasswordReply{})));
  methods.push_back(with_params<FixUserHomesParams>(
      "fixUserHomes", PermUsers, RoleNeeded::manager,
      [](const FixUserHomesParams& p) { return "fixing user homes for user " + p.user_id; },
      [s](const Request&, const FixUserHomesParams& p) { return s->users->fix_user_homes(p.user_id); },
      example(*vmcontrol::to_vm_error(base::Error("Failed to fix user homes")))));
  return methods;
}

}  // namespace

UserManagementHandler::UserManagementHandler(std::shared_ptr<State> state, std::vector<Method> methods)
    : Service(std::move(methods)), state_(std::move(state)) {}

// The tasks hold State themselves, so the wait is not for its memory: it makes sure that none
// still calls the directory functions after the service is gone.
UserManagementHandler::~UserManagementHandler() { state_->background.wait_idle(); }

std::shared_ptr<UserManagementHandler> new_user_management_handler(std::string owner_id,
                                                                   UserHomeDirectories access_directories,
                                                                   std::shared_ptr<storage::DriveManager> drives,
                                                                   std::shared_ptr<vmcontrol::UsersManager> users) {
  auto s = std::make_shared<State>();
  s->access_directories = std::move(access_directories);
  s->drives = std::move(drives);
  s->users = std::move(users);
  s->owner_id = std::move(owner_id);

  // Both a failed look-up and a null drive are passed over, and construction goes on without a
  // home disk path.
  if (auto primary = s->drives->get_primary_drive(); primary && *primary) {
    s->users->set_home_disk_path((*primary)->mount_path);
  }
  // The users manager outlives no service of ours but holds its listeners for good: a weak
  // reference keeps the two from holding each other.
  std::weak_ptr<State> weak = s;
  s->users->register_on_user_removed([weak](const std::string& removed_id) -> base::Result<void> {
    auto state = weak.lock();
    // Reports success when the service is gone or when delete_user is already handling this user.
    // Otherwise the removal came by another way, and the hand-over runs right here on the
    // notifying thread.
    if (!state || state->being_deleted(removed_id)) return {};
    return state->hand_directories_to_owner(removed_id);
  });
  // The constructor is private and open to this friend function only, which std::make_shared could
  // not use.
  return std::shared_ptr<UserManagementHandler>(new UserManagementHandler(s, um_methods(s)));
}

}  // namespace vmserver::services
