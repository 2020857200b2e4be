/*
 * Tables of inputs and expected answers pin down which paths and actions the storage policy
 * functions let through. The access-directory test asks about two drives that differ only in id
 * and disk number, because the same path can be refused on one and allowed on the other. The other
 * two tests cover file actions, first with one path and then with the list of paths a request
 * names. Inputs are plain values, so no fixture is needed.
 */
#include "storage/service/policy.h"

#include <gtest/gtest.h>

#include <string>

#include "storage/drives/drive.h"

namespace {

using storage::service::check_permission_for_access_directories;
using storage::service::check_permission_for_fs;
using storage::service::check_permission_for_fs_paths;
using storage::service::PolicyPath;

storage::Drive drive_with_disk(std::int64_t disk_num) {
  storage::Drive d;
  d.id = "drive" + std::to_string(disk_num);
  d.disk_num = disk_num;
  return d;
}

// One row holds the expected answer for both drives, so a rule that applies to the home drive
// alone shows up as false, true.
struct Case {
  std::string path;
  std::string action;
  bool home_allowed;
  bool other_allowed;
};

// On the home drive, create is refused for "/" and for paths that climb out, yet "" and "." pass.
// The hidden name counts as a whole component in any letter case and after a backslash too, so
// "a/.varnicx" passes. A later ".." does not cancel it: "a/.varnic/.." is still refused.
TEST(PolicyTest, AccessDirectoriesOnHomeAndOtherDrives) {
  const storage::Drive home = drive_with_disk(1);
  const storage::Drive other = drive_with_disk(2);
  // The explicit length 3 keeps the NUL byte in the string. Without it the path would end at "a",
  // which is allowed.
  const Case cases[] = {
      {"/", "create", false, true},
      {"//", "create", false, true},
      {"/.", "create", false, true},
      {"/a/..", "create", false, true},
      {"..", "create", false, true},
      {"\\", "create", false, true},
      {"", "create", true, true},
      {".", "create", true, true},
      {"a", "create", true, true},
      {"a/.varnicx", "create", true, true},
      {".varnic", "create", false, true},
      {"a/.varnic", "create", false, true},
      {"a/.varnic/b", "create", false, true},
      {"a\\.varnic", "create", false, true},
      {"x/../.varnic", "create", false, true},
      {"a/.varnic/..", "create", false, true},
      {"x/.VARNIC", "create", false, true},
      {std::string("a\0b", 3), "create", false, false},
      {"/", "list", true, true},
      {"/", "delete", true, true},
      {"/", "update", true, true},
      {"/", "refreshPermissions", true, true},
      {".varnic", "refreshPermissions", true, true},
      {".varnic", "fixAccessDirectories", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("path \"" + c.path + "\" action " + c.action);
    EXPECT_EQ(check_permission_for_access_directories(c.path, home, c.action), c.home_allowed);
    EXPECT_EQ(check_permission_for_access_directories(c.path, other, c.action), c.other_allowed);
  }
}

// Inside the hidden folder list_dir and upload_file pass, while the other actions tried there are
// refused.
TEST(PolicyTest, FsOnePath) {
  const struct {
    std::string path;
    std::string action;
    bool allowed;
  } cases[] = {
      {".varnic", "list_dir", true},
      {"a/.varnic/drive.db", "upload_file", true},
      {".varnic", "read", false},
      {"a/.varnic/b", "write", false},
      {"a\\.varnic", "delete_path", false},
      {"x/../.varnic", "create", false},
      {"a/.varnic/..", "rename", false},
      {"x/.VARNIC", "read", false},
      {"x/.Varnic/y", "move", false},
      {"", "upload", true},
      {"/", "read", true},
      {"a/.varnicx", "read", true},
      {"varnic", "read", true},
      {std::string("a\0b", 3), "read", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("path \"" + c.path + "\" action " + c.action);
    EXPECT_EQ(check_permission_for_fs(c.path, c.action), c.allowed);
  }
}

// One hidden path is enough to refuse the request, wherever it stands in the list. An empty list
// passes, and list_dir keeps its exemption.
TEST(PolicyTest, FsEveryPathOfARequest) {
  const struct {
    std::string what;
    std::string action;
    std::vector<PolicyPath> paths;
    bool allowed;
  } cases[] = {
      {"move into .varnic", "move", {{"d1", "docs/a.txt"}, {"d2", ".varnic"}}, false},
      {"create_dir .varnic at the root", "create_dir", {{"d1", ""}, {"d1", ".varnic"}}, false},
      {"link placed in .varnic", "create_symlink", {{"d1", "docs"}, {"d1", ".varnic/l"}}, false},
      {"upload of the drive database", "upload", {{"d1", ""}, {"d1", "docs"}, {"d1", ".varnic/drive.db"}}, false},
      {"rename to .VARNIC", "rename", {{"d1", "docs/x"}, {"d1", "docs/.VARNIC"}}, false},
      {"ordinary move", "move", {{"d1", "docs/a.txt"}, {"d2", "backup"}}, true},
      {"listing the hidden folder", "list_dir", {{"d1", ".varnic"}}, true},
      {"nothing to test", "upload", {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(check_permission_for_fs_paths(c.action, c.paths), c.allowed);
  }
}

}  // namespace
