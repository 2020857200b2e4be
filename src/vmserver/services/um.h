// The "um" service: lists the VM users, registers and deletes them, changes their permissions
// and roles, draws a new password for the caller's own account and repairs a user's home
// folders. The users manager keeps the registry; this service adds the rules around it: every
// method needs PermUsers, changes need the manager role, nobody but the owner changes the
// owner and nobody deletes him, and a caller grants only the permission bits he holds.
//
// A registered user gets a home access directory, and a deleted user's are removed, on
// background tasks of their own; the reply does not wait for them. The service waits for them
// when it is destroyed. Entered from many threads at once; its fields do not change after
// construction.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "storage/accessdirs/records.h"
#include "storage/drives/drive_manager.h"
#include "vmcontrol/users/users_manager.h"
#include "vmserver/services/frame.h"

namespace vmserver::services {

// The three calls the service makes on the access-directory manager.
struct UserHomeDirectories {
  std::function<base::Result<storage::AccessDirectory>(const storage::CreateAccessDirectoryParams&)>
      create_access_directory;
  // Removes every user-home directory whose owner entry names the user.
  std::function<base::Result<void>(const std::string& user_id)> delete_user_home_access_directory;
  // Every owner entry naming the deleted user names the given owner instead.
  std::function<base::Result<void>(const std::string& owner_id, const std::string& owner_name,
                                   const std::string& deleted_user_id)>
      fix_entries_of_deleted_user;
};

// The change_own_password reply.
struct ChangeOwnPasswordReply {
  std::string user_id;
  std::string account_name;
  std::string password;

  static constexpr auto json_fields() {
    using base::json::field;
    return base::Fields{field("userID", &ChangeOwnPasswordReply::user_id),
                        field("accountName", &ChangeOwnPasswordReply::account_name),
                        field("password", &ChangeOwnPasswordReply::password)};
  }
};

struct FixUserHomesParams {
  std::string user_id;
  static constexpr auto json_fields() { return base::Fields{base::json::field("userID", &FixUserHomesParams::user_id)}; }
};

class UserManagementHandler : public Service {
 public:
  struct State;
  ~UserManagementHandler() override;

 private:
  friend std::shared_ptr<UserManagementHandler> new_user_management_handler(
      std::string, UserHomeDirectories, std::shared_ptr<storage::DriveManager>, std::shared_ptr<vmcontrol::UsersManager>);
  UserManagementHandler(std::shared_ptr<State> state, std::vector<Method> methods);

  std::shared_ptr<State> state_;
};

// Hands the users manager the primary drive's mount path as its home disk path when a primary
// drive exists now (never later), and registers the listener that gives the access directories
// of a removed user to the owner. Never fails.
std::shared_ptr<UserManagementHandler> new_user_management_handler(std::string owner_id,
                                                                   UserHomeDirectories access_directories,
                                                                   std::shared_ptr<storage::DriveManager> drives,
                                                                   std::shared_ptr<vmcontrol::UsersManager> users);

}  // namespace vmserver::services
