#include "storage/drives/mount_manager.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "vmcontrol/wire/records.h"

namespace {

// Holds every mount until released, so another call can meet it while it runs.
class BlockingMounter final : public storage::Mounter {
 public:
  base::Result<> mount(const storage::Drive&, const base::Bytes& secret,
                       const std::map<std::string, std::string>&) override {
    std::unique_lock lock(mu);
    secrets.push_back(secret);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return released; });
    return {};
  }
  base::Result<> resize(const storage::Drive&) override { return {}; }
  base::Result<> unmount(const storage::Drive&) override { return {}; }

  void wait_entered() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return entered; });
  }
  void release() {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  }

  std::mutex mu;
  std::condition_variable cv;
  bool entered = false;
  bool released = false;
  std::vector<base::Bytes> secrets;
};

storage::Drive drive(std::string id, std::string format) {
  storage::Drive d;
  d.id = std::move(id);
  d.format = std::move(format);
  return d;
}

TEST(MountManager, ABusyDriveRefusesOthersWhileOtherDrivesGoThrough) {
  auto blocking = std::make_shared<BlockingMounter>();
  auto manager = storage::new_mount_manager({{"slow", blocking}}, nullptr);
  const auto a = drive("a", "slow");
  base::Result<> first;
  std::jthread runner([&] { first = manager->mount(a, vmcontrol::wire::Any(base::Bytes{1, 2}), {}); });
  blocking->wait_entered();

  auto second = manager->mount(a, {}, {});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(), "[drive-in-use]: Drive is being worked on by another request");
  EXPECT_EQ(second.error().code(), "drive-in-use");
  auto unmount = manager->unmount(a);
  ASSERT_FALSE(unmount);
  EXPECT_EQ(unmount.error().code(), "drive-in-use");
  // Another drive, with a format no mounter is registered for, is served by the default one.
  EXPECT_TRUE(manager->mount(drive("b", "ext4"), {}, {}));
  EXPECT_TRUE(manager->resize(drive("b", "ext4")));

  blocking->release();
  runner.join();
  EXPECT_TRUE(first);
  EXPECT_EQ(blocking->secrets, (std::vector<base::Bytes>{{1, 2}}));
  EXPECT_TRUE(manager->unmount(a));
  EXPECT_TRUE(manager->mount(a, {}, {}));
}

TEST(MountManager, AWrongSecretFailsAndFreesTheDrive) {
  auto manager = storage::new_mount_manager({}, nullptr);
  const auto a = drive("a", "");
  auto bad = manager->mount(a, vmcontrol::wire::Any(std::int64_t{7}), {});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text().starts_with("failed to extract secret bytes: could not extract bytes"))
      << bad.error().text();
  EXPECT_TRUE(manager->mount(a, vmcontrol::wire::Any(base::Bytes{}), {}));
}

}  // namespace
