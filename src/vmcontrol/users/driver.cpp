/*
 * Supplies the driver used where no operating-system accounts are managed, along with the matching
 * defaults for the users manager. Each operation ignores its arguments and reports success, so the
 * manager's stored users and groups are the only effect of a change.
 */
#include "vmcontrol/users/driver.h"

#include "vmcontrol/runner/run_command.h"

namespace vmcontrol {
namespace {

// No operation touches a member, so concurrent calls need no lock.
class DefaultUserManagerDriver final : public UserManagementDriver {
 public:
  base::Result<void> add_group(std::string_view, std::string_view) override { return {}; }
  base::Result<void> add_member_to_group(std::string_view, std::string_view) override { return {}; }
  base::Result<void> add_user(std::string_view, std::string_view, std::string_view, std::string_view) override {
    return {};
  }
  base::Result<void> change_password(std::string_view, std::string_view) override { return {}; }
  base::Result<void> delete_group(std::string_view) override { return {}; }
  base::Result<void> delete_member_from_group(std::string_view, std::string_view) override { return {}; }
  base::Result<void> diasble_user(std::string_view) override { return {}; }
  base::Result<void> enable_user(std::string_view) override { return {}; }
  base::Result<void> fix_user_homes(std::string_view, std::string_view) override { return {}; }
  // The empty list means that add_group() in the users manager finds no system group with a
  // clashing name; only its store can then refuse a name.
  base::Result<std::vector<std::string>> list_groups() override { return std::vector<std::string>{}; }
  base::Result<void> set_members_for_group(const std::vector<std::string>&, std::string_view) override {
    return {};
  }
  base::Result<void> sync_users() override { return {}; }

 private:
  // Held as every driver holds one; no operation of this driver runs a command.
  std::unique_ptr<IRunCommand> command_runner_ = new_command_runner();
};

}  // namespace

std::unique_ptr<UserManagementDriver> new_default_user_manager_driver(std::string_view /*user_profile_link_type*/) {
  return std::make_unique<DefaultUserManagerDriver>();
}

base::Result<void> add_admin_sudoers_policy() { return {}; }

// The list is a function-local static, so the returned reference stays valid after the call.
const std::vector<std::string>& default_create_dirs() {
  static const std::vector<std::string> dirs;
  return dirs;
}

const std::vector<std::string>& default_create_hidden_dirs() {
  static const std::vector<std::string> dirs;
  return dirs;
}

}  // namespace vmcontrol
