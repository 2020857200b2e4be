// How the users manager mirrors VM users and groups into operating-system accounts and groups,
// and the driver of this program, which manages none: every operation succeeds and does nothing.
//
// Numeric ids arrive as decimal text (UserInfo::uid and Group::gid); account names are the
// users' account_name. A driver is used from any number of request threads at once.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vmcontrol {

class UserManagementDriver {
 public:
  virtual ~UserManagementDriver() = default;

  // An operating-system group of that name and numeric id exists afterwards.
  virtual base::Result<void> add_group(std::string_view gid, std::string_view name) = 0;
  virtual base::Result<void> add_member_to_group(std::string_view account_name, std::string_view group_name) = 0;
  // An account with that numeric id, full name and home folder exists afterwards.
  virtual base::Result<void> add_user(std::string_view uid, std::string_view account_name,
                                      std::string_view full_name, std::string_view home_folder) = 0;
  virtual base::Result<void> change_password(std::string_view account_name, std::string_view password) = 0;
  virtual base::Result<void> delete_group(std::string_view name) = 0;
  virtual base::Result<void> delete_member_from_group(std::string_view account_name, std::string_view group_name) = 0;
  // The account can no longer be used. (The name is the one every driver has always had.)
  virtual base::Result<void> diasble_user(std::string_view account_name) = 0;
  virtual base::Result<void> enable_user(std::string_view account_name) = 0;
  virtual base::Result<void> fix_user_homes(std::string_view uid, std::string_view account_name) = 0;
  // The names of the operating-system groups.
  virtual base::Result<std::vector<std::string>> list_groups() = 0;
  // The group's members are exactly these accounts afterwards.
  virtual base::Result<void> set_members_for_group(const std::vector<std::string>& account_names,
                                                   std::string_view group_name) = 0;
  virtual base::Result<void> sync_users() = 0;
};

// The driver that manages no operating-system accounts; `user_profile_link_type` is not used.
std::unique_ptr<UserManagementDriver> new_default_user_manager_driver(std::string_view user_profile_link_type);

// Adds the administrators' privilege policy; this program keeps none, so it does nothing.
base::Result<void> add_admin_sudoers_policy();

// Extra folders made in a new user's home when the manager's options give none: none here.
const std::vector<std::string>& default_create_dirs();
const std::vector<std::string>& default_create_hidden_dirs();

}  // namespace vmcontrol
