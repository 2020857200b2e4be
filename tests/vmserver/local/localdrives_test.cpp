// "My Computer" and the home access directory over a real in-memory store and drive manager.
#include "vmserver/localdrives.h"

#include <unistd.h>

#include <atomic>

#include <gtest/gtest.h>

#include "host_paths.h"
#include "storage/drives/mount_manager.h"
#include "storage/store/store.h"

namespace {

constexpr const char* kRootId = "8a5edab282632443219e051e4ade2d1d5bbc671c781051bf1437897cbdfea0f1";

std::uint32_t next_number() {
  static std::atomic<std::uint32_t> counter{1};
  return static_cast<std::uint32_t>(::getpid()) * 1000 + 500 + counter++;
}

class LocalDrivesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto n = next_number();
    auto s = storage::Store::make_store_for_connect(storage::persist_memory_dsn(n), storage::temp_memory_dsn(n),
                                                     nullptr);
    ASSERT_TRUE(s) << s.error().text();
    store_ = *s;
    owner_.id = "owner";
    drives_ = storage::new_drive_manager(store_, storage::new_mount_manager({}, nullptr), store_, owner_,
                                         host_.paths());
  }

  std::vector<storage::AccessDirectory> homes() {
    auto all = store_->get_all_access_directories();
    EXPECT_TRUE(all);
    return all ? *all : std::vector<storage::AccessDirectory>{};
  }

  test_support::TempHostPaths host_;
  std::shared_ptr<storage::Store> store_;
  vmcontrol::UserInfo owner_;
  std::shared_ptr<storage::DriveManager> drives_;
};

TEST_F(LocalDrivesTest, RefreshLeavesOnlyMyComputer) {
  auto remote = std::make_shared<storage::Drive>();
  remote->id = "box-1";
  remote->disk_num = -1;
  remote->mount_path = "box-1";
  remote->device_name = "box-1";
  remote->drive_type = "box";
  ASSERT_TRUE(drives_->add_drive(remote));
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(vmserver::refresh_drive_information(*drives_));
    auto all = drives_->get_drives();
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
  ASSERT_TRUE(vmserver::refresh_drive_information(*drives_));
  auto home = [] { return base::Result<std::string>(std::string("/Users/ann")); };
  ASSERT_TRUE(vmserver::setup_home_place(*store_, owner_, home));
  ASSERT_TRUE(vmserver::setup_home_place(*store_, owner_, home));
  auto all = homes();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].id, vmserver::compute_drive_thumbprint("/Users/ann").value());
  EXPECT_EQ(all[0].name, "Home");
  EXPECT_EQ(all[0].drive_id, kRootId);
  EXPECT_EQ(all[0].path, "Users/ann");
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
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(drives_->delete_all_drives());
    if (c.drives) {
      ASSERT_TRUE(vmserver::refresh_drive_information(*drives_));
    }
    auto r = vmserver::setup_home_place(*store_, owner_, c.home);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.text);
    EXPECT_TRUE(homes().empty());
  }
}

}  // namespace
