// The drive manager over the real store (in-memory databases), the real mount manager with a
// recording mounter, and a recording file operator; drives mount under a temporary HostPaths.
#include "storage/drives/drive_manager.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "base/channel.h"
#include "host_paths.h"
#include "storage/files/recording_file_operator.h"
#include "storage/acl/acl.h"
#include "storage/accessdirs/interfaces.h"
#include "storage/drives/mount_manager.h"
#include "storage/files/registry.h"
#include "storage/store/store.h"

namespace storage {
namespace {

using namespace std::chrono_literals;

// Records "mount <id>", "unmount <id>" and "resize <id>"; can fail mounts, and can hold a
// resize until the test lets it go.
class RecordingMounter : public Mounter {
 public:
  // Returns a copy made under the lock, so a test can compare the list while other threads are
  // still recording.
  std::vector<std::string> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::atomic<bool> fail_mount{false};
  std::atomic<bool> hold_resize{false};
  base::Channel<int> resize_started{1};
  base::Channel<int> release_resize{1};

  base::Result<> mount(const Drive& d, const base::Bytes&, const std::map<std::string, std::string>&) override {
    // Recorded before the refusal, so a failed mount shows up in calls() as well.
    record("mount " + d.id);
    if (fail_mount) return base::fail("mount refused");
    return {};
  }
  base::Result<> resize(const Drive& d) override {
    record("resize " + d.id);
    // Tells the test that the resize is under way, then waits to be released. The wait ends after
    // 10 seconds at the latest and its outcome is ignored, so a test that forgets to release it
    // still finishes.
    if (hold_resize) {
      resize_started.send(1);
      release_resize.recv_for(10s);
    }
    return {};
  }
  base::Result<> unmount(const Drive& d) override {
    record("unmount " + d.id);
    return {};
  }

 private:
  void record(std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
  }
  std::mutex mu_;
  std::vector<std::string> calls_;
};

// Gives each fixture its own database number, so in-memory stores do not collide within a process
// or between test processes running side by side. Process 1234 starts at 1234 * 1000 + 700 + 1 =
// 1234701, and process 1235 starts at 1235701, so neighbouring processes stay apart for the first
// 1000 calls.
std::uint32_t next_number() {
  static std::atomic<std::uint32_t> counter{1};
  return static_cast<std::uint32_t>(::getpid()) * 1000 + 700 + counter++;
}

Drive numbered(std::int64_t n) {
  Drive d;
  d.disk_num = n;
  return d;
}

TEST(ChooseDiskNumber, LowestFreeSlotUnlessThePreferredOneIsFree) {
  struct Case {
    std::vector<std::int64_t> taken;
    std::int64_t preferred;
    std::int64_t want;
  };
  // A preference of 0 or below means none, so the lowest free number from 1 up is chosen: with 1,
  // 2 and 4 taken that is 3. A free preference wins even if it leaves a gap (7), while a taken one
  // (2) falls back to the lowest free number. Drives numbered -1 or 0 use up no slot, and 0 is not
  // handed out: {0, 1} gives 2.
  const Case cases[] = {{{}, 0, 1},         {{}, -3, 1},        {{}, 5, 5},         {{1, 2, 4}, 0, 3},
                        {{1, 2, 4}, 2, 3},  {{1, 2, 4}, 7, 7},  {{1, -1, -1}, 0, 2}, {{0, 1}, 0, 2}};
  for (const auto& c : cases) {
    std::vector<Drive> drives;
    for (auto n : c.taken) drives.push_back(numbered(n));
    EXPECT_EQ(choose_disk_number(drives, c.preferred), c.want) << "preferred " << c.preferred;
  }
}

class DriveManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto n = next_number();
    auto s = Store::make_store_for_connect(persist_memory_dsn(n), temp_memory_dsn(n), nullptr);
    ASSERT_TRUE(s) << s.error().text();
    store_ = *s;
    owner_.id = "owner-1";
    owner_.account_name = "olivia";
    // The "rec" key must match the format that params() sets, or attaches would not reach
    // mounter_.
    auto mount_manager = new_mount_manager({{"rec", mounter_}}, nullptr);
    manager_ = new_drive_manager(store_, mount_manager, store_, owner_, host_.paths());
    // Tied to params() by the drive type "recording". The lambda holds its own shared pointer and
    // hands out the same operator each time, which lets tests compare pointers and read what was
    // applied.
    files::register_file_operator("recording", [op = op_](const vmcontrol::wire::Any&)
                                                   -> base::Result<std::shared_ptr<files::FileOperator>> { return op; });
  }

  // Builds an attach request that should succeed. It is marked initialized so that no default rule
  // is applied in the background, and slot 0 leaves the choice of number to the manager.
  AttachDriveParams params(std::string id, std::string device, std::int64_t slot = 0) {
    AttachDriveParams p;
    p.id = std::move(id);
    p.device_name = std::move(device);
    p.name = "Disk " + p.id;
    p.format = "rec";
    p.drive_type = "recording";
    p.initialized = true;
    p.preferred_slot = slot;
    return p;
  }

  std::size_t stored_count() {
    // EXPECT is used because ASSERT cannot appear in a function that returns a value; a failed
    // read is reported and then counted as 0.
    auto all = store_->get_drives();
    EXPECT_TRUE(all);
    return all ? all->size() : 0;
  }

  test_support::TempHostPaths host_;
  std::shared_ptr<Store> store_;
  std::shared_ptr<RecordingMounter> mounter_ = std::make_shared<RecordingMounter>();
  std::shared_ptr<drives_test::RecordingFileOperator> op_ = std::make_shared<drives_test::RecordingFileOperator>();
  vmcontrol::UserInfo owner_;
  // Declared last and so destroyed first: its background tasks end while the store, mounter,
  // operator and temporary folders still exist.
  std::unique_ptr<DriveManager> manager_;
};

TEST_F(DriveManagerTest, ConcurrentAttachesTakeDistinctNumbersAndAreStoredOnReturn) {
  constexpr int kAttaches = 8;
  std::mutex mu;
  std::vector<std::int64_t> numbers;
  std::atomic<int> failures{0};
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kAttaches; ++i) {
      // The index is captured by value because the loop changes it while threads run. Ids and
      // device names differ per thread, from "d0" on "sdb" to "d7" on "sdi", since the store
      // refuses a repeated device name.
      threads.emplace_back([&, i] {
        auto d = manager_->attach_drive(params("d" + std::to_string(i), "sd" + std::string(1, char('b' + i))));
        if (!d) {
          ++failures;
          return;
        }
        // The row is there as soon as the call returns.
        const Drive& record = (*d)->record();
        if (!store_->get_drive_by_id(record.id)) ++failures;
        EXPECT_EQ(record.mount_path, host_.paths().drives + "/drive" + std::to_string(record.disk_num));
        std::lock_guard lock(mu);
        numbers.push_back(record.disk_num);
      });
    }
  }
  // The inner block has closed, which joined the threads, so the results can be read here without
  // the lock.
  EXPECT_EQ(failures.load(), 0);
  std::sort(numbers.begin(), numbers.end());
  // Exactly 1 to 8 means that no number was given out twice and none was skipped.
  EXPECT_EQ(numbers, (std::vector<std::int64_t>{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(stored_count(), 8u);
}

// A drive folder an earlier launch left with files in it (the store forgot its drive) is
// nobody's to take: a new drive numbers past it, preferred slot or not; an empty one is taken.
TEST_F(DriveManagerTest, ANewDriveNeverTakesAFolderThatHoldsAnything) {
  const std::string left = host_.paths().drives + "/drive2";
  std::filesystem::create_directories(left);
  test_support::write_file(left + "/secret.txt", "an earlier drive's file");
  std::filesystem::create_directories(host_.paths().drives + "/drive1");
  // Slot 0 has no preference and takes the empty drive1. Slot 2 is free in the store, but its
  // folder holds a file, so the search moves on past 1, now taken, and 2, to 3.
  for (const std::int64_t slot : {0, 2}) {
    SCOPED_TRACE(slot);
    auto d = manager_->attach_drive(params("new" + std::to_string(slot), "sd" + std::to_string(slot), slot));
    ASSERT_TRUE(d) << d.error().text();
    EXPECT_NE((*d)->record().mount_path, left);
    EXPECT_NE((*d)->record().disk_num, 2);
  }
  auto slots = store_->get_drives();
  ASSERT_TRUE(slots);
  std::set<std::int64_t> taken;
  for (const auto& d : *slots) taken.insert(d.disk_num);
  EXPECT_EQ(taken, (std::set<std::int64_t>{1, 3}));  // the empty drive1 was taken, drive2 never
  EXPECT_EQ(test_support::read_file(left + "/secret.txt"), "an earlier drive's file");
}

TEST_F(DriveManagerTest, ATakenDeviceNameIsUnmountedAndReported) {
  auto first = manager_->attach_drive(params("d1", "sdb"));
  ASSERT_TRUE(first) << first.error().text();
  auto second = manager_->attach_drive(params("d2", "sdb"));
  ASSERT_FALSE(second);
  // The store's own refusal.
  EXPECT_NE(second.error().text().find("device_name"), std::string::npos) << second.error().text();
  // Mounting comes before the store write, so when the store refuses the row the manager has to
  // undo the mount of d2. The first drive's mount is left alone.
  EXPECT_EQ(mounter_->calls(), (std::vector<std::string>{"mount d1", "mount d2", "unmount d2"}));
  EXPECT_EQ(stored_count(), 1u);
  auto cached = manager_->get_drive_by_id("d2");
  ASSERT_FALSE(cached);
  EXPECT_TRUE(base::has_code(cached.error(), "drive-dne"));
}

TEST_F(DriveManagerTest, HomeDriveListenersRunFirstAndFailuresDoNotStopOthers) {
  base::Channel<std::string> order{16};
  auto listener = [&](std::string name, bool fails) {
    // The name and flag are copied because they are parameters that are gone once the outer lambda
    // returns. The channel is held by reference and has to outlive the listeners.
    return [&order, name, fails](const std::shared_ptr<SharedDrive>& d) -> base::Result<> {
      order.try_send(name + " " + d->record().id);
      if (fails) return base::fail("listener refused");
      return {};
    };
  };
  manager_->add_listener_on_drive_attached(listener("drive-a", true));
  manager_->add_listener_on_drive_attached(listener("drive-b", false));
  manager_->add_listener_on_home_drive_attached(listener("home-a", true));
  manager_->add_listener_on_home_drive_attached(listener("home-b", false));

  // This drive takes number 1 and sets off both kinds of listener, home ones first. The next drive
  // sets off only the general ones.
  auto home = manager_->attach_drive(params("home", "sdb", 1));
  ASSERT_TRUE(home);
  EXPECT_EQ((*home)->record().disk_num, 1);
  for (const char* want : {"home-a home", "home-b home", "drive-a home", "drive-b home"}) {
    EXPECT_EQ(order.recv_for(10s), want);
  }
  ASSERT_TRUE(manager_->attach_drive(params("other", "sdc")));
  for (const char* want : {"drive-a other", "drive-b other"}) EXPECT_EQ(order.recv_for(10s), want);
  // Destroying the manager ends its background work, so the empty channel below proves that no
  // extra listener call came late, and no listener can touch the channel after it goes out of
  // scope.
  manager_.reset();
  EXPECT_FALSE(order.try_recv());
}

TEST_F(DriveManagerTest, AnUninitialisedDriveGetsTheOwnersDefaultRule) {
  AttachDriveParams p = params("d1", "sdb");
  p.initialized = false;
  p.read_only = true;
  auto d = manager_->attach_drive(p);
  ASSERT_TRUE(d) << d.error().text();
  // The rule is applied in the background after the attach returns, hence the wait.
  auto call = op_->applied.recv_for(10s);
  ASSERT_TRUE(call);
  EXPECT_EQ(call->path, (*d)->record().mount_path);
  EXPECT_TRUE(call->readonly);
  EXPECT_EQ(call->acl, default_acl("owner-1", "olivia"));
  EXPECT_TRUE(call->recursive);

  ASSERT_TRUE(manager_->attach_drive(params("d2", "sdc")));
  manager_.reset();  // every background task has ended
  // The second drive was attached as initialized, so nothing more may have been applied.
  EXPECT_FALSE(op_->applied.try_recv());
}

TEST_F(DriveManagerTest, AFailedOrBusyMountLeavesNothingBehind) {
  mounter_->fail_mount = true;
  auto r = manager_->attach_drive(params("d1", "sdb"));
  ASSERT_FALSE(r);
  // The mounter's own error text reaches the caller unchanged.
  EXPECT_EQ(r.error().text(), "mount refused");
  EXPECT_EQ(stored_count(), 0u);
  EXPECT_TRUE(base::has_code(manager_->get_drive_by_id("d1").error(), "drive-dne"));
  mounter_->fail_mount = false;

  Drive busy_record;
  busy_record.id = "busy";
  busy_record.format = "rec";
  busy_record.mount_path = host_.paths().drives + "/busy";
  busy_record.device_name = "sdz";
  auto added = std::make_shared<SharedDrive>(std::move(busy_record));
  ASSERT_TRUE(manager_->add_drive(added));
  mounter_->hold_resize = true;
  // Runs on another thread because the mounter holds the resize open, which keeps the drive busy
  // while this thread tries to attach the same id.
  std::jthread resizing([&] { EXPECT_TRUE(manager_->resize_drive(params("busy", ""))); });
  // Without this wait the attach could run before the resize has begun and would not find the
  // drive in use.
  ASSERT_TRUE(mounter_->resize_started.recv_for(10s));
  auto busy = manager_->attach_drive(params("busy", "sdy"));
  // Released and joined before the checks, so a failing assertion does not leave the test waiting
  // for the mounter's timeout.
  mounter_->release_resize.send(1);
  resizing.join();
  ASSERT_FALSE(busy);
  EXPECT_TRUE(base::has_code(busy.error(), "drive-in-use")) << busy.error().text();
  EXPECT_EQ(stored_count(), 1u);
  auto cached = manager_->get_drive_by_id("busy");
  ASSERT_TRUE(cached);
  // The refused attach must not have replaced the cached object with a new one.
  EXPECT_EQ(cached->get(), added.get());
}

TEST_F(DriveManagerTest, AddDetachAndLookUps) {
  Drive acct;
  acct.id = "acct";
  acct.disk_num = -1;
  acct.mount_path = "acct";
  acct.device_name = "acct";
  acct.metadata = vmcontrol::wire::Any(std::string("the account"));
  auto d = std::make_shared<SharedDrive>(acct);
  ASSERT_TRUE(manager_->add_drive(d));
  Drive again = acct;
  again.mount_path = "other";
  again.device_name = "other";
  // The id alone makes it a duplicate, as the mount path and device name both differ. The first
  // object stays in place.
  ASSERT_FALSE(manager_->add_drive(std::make_shared<SharedDrive>(std::move(again))));
  EXPECT_EQ(manager_->get_drive_by_id("acct")->get(), d.get());

  auto unknown = manager_->detach_drive(DetachDriveParams{"ghost"});
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(base::has_code(unknown.error(), "drive-dne"));
  EXPECT_TRUE(mounter_->calls().empty());
  EXPECT_FALSE(manager_->drive_attached(DetachDriveParams{"ghost"}));

  Drive stored_only;
  stored_only.id = "s1";
  stored_only.mount_path = host_.dir().str();
  stored_only.device_name = "sdq";
  stored_only.format = "rec";
  // Written straight to the store, so the manager has not seen this drive. The first lookup has to
  // build the shared object from the row, and the second must return that same object.
  ASSERT_TRUE(store_->put_drive(stored_only));
  auto first = manager_->get_drive_by_id("s1");
  ASSERT_TRUE(first);
  auto second = manager_->get_drive_by_id("s1");
  ASSERT_TRUE(second);
  EXPECT_EQ(first->get(), second->get());
  EXPECT_FALSE(manager_->drive_attached(DetachDriveParams{"s1"}));
  // Attachment is judged by the device's entry in the host's dev folder: the stored row alone was
  // not enough, and creating the file turns the answer.
  test_support::write_file(std::filesystem::path(host_.paths().dev) / "sdq", "");
  EXPECT_TRUE(manager_->drive_attached(DetachDriveParams{"s1"}));

  EXPECT_FALSE(manager_->get_drive_usages(DetachDriveParams{"ghost"}));
  auto one = manager_->get_drive_usages(DetachDriveParams{"s1"});
  ASSERT_TRUE(one);
  EXPECT_EQ(one->size(), 1u);
  EXPECT_GT(one->at("s1").total_storage, 0u);
  // An empty id asks for all drives. One that cannot be measured is left out and does not fail the
  // call, whereas an unknown id given by name does fail.
  auto all = manager_->get_drive_usages(DetachDriveParams{""});
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 1u);  // "acct" has no mount path that can be read
  EXPECT_TRUE(all->contains("s1"));

  ASSERT_TRUE(manager_->detach_drive(DetachDriveParams{"s1"}));
  EXPECT_EQ(mounter_->calls(), std::vector<std::string>{"unmount s1"});
  // Lookups fall back to the store, so this error shows that the row is gone as well as the cached
  // object.
  EXPECT_TRUE(base::has_code(manager_->get_drive_by_id("s1").error(), "drive-dne"));

  ASSERT_TRUE(manager_->delete_drive("acct"));
  EXPECT_TRUE(base::has_code(manager_->get_drive_by_id("acct").error(), "drive-dne"));
  // The list is unchanged: delete_drive forgets the drive without unmounting it, unlike
  // detach_drive.
  EXPECT_EQ(mounter_->calls(), std::vector<std::string>{"unmount s1"});
}

TEST_F(DriveManagerTest, DeleteAllDrivesForgetsEverythingWhileOthersRead) {
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(manager_->attach_drive(params("d" + std::to_string(i), "sd" + std::to_string(i))));
  {
    std::atomic<bool> stop{false};
    // Looks up one drive again and again during the deletion. A lookup can load a stored row into
    // the cache, so the check after the block also shows that a racing reader did not bring d1
    // back.
    std::jthread reader([&] {
      while (!stop) (void)manager_->get_drive_by_id("d1");
    });
    ASSERT_TRUE(manager_->delete_all_drives());
    stop = true;
  }
  EXPECT_EQ(stored_count(), 0u);
  EXPECT_TRUE(base::has_code(manager_->get_drive_by_id("d1").error(), "drive-dne"));
  auto primary = manager_->get_primary_drive();
  // Having no primary drive is not an error: the call succeeds and holds an empty value.
  ASSERT_TRUE(primary);
  EXPECT_FALSE(*primary);
}

TEST_F(DriveManagerTest, FileOperatorAndAccessDirectoryView) {
  ASSERT_TRUE(manager_->attach_drive(params("d1", "sdb", 1)));
  auto op = manager_->get_file_operator_for_drive("d1");
  ASSERT_TRUE(op);
  EXPECT_EQ(op->get(), op_.get());
  EXPECT_TRUE(base::has_code(manager_->get_file_operator_for_drive("ghost").error(), "drive-dne"));
  auto primary = manager_->get_primary_drive();
  // Checks both layers, first that the call succeeded and then that it found a drive.
  ASSERT_TRUE(primary && *primary);
  EXPECT_EQ((*primary)->id, "d1");

  // The view needs shared ownership of the manager. The move leaves manager_ empty, so the rest of
  // the test must go through shared.
  std::shared_ptr<DriveManager> shared = std::move(manager_);
  auto view = access_directory_drives(shared);
  auto d = view->get_drive_by_id("d1");
  ASSERT_TRUE(d);
  EXPECT_EQ((*d)->record().disk_num, 1);
  // The manager's own object, so that both reach one operator.
  EXPECT_EQ(d->get(), shared->get_drive_by_id("d1")->get());
  EXPECT_EQ(view->get_drives()->size(), 1u);
  EXPECT_FALSE(view->get_drive_by_id("ghost"));
}

}  // namespace
}  // namespace storage
