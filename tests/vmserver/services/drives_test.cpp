// The drives service over the real store and drive manager, with a recording mounter and
// drives on temporary folders.
#include "vmserver/services/drives.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>

#include "vmcontrol/log_recorder.h"
#include "service_harness.h"

namespace {

using services_test::Any;
using services_test::AnyMap;
using services_test::Harness;
using services_test::payload;
using vmcontrol::PermAll;
using vmcontrol::PermDrives;
using vmcontrol::PermNone;
using vmcontrol::RoleManager;
using vmcontrol::RoleUser;

// Every permission bit except the drives one, so a refusal can only come from that single missing
// bit.
constexpr vmcontrol::Permission kAllButDrives{vmcontrol::value(PermAll) & ~vmcontrol::value(PermDrives)};

// Keeps just the lines that begin with "Info: ", the ones the service writes for its actions, so
// that lines of other levels don't disturb exact comparisons.
std::vector<std::string> info_lines_with_level(vmcontrol::testing::LogRecorder& log) {
  std::vector<std::string> out;
  for (auto& line : log.take()) {
    if (line.starts_with("Info: ")) out.push_back(line);
  }
  return out;
}

// The VM's owner as the program finds it: the store's first user.
vmserver::services::VMOwner owner_of(std::shared_ptr<storage::Store> store) {
  // The owner is looked up on each call, not when the handler is built. The fixture below needs
  // this, because its handler exists before its first user is added.
  return [store]() -> base::Result<std::string> {
    auto owner = store->get_vm_owner();
    if (!owner) return base::fail(owner.error());
    // A store without users gives an empty id and no error.
    return *owner ? (*owner)->id : std::string();
  };
}

class DrivesService : public ::testing::Test {
 protected:
  // The callers' default user is the VM's owner.
  DrivesService() { vm.add_user("u1", PermAll); }

  // Must stay declared before `drives`, whose initializer reads the drive manager and store from
  // it. Members are destroyed in reverse order, so the harness also goes first.
  services_test::Storage vm;
  Harness drives{"drives", vmserver::services::new_drive_handler(vm.drives, owner_of(vm.store))};

  // The id runs through the other fields: "d1" gives the name "Disk d1" and the device "sd-d1".
  // The format "rec" leads to the recording mounter, so a mount shows up in its call list.
  AnyMap attach_payload(const std::string& id, bool initialized) {
    return AnyMap{{"id", id}, {"name", "Disk " + id}, {"device", "sd-" + id}, {"format", "rec"},
                  {"initialized", initialized}};
  }
};

TEST_F(DrivesService, MethodsAndTheirDocumentation) {
  auto handler = vmserver::services::new_drive_handler(vm.drives, owner_of(vm.store));
  EXPECT_EQ(handler->methods(),
            (std::vector<std::string>{"list", "create", "attach", "detach", "resize", "status", "usage", "trim"}));
  auto docs = drives.call("documentation", {}, PermNone, RoleUser);
  ASSERT_TRUE(docs.ok()) << docs.error();
  const Any value = docs.value();
  const auto& map = value.as_map();
  // An ASSERT, because the lookups below would throw on a missing entry.
  ASSERT_EQ(map.size(), 8u);
  EXPECT_TRUE(map.at("list").as_map().at("request").is_nil());
  ASSERT_EQ(map.at("list").as_map().at("response").as_array().size(), 1u);
  // A list is documented by one element with default fields, hence the empty id.
  EXPECT_EQ(map.at("list").as_map().at("response").as_array()[0].as_map().at("id"), Any(""));
  EXPECT_EQ(map.at("create").as_map().at("request").as_map().at("initialized"), Any(false));
  EXPECT_TRUE(map.at("detach").as_map().at("response").is_nil());
  EXPECT_TRUE(map.at("resize").as_map().at("response").is_nil());
  // The key is "Mounted" with a capital letter and its value is a string, not a boolean.
  EXPECT_EQ(map.at("status").as_map().at("response"), Any(AnyMap{{"Mounted", ""}}));
  const auto& usage = map.at("usage").as_map().at("response").as_map();
  ASSERT_EQ(usage.size(), 1u);
  // The usage reply is a map keyed by drive id, so its documentation uses a placeholder as the
  // key.
  EXPECT_EQ(usage.at("<drive-id>").as_map().at("totalStorage"), Any(std::uint64_t{0}));
  EXPECT_EQ(map.at("trim").as_map().at("request"), Any(AnyMap{{"id", ""}}));
  EXPECT_TRUE(map.at("trim").as_map().at("response").is_nil());
}

TEST_F(DrivesService, EveryMethodNeedsTheDrivesPermission) {
  vm.add_drive("d1", 1);
  // trim is left out here and checked separately below, because it gives the same answer with and
  // without permissions.
  for (const std::string method : {"list", "create", "attach", "detach", "resize", "status", "usage"}) {
    SCOPED_TRACE(method);
    auto r = drives.call(method, payload({{"id", "d1"}}), kAllButDrives);
    EXPECT_EQ(r.error(), "[permission-denied]: drives:" + method + ": missing permission: {PermDrives}");
    if (method == "list") continue;  // takes no payload
    // The id is a number where a string is expected, so decoding fails. Together with the refusal
    // above this fixes the order: permission first, then payload.
    EXPECT_EQ(drives.call(method, payload({{"id", 5}}), PermDrives).error(),
              "[bad-payload]: drives:" + method + ": invalid payload")
        << "with the permission the payload is read";
  }
  // Neither a refused nor an unreadable request may get as far as the mounter.
  EXPECT_TRUE(vm.mounter->calls().empty());
  // trim has nothing behind it, whoever asks.
  for (auto perms : {PermNone, PermAll}) {
    EXPECT_EQ(drives.call("trim", {}, perms).error(), "[unhandled-request-type]: unhandled request type: drives:trim");
  }
}

TEST_F(DrivesService, ChangesNeedTheManagerRoleAndLeaveNothingBehind) {
  vm.add_drive("d1", 1);
  for (const std::string method : {"create", "attach", "detach", "resize"}) {
    SCOPED_TRACE(method);
    vmcontrol::testing::LogRecorder log;
    // Detach and resize name the existing drive, create and attach a new one. The requests are
    // otherwise valid, so the caller's role is the only thing left to refuse.
    auto r = drives.call(method, payload(attach_payload(method == "detach" || method == "resize" ? "d1" : "dn", true)),
                         PermDrives, RoleUser);
    EXPECT_EQ(r.error(), "[role-insufficient]: drives:" + method + ": insufficient role, need RoleManager");
    // Action lines are written only after the checks have passed, so a refusal leaves none.
    EXPECT_TRUE(info_lines_with_level(log).empty());
  }
  EXPECT_TRUE(vm.mounter->calls().empty());
  auto stored = vm.store->get_drives();
  ASSERT_TRUE(stored);
  // Still just d1: nothing was added by create or attach, and detach removed nothing.
  ASSERT_EQ(stored->size(), 1u);
  // The same session still reads.
  auto list = drives.call("list", {}, PermDrives, RoleUser);
  ASSERT_EQ(list.value().as_array().size(), 1u);
  // No device file was made for d1, so "false" is the right answer here and not a refusal.
  EXPECT_EQ(drives.call("status", payload({{"id", "d1"}}), PermDrives, RoleUser).value(),
            Any(AnyMap{{"Mounted", "false"}}));
  EXPECT_TRUE(drives.call("usage", payload({{"id", "d1"}}), PermDrives, RoleUser).ok());
}

// The drives are the VM owner's: another manager with every permission changes none of them,
// and no action line is written for the refusal. It still reads what the owner reads.
TEST_F(DrivesService, OnlyTheVMsOwnerChangesDrives) {
  vm.add_drive("d1", 1);
  // The owner is the store's first user. The fixture's constructor has already added u1, so u2 is
  // a second manager and not the owner.
  vm.add_user("u2", PermAll);
  const services_test::Caller other{PermAll, RoleManager, "u2"};
  // A caller without a user id must not pass as the owner either.
  const services_test::Caller nobody{PermAll, RoleManager, ""};
  for (const auto& caller : {other, nobody}) {
    for (const std::string method : {"create", "attach", "detach", "resize"}) {
      SCOPED_TRACE(method + " by '" + caller.user_id + "'");
      vmcontrol::testing::LogRecorder log;
      // Permission and role are both sufficient here, so the refusal can only come from the
      // ownership check. It shares the permission-denied code with the missing-permission refusal
      // and differs in its text.
      auto r = drives.call(method, payload(attach_payload(method == "detach" || method == "resize" ? "d1" : "dn", true)),
                           caller);
      EXPECT_EQ(r.error(), "[permission-denied]: drives:" + method + ": only the VM's owner changes its drives");
      EXPECT_TRUE(info_lines_with_level(log).empty());
    }
  }
  EXPECT_TRUE(vm.mounter->calls().empty());
  auto stored = vm.store->get_drives();
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->size(), 1u);
  // Reading depends on the permission alone, not on who owns the drives.
  EXPECT_EQ(drives.call("list", {}, other).value().as_array().size(), 1u);
  EXPECT_TRUE(drives.call("usage", payload({{"id", "d1"}}), other).ok());
  // The owner's own detach goes through.
  EXPECT_TRUE(drives.call("detach", payload({{"id", "d1"}}), PermAll).ok());
}

TEST_F(DrivesService, CreateAndAttachChooseTheInitializedFlag) {
  struct Case {
    std::string method;
    std::string id;
    bool sent;
    bool stored;
    std::string line;
  };
  // The method decides the flag, whatever the request says: create stores false although true was
  // sent, and attach stores true although false was sent. The log line has the name in lower case,
  // "Disk new" becoming "disk new", and only attach adds the id.
  const std::vector<Case> cases = {
      {"create", "new", true, false, "Info: creating drive: disk new"},
      {"attach", "old", false, true, "Info: attaching drive: disk old (id:old)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    vmcontrol::testing::LogRecorder log;
    auto r = drives.call(c.method, payload(attach_payload(c.id, c.sent)), PermDrives, RoleManager);
    ASSERT_TRUE(r.ok()) << r.error();
    storage::Drive replied;
    ASSERT_TRUE(vmcontrol::msgpack_handle().decode(r.bytes(), replied));
    EXPECT_EQ(replied.id, c.id);
    EXPECT_EQ(replied.initialized, c.stored);
    EXPECT_EQ(replied.device_name, "sd-" + c.id);
    // The store is read as well as the reply, because a corrected flag in the reply alone would
    // not prove that it was saved.
    auto stored = vm.store->get_drive_by_id(c.id);
    ASSERT_TRUE(stored) << stored.error().text();
    EXPECT_EQ(stored->initialized, c.stored);
    EXPECT_EQ(info_lines_with_level(log), std::vector<std::string>{c.line});
  }
  // The mounter lives as long as the fixture, so its list holds the mounts of both rounds in
  // order.
  EXPECT_EQ(vm.mounter->calls(), (std::vector<std::string>{"mount new", "mount old"}));
  EXPECT_EQ(drives.call("list", {}, PermDrives).value().as_array().size(), 2u);
}

TEST_F(DrivesService, ACreatedDriveHasItsMountFolderAndCanBeUsed) {
  // No mounter for its format: the program's own, which has only the folder to make.
  AnyMap p = attach_payload("plain", false);
  p["format"] = std::string("");
  auto r = drives.call("create", payload(p), PermDrives, RoleManager);
  ASSERT_TRUE(r.ok()) << r.error();
  storage::Drive replied;
  ASSERT_TRUE(vmcontrol::msgpack_handle().decode(r.bytes(), replied));
  struct stat st {};
  ASSERT_EQ(::stat(replied.mount_path.c_str(), &st), 0) << replied.mount_path;
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // The mask drops the file-type bits and leaves the permissions: the folder is open to its owner
  // only.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  using Usages = std::map<std::string, storage::DriveStats>;
  auto usage = drives.call("usage", payload({{"id", "plain"}}), PermDrives).as<Usages>();
  ASSERT_EQ(usage.size(), 1u);
  // The folder lies on a real file system, so its total size is above zero even while the drive is
  // empty.
  EXPECT_GT(usage.at("plain").total_storage, 0u);
  std::ofstream(replied.mount_path + "/note.txt") << "kept";
  EXPECT_EQ(test_support::read_file(replied.mount_path + "/note.txt"), "kept");

  // A place something else holds is no new drive's: the drive takes the next folder, and what
  // is there stays.
  test_support::write_file(vm.host.paths().drives + "/drive2", "a file where the folder would go");
  AnyMap q = attach_payload("passed", false);
  q["format"] = std::string("");
  // Slot 2 would normally mean the folder "drive2", which is why the file blocking it has that
  // name.
  q["preferredSlot"] = std::int64_t{2};
  auto passed = drives.call("create", payload(q), PermDrives, RoleManager);
  ASSERT_TRUE(passed.ok()) << passed.error();
  ASSERT_TRUE(vmcontrol::msgpack_handle().decode(passed.bytes(), replied));
  EXPECT_NE(replied.mount_path, vm.host.paths().drives + "/drive2");
  EXPECT_EQ(test_support::read_file(vm.host.paths().drives + "/drive2"), "a file where the folder would go");

  // A folder that cannot be made fails the create, and nothing is stored.
  const std::string drives_folder = vm.host.paths().drives;
  // The whole drives folder is swapped for a plain file, so making any folder below it fails with
  // "Not a directory", whichever slot is tried.
  std::filesystem::rename(drives_folder, drives_folder + "-away");
  test_support::write_file(drives_folder, "a file where the drives' folder would be");
  AnyMap b = attach_payload("blocked", false);
  b["format"] = std::string("");
  auto refused = drives.call("create", payload(b), PermDrives, RoleManager);
  // The real folder is put back before the first ASSERT, since a failed ASSERT leaves the test at
  // once and the fixture would be torn down with the folder still moved away.
  std::filesystem::remove(drives_folder);
  std::filesystem::rename(drives_folder + "-away", drives_folder);
  ASSERT_FALSE(refused.ok());
  // Only the beginning and the end of the message are compared, which leaves the number of the
  // chosen slot open.
  EXPECT_TRUE(refused.error().starts_with("cannot make the mount folder " + drives_folder + "/drive"))
      << refused.error();
  EXPECT_TRUE(refused.error().ends_with(": Not a directory")) << refused.error();
  EXPECT_FALSE(vm.store->get_drive_by_id("blocked"));
}

TEST_F(DrivesService, StatusTellsWhetherTheDeviceIsThere) {
  vm.add_drive("d1", 1);
  // An empty regular file is enough: the status depends on whether something exists under the
  // device's name in the dev folder.
  std::ofstream(vm.host.paths().dev + "/dev-d1") << "";
  vm.add_drive("d2", 2);
  // d2 is stored but has no device file, and "nope" is not stored at all. Both give "false", so an
  // unknown id is not an error for status.
  const std::vector<std::pair<std::string, std::string>> cases = {{"d1", "true"}, {"d2", "false"}, {"nope", "false"}};
  for (const auto& [id, mounted] : cases) {
    auto r = drives.call("status", payload({{"id", id}}), PermDrives);
    EXPECT_EQ(r.as<vmserver::services::DriveStatusResponse>().mounted, mounted) << id;
  }
}

TEST_F(DrivesService, UsageIsTheManagersMapAndNeverAnError) {
  vm.add_drive("d1", 1);
  vm.add_drive("d2", 2);
  auto unknown = drives.call("usage", payload({{"id", "nope"}}), PermDrives);
  ASSERT_TRUE(unknown.ok()) << unknown.error();
  // An unknown id gives msgpack's nil in a successful reply, not an error as resize and detach do.
  EXPECT_EQ(unknown.bytes(), base::Bytes{0xc0});

  using Usages = std::map<std::string, storage::DriveStats>;
  auto one = drives.call("usage", payload({{"id", "d2"}}), PermDrives).as<Usages>();
  ASSERT_EQ(one.size(), 1u);
  EXPECT_GT(one.at("d2").total_storage, 0u);
  // An empty id asks for all drives, where a given id limits the map to that one.
  auto all = drives.call("usage", payload({{"id", ""}}), PermDrives).as<Usages>();
  EXPECT_EQ(all.size(), 2u);
  EXPECT_TRUE(all.contains("d1") && all.contains("d2"));
}

TEST_F(DrivesService, ResizeAndDetachReplyTheManagersErrors) {
  vm.add_drive("d1", 1);
  vmcontrol::testing::LogRecorder log;
  // This request has an id but no name, which is why its log line below ends right after the
  // colon.
  EXPECT_EQ(drives.call("resize", payload({{"id", "nope"}}), PermDrives).vm_error().code, "drive-dne");
  auto resized = drives.call("resize", payload({{"id", "d1"}, {"name", "Drive d1"}}), PermDrives);
  ASSERT_TRUE(resized.ok()) << resized.error();
  EXPECT_EQ(resized.bytes(), base::Bytes{0xc0});

  auto failed = drives.call("detach", payload({{"id", "nope"}}), PermDrives);
  EXPECT_EQ(failed.vm_error().code, "drive-dne");
  auto detached = drives.call("detach", payload({{"id", "d1"}}), PermDrives);
  EXPECT_EQ(detached.value(), Any(AnyMap{{"Content", "Drive detached"}}));
  EXPECT_FALSE(vm.store->get_drive_by_id("d1"));
  EXPECT_EQ(vm.mounter->calls(), (std::vector<std::string>{"resize d1", "unmount d1"}));
  // Each line is written before the outcome is known, so the two failed requests appear as well.
  // Resize logs the name sent in the request, in lower case ("Drive d1" becomes "drive d1"), while
  // detach logs the id.
  EXPECT_EQ(info_lines_with_level(log), (std::vector<std::string>{"Info: resizing drive: ", "Info: resizing drive: drive d1",
                                                       "Info: detaching drive: nope", "Info: detaching drive: d1"}));
}

}  // namespace
