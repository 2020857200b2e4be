// The driver of this program manages no operating-system accounts: every operation succeeds
// and touches nothing, neither a file nor a command.
#include "vmcontrol/users/driver.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "support.h"

namespace vmcontrol {
namespace {

// Puts recording scripts for account and file commands first on PATH, runs the operations of the
// default driver, and then checks that no script ran and no home folder appeared.
TEST(UserDriver, DefaultSucceedsAndRunsNothing) {
  test_support::TempDir dir("user-driver");
  // Every command an account driver would reach for records its use first on PATH.
  for (const char* name : {"sh", "bash", "runuser", "sudo", "useradd", "usermod", "userdel", "groupadd", "groupdel",
                           "gpasswd", "chpasswd", "passwd", "visudo", "ln", "mkdir", "chown", "chmod", "dscl"}) {
    const std::string path = dir.file(std::string("bin/") + name);
    // The script appends its own path and arguments to "ran", so that file exists once one of them
    // has run. Its interpreter has an absolute path and is not looked up on PATH, where sh and
    // bash are replaced.
    dir.write(std::string("bin/") + name, "#!/bin/dash\necho \"$0 $*\" >> " + dir.file("ran") + "\n");
    // Without the execute bit a PATH search would pass over the script and reach the real command.
    ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
  }
  // Copied into a string, because setenv may invalidate the pointer getenv returns; the copy
  // restores PATH at the end.
  const std::string old_path = ::getenv("PATH");
  ::setenv("PATH", (dir.file("bin") + ":" + old_path).c_str(), 1);
  // Lies inside the temporary directory, so a home made by the driver would show up under
  // "drives".
  const std::string home = dir.file("drives/drive1/home/alice");

  auto driver = new_default_user_manager_driver("symlink");
  ASSERT_NE(driver, nullptr);
  EXPECT_TRUE(driver->add_group("1110332409", "Managers"));
  EXPECT_TRUE(driver->add_member_to_group("alice", "Administrators"));
  EXPECT_TRUE(driver->add_user("1707760719", "alice", "Alice", home));
  EXPECT_TRUE(driver->change_password("alice", "pw"));
  EXPECT_TRUE(driver->delete_group("Managers"));
  EXPECT_TRUE(driver->delete_member_from_group("alice", "Managers"));
  EXPECT_TRUE(driver->diasble_user("alice"));
  EXPECT_TRUE(driver->enable_user("alice"));
  EXPECT_TRUE(driver->fix_user_homes("1707760719", "alice"));
  auto groups = driver->list_groups();
  ASSERT_TRUE(groups);
  EXPECT_TRUE(groups->empty());
  EXPECT_TRUE(driver->set_members_for_group({"alice", "bob"}, "Managers"));
  EXPECT_TRUE(driver->sync_users());
  EXPECT_TRUE(add_admin_sudoers_policy());
  EXPECT_TRUE(default_create_dirs().empty());
  EXPECT_TRUE(default_create_hidden_dirs().empty());
  ::setenv("PATH", old_path.c_str(), 1);

  // On failure the message shows which commands ran and with what arguments.
  EXPECT_FALSE(std::filesystem::exists(dir.file("ran"))) << test_support::read_file(dir.file("ran"));
  EXPECT_FALSE(std::filesystem::exists(dir.file("drives")));
}

}  // namespace
}  // namespace vmcontrol
