// The accessDirectories service over the real access-directory manager, store and drive
// manager, with drives on temporary folders (disk 1 is the home drive).
#include "vmserver/services/access_directories.h"

#include <gtest/gtest.h>

#include <chrono>

#include "storage/files/recording_file_operator.h"
#include "vmcontrol/log_recorder.h"
#include "service_harness.h"

namespace {

using services_test::Any;
using services_test::AnyArray;
using services_test::AnyMap;
using services_test::Harness;
using services_test::info_lines;
using services_test::payload;
using vmcontrol::PermAccessDirectories;
using vmcontrol::PermAll;
using vmcontrol::PermNone;
using vmcontrol::RoleManager;
using vmcontrol::RoleUser;

// Clears a single permission from the full set, so a refusal can be due only to that one.
constexpr vmcontrol::Permission kAllButAccessDirectories{vmcontrol::value(PermAll) &
                                                         ~vmcontrol::value(PermAccessDirectories)};

// Applies rules only when the test lets it: each application says it has started, then waits.
class BlockingOperator : public drives_test::RecordingFileOperator {
 public:
  // The two channels form a handshake: a path arrives on started when an application begins, and a
  // value sent on release lets it finish.
  base::Channel<std::string> started{64};
  base::Channel<int> release{64};

  base::Result<> apply_permission(const std::string& path, bool, const storage::ACL&, bool) override {
    started.send(path);
    // The wait is bounded, so an application that is never released ends after the limit instead
    // of blocking the manager's shutdown. Released or timed out, it reports success.
    release.recv_for(vmcontrol::testing::kWaitLimit);
    return {};
  }
};

AnyMap owner_rule() { return AnyMap{{"owner", AnyMap{{"objectID", "owner-1"}, {"perms", 8}}}}; }

// Builds the service on a real manager and store. Member initializers run before the constructor
// body, so drives and users are added once the handler already exists, and vm must stay declared
// first because manager and ads are built from it.
class AccessDirectoriesService : public ::testing::Test {
 protected:
  AccessDirectoriesService() {
    vm.add_drive("d1", 1);
    vm.add_drive("d2", 2);
    // The VM's owner is the store's first user: the callers' default.
    vm.add_user("u1", PermAll);
    vm.add_user("owner-1", PermAll);
  }

  // Lets the manager go, which joins the work it left running in the background.
  void join_background() {
    // The handler was built with the manager, so it goes first; a shared object is destroyed only
    // when its last owner lets go. Afterwards neither ads nor manager can be used, but vm.store
    // can still be read.
    ads = Harness{"accessDirectories", nullptr};
    manager.reset();
  }

  // Counts rules directly in the store, past the service and its permission checks. A failed read
  // marks the test as failed and counts as 0.
  std::size_t stored() {
    auto all = vm.store->get_all_access_directories();
    EXPECT_TRUE(all);
    return all ? all->size() : 0;
  }

  services_test::Storage vm;
  std::shared_ptr<storage::accessmanager::AccessDirectoriesManager> manager =
      storage::accessmanager::new_access_directories_manager(vm.store, storage::access_directory_drives(vm.drives),
                                                          vm.store, vm.host.paths());
  Harness ads{"accessDirectories", vmserver::services::new_access_directories_handler(manager, vm.drives, vm.store)};
};

TEST_F(AccessDirectoriesService, MethodsAndTheirDocumentation) {
  auto handler = vmserver::services::new_access_directories_handler(manager, vm.drives, vm.store);
  EXPECT_EQ(handler->methods(), (std::vector<std::string>{"list", "create", "update", "delete", "refreshPermissions",
                                                          "fixAccessDirectories"}));
  // Documentation is answered without any permission and for the lowest role used here.
  auto docs = ads.call("documentation", {}, PermNone, RoleUser);
  ASSERT_TRUE(docs.ok()) << docs.error();
  const Any value = docs.value();
  const auto& map = value.as_map();
  // One entry for each of the six methods listed above; documentation does not describe itself.
  ASSERT_EQ(map.size(), 6u);
  EXPECT_EQ(map.at("list").as_map().at("request"), Any(AnyMap{{"userID", ""}}));
  ASSERT_EQ(map.at("list").as_map().at("response").as_array().size(), 1u);
  // The sample element leaves userPerms out, though a real list reply carries the user's
  // permissions.
  EXPECT_FALSE(map.at("list").as_map().at("response").as_array()[0].as_map().contains("userPerms"));
  EXPECT_EQ(map.at("create").as_map().at("response").as_map().at("driveID"), Any(""));
  EXPECT_TRUE(map.at("update").as_map().at("request").as_map().at("acl").is_nil());
  EXPECT_TRUE(map.at("delete").as_map().at("response").is_nil());
  EXPECT_EQ(map.at("refreshPermissions").as_map().at("request"), Any(AnyMap{{"driveID", ""}, {"path", ""}}));
  EXPECT_EQ(map.at("fixAccessDirectories").as_map().at("request"), Any());
  EXPECT_EQ(map.at("fixAccessDirectories").as_map().at("response"), Any());
}

TEST_F(AccessDirectoriesService, AnUnknownDriveIsRefusedBeforeAnythingElse) {
  for (const std::string method : {"list", "create", "update", "delete", "refreshPermissions", "fixAccessDirectories",
                                   "documentation", "nope"}) {
    SCOPED_TRACE(method);
    // The caller has no permission and the names include an unknown method, so other checks would
    // refuse as well. Getting the drive error each time shows that the drive is looked up first.
    auto r = ads.call(method, payload({{"driveID", "gone"}, {"path", "x"}}), PermNone, RoleUser);
    EXPECT_EQ(r.error(), "[drive-dne]: specified drive does not exist");
  }
  // With no drive named the lookup is skipped, and the unknown method gets its own error.
  EXPECT_EQ(ads.call("nope", {}, PermAll).error(),
            "[unhandled-request-type]: unhandled request type: accessDirectories:nope");
}

TEST_F(AccessDirectoriesService, TheHomeDrivesRootAndHiddenFolderAreRestricted) {
  struct Case {
    std::string method;
    std::string drive;
    std::string path;
    bool refused;
  };
  // On d1, .varnic is matched as a whole path component with either slash: "a\.varnic\b" is
  // refused, "a/.varnicx" is not. The other drive has no such limit. The root is open to list,
  // update, delete and refreshPermissions, while even an unknown method is refused there.
  const std::vector<Case> cases = {
      {"create", "d1", "/", true},
      {"create", "d1", ".varnic", true},
      {"create", "d1", "a/.varnic/b", true},
      {"create", "d1", "a\\.varnic\\b", true},
      {"create", "d1", "a/.varnic", true},
      {"create", "d1", "a\\.varnic", true},
      {"create", "d1", ".varnic/b", true},
      {"create", "d1", "a/.varnicx", false},
      {"create", "d1", ".varnicx", false},
      {"create", "d2", "/", false},
      {"create", "d2", "x/.varnic", false},
      {"list", "d1", "/", false},
      {"update", "d1", "/", false},
      {"delete", "d1", "/", false},
      {"refreshPermissions", "d1", "/", false},
      {"fixAccessDirectories", "d1", "/", true},
      {"documentation", "d1", "/", true},
      {"nope", "d1", "/", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.drive + " " + c.path);
    // Calling without permissions makes a request that passes the restriction stop at the next
    // check. The error then tells which check answered, and no rule is created either way.
    auto r = ads.call(c.method, payload({{"driveID", c.drive}, {"path", c.path}}), PermNone);
    if (c.refused) {
      EXPECT_EQ(r.error(), "[restricted-action]: action is restricted: accessDirectories:" + c.method);
    } else {
      EXPECT_EQ(r.error(), "[permission-denied]: accessDirectories:" + c.method +
                               ": missing permission: {PermAccessDirectories}");
    }
  }
  EXPECT_EQ(stored(), 0u);
}

TEST_F(AccessDirectoriesService, EveryMethodNeedsThePermission) {
  for (const std::string method : {"list", "create", "update", "delete", "refreshPermissions", "fixAccessDirectories"}) {
    SCOPED_TRACE(method);
    EXPECT_EQ(ads.call(method, {}, kAllButAccessDirectories).error(),
              "[permission-denied]: accessDirectories:" + method + ": missing permission: {PermAccessDirectories}");
  }
  // The permission is held here, so the call gets as far as decoding, where a string in place of
  // the rule map is rejected.
  EXPECT_EQ(ads.call("create", payload({{"driveID", "d2"}, {"acl", "no rule"}}), PermAll).error(),
            "[bad-payload]: accessDirectories:create: invalid payload");
}

TEST_F(AccessDirectoriesService, ChangesNeedTheManagerRole) {
  std::filesystem::create_directories(vm.host.dir().file("mounts/d2/shared"));  // a rule is made on a folder
  // Made with the one permission and the manager role, which shows that nothing more is needed for
  // this user.
  auto made = ads.call("create", payload({{"driveID", "d2"}, {"path", "shared"}, {"name", "Shared"}, {"acl", owner_rule()}}),
                       PermAccessDirectories, RoleManager);
  const auto dir = made.as<storage::AccessDirectory>();
  ASSERT_FALSE(dir.id.empty());
  for (const std::string method : {"create", "update", "delete", "refreshPermissions", "fixAccessDirectories"}) {
    SCOPED_TRACE(method);
    vmcontrol::testing::LogRecorder log;
    // One payload serves all five methods: drive and path for create and refresh, id and name for
    // update and delete. Only the role differs from the successful call above.
    auto r = ads.call(method, payload({{"driveID", "d2"}, {"path", "other"}, {"id", dir.id}, {"name", "Renamed"}}),
                      PermAccessDirectories, RoleUser);
    EXPECT_EQ(r.error(), "[role-insufficient]: accessDirectories:" + method + ": insufficient role, need RoleManager");
    // The refusal must come before the action is logged, so the log never claims a change that was
    // not attempted.
    EXPECT_TRUE(info_lines(log).empty());
  }
  auto again = vm.store->get_access_directory_by_id(dir.id);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->name, "Shared");
  EXPECT_EQ(stored(), 1u);
  // The same session lists.
  auto listed = ads.call("list", payload({{"userID", ""}}), PermAccessDirectories, RoleUser);
  EXPECT_EQ(listed.value().as_array().size(), 1u);
}

TEST_F(AccessDirectoriesService, CreateUpdateListAndDelete) {
  vmcontrol::testing::LogRecorder log;
  auto made = ads.call("create", payload({{"driveID", "d2"}, {"path", "/"}, {"name", "All"}, {"acl", owner_rule()}}),
                       PermAll);
  const auto dir = made.as<storage::AccessDirectory>();
  EXPECT_EQ(dir.drive_id, "d2");
  EXPECT_EQ(dir.name, "All");
  // Naming no drive skips the pre-check; the manager then finds none.
  EXPECT_EQ(ads.call("create", payload({{"path", "/"}, {"name", "None"}, {"acl", owner_rule()}}), PermAll).error(),
            "[drive-dne]: specified drive does not exist");

  // Update finds the rule by its id alone; no drive is named, so no drive check applies.
  auto updated = ads.call("update", payload({{"id", dir.id}, {"name", "Everything"}}), PermAll);
  EXPECT_EQ(updated.as<storage::AccessDirectory>().name, "Everything");

  // A list naming no drive needs none.
  auto listed = ads.call("list", payload({{"userID", "owner-1"}}), PermAll).as<std::vector<storage::UserAccessDirectory>>();
  // The rule gives owner-1 the value 8, which comes back as user_perms. A user whom no rule names
  // gets an empty list rather than an error.
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].user_perms, 8u);
  EXPECT_TRUE(ads.call("list", payload({{"userID", "u"}}), PermAll).value().as_array().empty());

  EXPECT_EQ(ads.call("delete", payload({{"id", dir.id}}), PermAll).bytes(), base::Bytes{0xc0});
  // Deleting an unknown id fails, yet its line is expected in the log below: the action is logged
  // before its outcome is known.
  EXPECT_FALSE(ads.call("delete", payload({{"id", "nope"}}), PermAll).ok());
  EXPECT_TRUE(ads.call("fixAccessDirectories", {}, PermAll).ok());
  // Work may still be running in the background, so it is joined before the store and the log are
  // examined.
  join_background();
  EXPECT_EQ(stored(), 0u);
  const auto lines = info_lines(log);
  // The lines are searched for one by one, so their order and any further lines do not matter. The
  // name sent as "All" is expected in lower case.
  for (const std::string& line : std::vector<std::string>{"creating access directory all", "updating access directory " + dir.id,
                                 "deleting access directory " + dir.id, "deleting access directory nope",
                                 "fixing access directories"}) {
    EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line;
  }
}

// A second user of the VM, a manager as every user set up is, over the owner's rules.
TEST_F(AccessDirectoriesService, ASecondUserTakesNoRuleOfTheOwner) {
  // What the desktop program gives every user it sets up (not PermFilesAsOwner, which acts as
  // the owner of every file and so may rule where no rule governs).
  const vmcontrol::Permission set_up{0x11E};
  vm.add_user("second", set_up);
  const services_test::Caller second{set_up, RoleManager, "second"};
  const auto mount = vm.drives->get_drive_by_id("d1");
  ASSERT_TRUE(mount);
  // The folder really exists, so the refusal of a rule on it cannot be put down to a missing
  // folder.
  std::filesystem::create_directories((*mount)->record().get_full_path("home/u1/.ssh"));
  storage::AccessDirectory home;
  home.id = "home-rule";
  home.name = "Home";
  home.drive_id = "d1";
  home.path = "home/u1";
  // Written straight to the store, so the rule exists without passing the service's checks. Its
  // access list stays empty, which is compared again at the end.
  ASSERT_TRUE(vm.store->create_access_directory(home));
  const AnyMap own_rule{{"owner", AnyMap{{"objectID", "second"}, {"perms", 8}}}, {"otherPerms", 7}};

  struct Case {
    std::string method;
    AnyMap payload;
  };
  // Covers new rules beneath the owner's rule and on a drive where no rule governs, then changing,
  // renaming and deleting the owner's rule, and the repair of all rules. Granting the rights to
  // owner-1 instead of the caller, as for docs, does not help either.
  const std::vector<Case> cases = {
      {"create", {{"driveID", "d1"}, {"path", "home/u1/.ssh"}, {"name", "keys"}, {"acl", own_rule}}},
      {"create", {{"driveID", "d1"}, {"path", "home/u1/docs"}, {"name", "docs"}, {"acl", owner_rule()}}},
      {"create", {{"driveID", "d2"}, {"path", "/"}, {"name", "all"}, {"acl", own_rule}}},
      {"update", {{"id", "home-rule"}, {"acl", own_rule}}},
      {"update", {{"id", "home-rule"}, {"name", "Mine"}}},
      {"delete", {{"id", "home-rule"}}},
      {"fixAccessDirectories", {}},
  };
  for (const auto& c : cases) {
    // The index comes from the element's address, which works only because the loop takes c by
    // reference.
    SCOPED_TRACE(c.method + " #" + std::to_string(&c - &cases[0]));
    auto r = ads.call(c.method, payload(c.payload), second);
    EXPECT_EQ(r.vm_error().code, "permission-denied") << r.error();
  }
  // Counting and then reading the rule back shows that the refusals left no partial change behind.
  EXPECT_EQ(stored(), 1u);
  auto kept = vm.store->get_access_directory_by_id("home-rule");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->name, "Home");
  EXPECT_EQ(kept->acl, storage::ACL{});

  // It lists its own only, whichever user it names; the owner lists what it asks for.
  for (const std::string asked : {"", "u1", "second"}) {
    SCOPED_TRACE(asked);
    EXPECT_TRUE(ads.call("list", payload({{"userID", asked}}), second).value().as_array().empty());
  }
  // The same empty userID that gave the second user nothing returns the rule to the default
  // caller, so the rule is there and was being withheld.
  EXPECT_EQ(ads.call("list", payload({{"userID", ""}}), PermAll).value().as_array().size(), 1u);
}

TEST_F(AccessDirectoriesService, ARefreshOfOneDriveRepliesOnceItIsDoneOfAllAtOnce) {
  auto op = std::make_shared<BlockingOperator>();
  auto drive = vm.add_drive("blk", 3);
  // The blocking operator is in place before any rule exists, and the rule goes straight into the
  // store. The first application it reports therefore comes from the refresh below.
  drive->set_file_operator(op);
  storage::AccessDirectory dir;
  dir.id = "ad-1";
  dir.name = "Blocked";
  dir.drive_id = "blk";
  dir.path = "x";
  ASSERT_TRUE(vm.store->create_access_directory(dir));

  vmcontrol::testing::LogRecorder log;
  // Requests are sent over a connection, because the test has to look at the replies while a
  // request is still unfinished.
  auto conn = ads.connection({});
  // With the drive: no reply while the rule is being applied.
  conn->receive(vmcontrol::Request{1, {"accessDirectories", "refreshPermissions"},
                                   payload({{"driveID", "blk"}, {"path", ""}}), {}});
  // Waiting for the start first makes the next check meaningful: the work is known to be under way
  // and held, so a reply now would be too early.
  ASSERT_TRUE(op->started.recv_for(vmcontrol::testing::kWaitLimit));
  EXPECT_TRUE(conn->replies().empty());
  op->release.send(1);
  ASSERT_TRUE(conn->wait_for_replies(1));
  EXPECT_EQ(conn->replies()[0].payload, base::Bytes{0xc0});

  // Without one: the reply comes while the refresh still waits.
  conn->receive(vmcontrol::Request{2, {"accessDirectories", "refreshPermissions"},
                                   payload({{"driveID", ""}, {"path", ""}}), {}});
  ASSERT_TRUE(op->started.recv_for(vmcontrol::testing::kWaitLimit));
  // Nothing has been released yet, so a second reply at this point proves that it did not wait for
  // the work.
  ASSERT_TRUE(conn->wait_for_replies(2));
  EXPECT_FALSE(conn->replies()[1].is_error);
  EXPECT_EQ(conn->replies()[1].payload, base::Bytes{0xc0});
  // Without this, the background application would sit until its wait limit and delay the join
  // below.
  op->release.send(1);
  conn->wait_idle();
  join_background();
  const auto lines = info_lines(log);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "refreshing permissions for drive blk"), lines.end());
  // The trailing space is part of the logged text, and the comparison is exact.
  EXPECT_NE(std::find(lines.begin(), lines.end(), "refreshing permissions for all access directories "), lines.end());
}

}  // namespace
