// "My Computer" and the home access directory over a real in-memory store and drive manager.
#include "vmserver/localdrives.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support.h"
#include "vm_store.h"

namespace {

constexpr const char* kRootId = "8a5edab282632443219e051e4ade2d1d5bbc671c781051bf1437897cbdfea0f1";

class LocalDrivesTest : public ::testing::Test {
 protected:
  std::vector<storage::AccessDirectory> homes() {
    auto all = vm_.store->get_all_access_directories();
    EXPECT_TRUE(all);
    return all ? *all : std::vector<storage::AccessDirectory>{};
  }

  static vmcontrol::UserInfo owner() {
    vmcontrol::UserInfo o;
    o.id = "owner";
    return o;
  }

  vmserver_test::VmStore vm_{owner()};
  // The running user's home: a real folder, as a rule is made only on one.
  test_support::TempDir home_dir_{"localdrives-home"};
  const std::string ann_ = [this] {
    std::filesystem::create_directories(home_dir_.file("Users/ann"));
    return std::filesystem::canonical(home_dir_.file("Users/ann")).string();
  }();
  vmserver::HomeLookup home_ = [this] { return base::Result<std::string>(ann_); };
};

TEST_F(LocalDrivesTest, RefreshLeavesOnlyMyComputer) {
  storage::Drive remote;
  remote.id = "box-1";
  remote.disk_num = -1;
  remote.mount_path = "box-1";
  remote.device_name = "box-1";
  remote.drive_type = "box";
  ASSERT_TRUE(vm_.drives->add_drive(std::make_shared<storage::SharedDrive>(std::move(remote))));
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(vmserver::refresh_drive_information(*vm_.drives));
    auto all = vm_.drives->get_drives();
    ASSERT_TRUE(all);
    ASSERT_EQ(all->size(), 1u);
    const auto& d = (*all)[0];
    EXPECT_EQ(d.id, kRootId);
    EXPECT_EQ(d.disk_num, 1);
    EXPECT_EQ(d.mount_path, "/");
    EXPECT_EQ(d.device_name, "sda");
    EXPECT_EQ(d.name, "My Computer");
    EXPECT_EQ(d.drive_type, "native");
    EXPECT_FALSE(d.read_only);
    EXPECT_FALSE(d.initialized);
    EXPECT_TRUE(d.format.empty());
  }
  EXPECT_EQ(vmserver::compute_drive_thumbprint("/").value(), kRootId);
}

TEST_F(LocalDrivesTest, HomePlaceIsMadeOnceOnTheDriveThatHoldsIt) {
  ASSERT_TRUE(vmserver::refresh_drive_information(*vm_.drives));
  ASSERT_TRUE(vmserver::setup_home_place(*vm_.store, vm_.owner, home_));
  ASSERT_TRUE(vmserver::setup_home_place(*vm_.store, vm_.owner, home_));
  auto all = homes();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].id, vmserver::compute_drive_thumbprint(ann_).value());
  EXPECT_EQ(all[0].name, "Home");
  EXPECT_EQ(all[0].drive_id, kRootId);
  EXPECT_EQ(all[0].path, ann_.substr(1));
  EXPECT_FALSE(all[0].user_home);
  EXPECT_TRUE(all[0].acl.owner.object_id.empty());
  EXPECT_TRUE(all[0].acl.users.empty());
  EXPECT_TRUE(all[0].acl.groups.empty());
  EXPECT_EQ(all[0].acl.other_perms, 0u);
}

TEST_F(LocalDrivesTest, HomePlaceFailures) {
  struct Case {
    bool drives;
    vmserver::HomeLookup home;
    std::string text;
  };
  const std::vector<Case> cases = {
      {false, [] { return base::Result<std::string>(std::string("/Users/ann")); },
       "unable to determine which drive user home directory (/Users/ann) is on"},
      {true, [] { return base::Result<std::string>(base::fail("no such user")); },
       "failed to lookup current user information: no such user"},
      {true, [] { return base::Result<std::string>(std::string()); }, "current user has no known home directory"},
      // A rule is made only on a folder that is there.
      {true, [this] { return base::Result<std::string>(ann_ + "/gone"); },
       "failed to initialize place for user's home: " + ann_ + "/gone: No such file or directory"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(vm_.drives->delete_all_drives());
    if (c.drives) {
      ASSERT_TRUE(vmserver::refresh_drive_information(*vm_.drives));
    }
    auto r = vmserver::setup_home_place(*vm_.store, vm_.owner, c.home);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.text);
    EXPECT_TRUE(homes().empty());
  }
}

// Without a window the drives come with the first refresh, and the "Home" rule with them: the
// refresh makes it when it is missing and leaves one that is there.
TEST_F(LocalDrivesTest, TheRefreshThatBringsTheHomeDriveMakesAMissingHome) {
  ASSERT_TRUE(vmserver::refresh_drive_information(*vm_.drives, vm_.store.get(), home_));
  auto all = homes();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].name, "Home");
  EXPECT_EQ(all[0].drive_id, kRootId);
  EXPECT_EQ(all[0].path, ann_.substr(1));
  ASSERT_TRUE(vm_.store->update_access_directory_name(all[0].id, "Renamed"));
  ASSERT_TRUE(vmserver::refresh_drive_information(*vm_.drives, vm_.store.get(), home_));
  all = homes();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].name, "Renamed");
}

// A home under a link is kept as the real path it names, the form the file service looks rules
// up by; a rule stored before is left as it is by the next refresh, whatever its path now leads
// to: nothing of a stored path is looked up again.
TEST_F(LocalDrivesTest, AHomeUnderALinkIsKeptAsItsRealPath) {
  test_support::TempDir dir{"localdrives-home"};
  std::filesystem::create_directories(dir.file("real/ann"));
  std::filesystem::create_directory_symlink(dir.file("real"), dir.file("link"));
  const std::string real_rel = std::filesystem::canonical(dir.file("real/ann")).string().substr(1);
  auto home = [&] { return base::Result<std::string>(dir.file("link/ann")); };
  ASSERT_TRUE(vmserver::refresh_drive_information(*vm_.drives, vm_.store.get(), home));
  auto all = homes();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].path, real_rel);

  storage::AccessDirectory old;
  old.id = "through-link";
  old.name = "Old";
  old.drive_id = kRootId;
  old.path = dir.file("link").substr(1);
  ASSERT_TRUE(vm_.store->create_access_directory(old));
  ASSERT_TRUE(vmserver::refresh_drive_information(*vm_.drives, vm_.store.get(), home));
  auto mapped = vm_.store->get_access_directory_by_id("through-link");
  ASSERT_TRUE(mapped);
  EXPECT_EQ(mapped->path, old.path);
}

}  // namespace
