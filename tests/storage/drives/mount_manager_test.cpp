/*
 * Checks that the mount manager lets one request at a time work on a drive, picks the mounter by
 * the drive's format and frees the drive again after success or failure. A mounter that blocks on
 * a condition variable holds one mount open on a second thread while the test thread sends further
 * requests. The remaining cases use the default mounter on temporary folders and look at what it
 * leaves on disk.
 */
#include "storage/drives/mount_manager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "support.h"
#include "vmcontrol/wire/records.h"

namespace {

// Holds every mount until released, so another call can meet it while it runs.
class BlockingMounter final : public storage::Mounter {
 public:
  // The wait gives up the mutex while it sleeps, which is what lets wait_entered and release take
  // it. The released flag is never reset, so a mount after the release returns without blocking.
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

  // Must return before the test sends its second request; otherwise that request could claim the
  // drive first and the wrong one would be refused.
  void wait_entered() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return entered; });
  }
  void release() {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  }

  // Guards the two flags and the secrets. The test reads the secrets without it only after joining
  // the mounting thread.
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false;
  bool released = false;
  std::vector<base::Bytes> secrets;
};

// Leaves mount_path empty, so a test that reaches the default mounter sets it first.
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
  // Declared before the thread that writes it, so it outlives that thread, and read only after the
  // join.
  base::Result<> first;
  std::jthread runner([&] { first = manager->mount(a, vmcontrol::wire::Any(base::Bytes{1, 2}), {}); });
  blocking->wait_entered();

  auto second = manager->mount(a, {}, {});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(), "[drive-in-use]: Drive is being worked on by another request");
  EXPECT_EQ(second.error().code(), "drive-in-use");
  // The claim on a drive covers every kind of request tried here, not just a second mount.
  auto unmount = manager->unmount(a);
  ASSERT_FALSE(unmount);
  EXPECT_EQ(unmount.error().code(), "drive-in-use");
  // Another drive, with a format no mounter is registered for, is served by the default one.
  test_support::TempDir dir("mount-manager");
  auto b = drive("b", "ext4");
  b.mount_path = dir.file("b");
  EXPECT_TRUE(manager->mount(b, {}, {}));
  EXPECT_TRUE(manager->resize(b));

  blocking->release();
  runner.join();
  EXPECT_TRUE(first);
  // One entry only: the refused mount never reached the mounter.
  EXPECT_EQ(blocking->secrets, (std::vector<base::Bytes>{{1, 2}}));
  EXPECT_TRUE(manager->unmount(a));
  // Succeeds only if the finished mount and unmount both gave the drive back.
  EXPECT_TRUE(manager->mount(a, {}, {}));
}

TEST(MountManager, AWrongSecretFailsAndFreesTheDrive) {
  test_support::TempDir dir("mount-manager");
  auto manager = storage::new_mount_manager({}, nullptr);
  auto a = drive("a", "");
  a.mount_path = dir.file("a");
  auto bad = manager->mount(a, vmcontrol::wire::Any(std::int64_t{7}), {});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text().starts_with("failed to extract secret bytes: could not extract bytes"))
      << bad.error().text();
  // Same drive id as the failed call, so a claim left behind would show here as drive-in-use.
  // Empty bytes are a valid secret, unlike the integer.
  EXPECT_TRUE(manager->mount(a, vmcontrol::wire::Any(base::Bytes{}), {}));
}

// The program's own mounter has no device to mount: it makes the drive's folder when missing.
TEST(MountManager, TheDefaultMounterMakesTheMountFolder) {
  test_support::TempDir dir("mount-manager");
  dir.write("kept/old.txt", "old");
  dir.write("file", "not a folder");
  struct Case {
    std::string name;
    std::string error;  // empty: mounted, the folder there with mode 0700 unless it was there
  };
  // Only the last folder of the path is made: "missing/parent" fails because "missing" does not
  // exist.
  const std::vector<Case> cases = {
      {"new", ""},
      {"kept", ""},
      {"file", "cannot make the mount folder " + dir.file("file") + ": Not a directory"},
      {"missing/parent", "cannot make the mount folder " + dir.file("missing/parent") + ": No such file or directory"},
  };
  auto manager = storage::new_mount_manager({}, nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = drive(c.name, "");
    d.mount_path = dir.file(c.name);
    auto mounted = manager->mount(d, vmcontrol::wire::Any(), {});
    if (!c.error.empty()) {
      ASSERT_FALSE(mounted);
      EXPECT_EQ(mounted.error().text(), c.error);
      continue;
    }
    ASSERT_TRUE(mounted) << mounted.error().text();
    struct stat st {};
    ASSERT_EQ(::stat(d.mount_path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The mode of "kept" was set when the test wrote it, so only the new folder shows what the
    // mounter chooses.
    if (c.name == "new") {
      EXPECT_EQ(st.st_mode & 0777, 0700u);
    }
    EXPECT_TRUE(manager->unmount(d));
  }
  // Neither mounting nor unmounting may empty or replace what already stood at the path.
  EXPECT_EQ(test_support::read_file(dir.file("kept/old.txt")), "old");
  EXPECT_EQ(test_support::read_file(dir.file("file")), "not a folder");
}

}  // namespace
