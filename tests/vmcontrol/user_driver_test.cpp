// The driver of this program manages no operating-system accounts: every operation succeeds.
#include "vmcontrol/users/driver.h"

#include <gtest/gtest.h>

namespace vmcontrol {
namespace {

// Calls the operations of the default driver one after another and expects success each time, with
// an empty group list and empty default folder lists.
TEST(UserDriver, DefaultDoesNothingAndSucceeds) {
  auto driver = new_default_user_manager_driver("symlink");
  // Stops the test on null, because the lines below dereference the pointer.
  ASSERT_NE(driver, nullptr);
  EXPECT_TRUE(driver->add_group("1110332409", "Managers"));
  EXPECT_TRUE(driver->add_member_to_group("alice", "Administrators"));
  EXPECT_TRUE(driver->add_user("1707760719", "alice", "Alice", "/drives/drive1/home/alice"));
  EXPECT_TRUE(driver->change_password("alice", "pw"));
  EXPECT_TRUE(driver->delete_group("Managers"));
  // Managers was deleted in the line before, yet this succeeds: the calls need not agree with each
  // other.
  EXPECT_TRUE(driver->delete_member_from_group("alice", "Managers"));
  EXPECT_TRUE(driver->diasble_user("alice"));
  EXPECT_TRUE(driver->enable_user("alice"));
  EXPECT_TRUE(driver->fix_user_homes("1707760719", "alice"));
  auto groups = driver->list_groups();
  // Asserted, since the next line reads through the result.
  ASSERT_TRUE(groups);
  EXPECT_TRUE(groups->empty());
  EXPECT_TRUE(driver->set_members_for_group({"alice", "bob"}, "Managers"));
  EXPECT_TRUE(driver->sync_users());
  EXPECT_TRUE(add_admin_sudoers_policy());
  EXPECT_TRUE(default_create_dirs().empty());
  EXPECT_TRUE(default_create_hidden_dirs().empty());
}

}  // namespace
}  // namespace vmcontrol
