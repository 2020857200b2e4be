// The event table registers one handler per event; each triggers the process-wide manager.
#include "vmserver/hooks/dispatcher.h"

#include <algorithm>
#include <sstream>

#include "host_paths.h"
#include "hooks_fixture.h"
#include "storage/drives/drive.h"
#include "storage/drives/drive_manager.h"
#include "storage/drives/mount_manager.h"
#include "vmcontrol/wire/user_records.h"

namespace hooks_test {
namespace {

using namespace vmserver::hooks;

// Checks that each entry of the event table subscribes one named handler, and that calling a
// handler fires whichever command manager is set for the process at that moment. SetUp builds a
// manager over the fixture's real runner and in-memory store, installs it process-wide, then lets
// the table's entries subscribe to a fresh dispatcher. The tests take handlers from that
// dispatcher and call them directly or hang them on a real drive manager's listeners. What ran is
// judged by the lines the shell commands append to one file. TearDown uninstalls the manager so
// that it does not stay set after the test.
class EventTable : public Hooks {
 protected:
  void SetUp() override {
    CommandsConfig config;
    // Each action writes driveName|driveSlot|driveType|user.
    const std::string dump = "printf '%s|%s|%s|%s\\n' @:driveName: @:driveSlot: @:driveType: @:user: >> " + q("out");
    // All four actions share this command. A token the event gives no value for stays as written,
    // so the output shows exactly which values each event passes on.
    for (const char* a : {"drive", "home", "user", "vpn"}) config.root_commands.ret_commands[a]["dump"] = dump;
    // The empty fourth argument gives no action a requirement, so each firing runs at once instead
    // of being queued.
    set_cmanager(*new_cmanager(runner, config, store_view(store), {},
                              {{"drive_attached", {"drive"}},
                               {"home_drive_attached", {"home"}},
                               {"user_logged_in", {"user"}},
                               {"vpn_connected", {"vpn"}}}));
    for (const auto& [name, entry] : events()) entry.subscriptor(dispatcher);
  }
  void TearDown() override { set_cmanager(nullptr); }

  HookDispatcher dispatcher;
};

TEST_F(EventTable, EachEventRegistersItsNamedHandler) {
  ASSERT_EQ(events().size(), 4u);
  // These sizes are asserted, not just expected, because the [0] accesses below would read past
  // the end of an empty list.
  ASSERT_EQ(dispatcher.user_logged_in().size(), 1u);
  ASSERT_EQ(dispatcher.home_drive_attached().size(), 1u);
  ASSERT_EQ(dispatcher.drive_attached().size(), 1u);
  ASSERT_EQ(dispatcher.vpn_connected().size(), 1u);
  EXPECT_EQ(dispatcher.user_logged_in()[0].name, "UserLoggedInActions");
  EXPECT_EQ(dispatcher.home_drive_attached()[0].name, "HomeDriveAttachedActions");
  EXPECT_EQ(dispatcher.drive_attached()[0].name, "DriveAttachedActions");
  EXPECT_EQ(dispatcher.vpn_connected()[0].name, "VPNConnectedActions");
}

TEST_F(EventTable, HandlersTriggerTheManagerWithTheEventsValues) {
  storage::Drive drive;
  drive.name = "my drive";
  drive.disk_num = -1;
  drive.drive_type = "box";
  vmcontrol::UserInfo user;
  user.account_name = "alice";
  // The handlers return after their commands have run, so the lines in the file follow the order
  // of these calls; reordering them changes the expected text.
  EXPECT_TRUE(dispatcher.drive_attached()[0].handler(drive));
  EXPECT_TRUE(dispatcher.user_logged_in()[0].handler(user));
  EXPECT_TRUE(dispatcher.home_drive_attached()[0].handler(drive));
  EXPECT_TRUE(dispatcher.vpn_connected()[0].handler());
  EXPECT_EQ(read("out"),
            "my drive|-1|box|@:user:\n"
            "@:driveName:|@:driveSlot:|@:driveType:|alice\n"
            "@:driveName:|@:driveSlot:|@:driveType:|@:user:\n"
            "@:driveName:|@:driveSlot:|@:driveType:|@:user:\n");

  // With no manager the handlers do nothing and succeed.
  set_cmanager(nullptr);
  std::filesystem::remove(dir.file("out"));
  EXPECT_TRUE(dispatcher.drive_attached()[0].handler(drive));
  EXPECT_TRUE(dispatcher.vpn_connected()[0].handler());
  EXPECT_FALSE(exists("out"));
}

TEST_F(EventTable, AttachListenersOfARealDriveManagerRunTheActionsWithTheAttachedDrive) {
  // One number names both databases of this store. It combines the process id and a counter, e.g.
  // process 4242 with the counter at 2 gives 4242002, which keeps it apart from the fixture's own
  // store.
  const auto n = next_number();
  auto drive_store = storage::Store::make_store_for_connect(storage::persist_memory_dsn(n),
                                                            storage::temp_memory_dsn(n), nullptr);
  ASSERT_TRUE(drive_store) << drive_store.error().text();
  test_support::TempHostPaths host;
  vmcontrol::UserInfo owner;
  owner.id = "owner-1";
  owner.account_name = "olivia";
  auto manager = storage::new_drive_manager(*drive_store, storage::new_mount_manager({}, nullptr), *drive_store, owner,
                                            host.paths());
  // The handlers are copied here and again into the lambdas, so the listener tasks hold no
  // reference to locals of the test.
  const auto home = dispatcher.home_drive_attached()[0].handler;
  const auto attached = dispatcher.drive_attached()[0].handler;
  manager->add_listener_on_home_drive_attached(
      [home](const std::shared_ptr<storage::SharedDrive>& d) { return home(d->record()); });
  manager->add_listener_on_drive_attached(
      [attached](const std::shared_ptr<storage::SharedDrive>& d) { return attached(d->record()); });

  struct Case {
    std::string id;
    std::string name;
    std::string drive_type;
  };
  // The first drive takes disk number 1 and is the home drive, so its home listener runs too
  // (that event carries no values).
  const std::vector<Case> cases = {{"d1", "my drive", "box"}, {"d2", "it's; $(touch pwned)", ""}};
  for (const auto& c : cases) {
    storage::AttachDriveParams p;
    p.id = c.id;
    p.name = c.name;
    p.device_name = "dev-" + c.id;
    // The second case leaves the type empty and its action prints "native": the default is in
    // place by the time the command runs.
    p.drive_type = c.drive_type;
    p.initialized = true;
    auto r = manager->attach_drive(p);
    ASSERT_TRUE(r) << r.error().text();
  }
  // Reading the file before this could miss lines that are still to be written.
  manager.reset();  // joins the listener tasks

  // Each attach's listeners run on a task of their own, so only each drive's lines keep their order.
  std::vector<std::string> lines;
  std::istringstream out(read("out"));
  for (std::string line; std::getline(out, line);) lines.push_back(line);
  // Sorting by byte value puts '@' before 'i' before 'm', which gives the home line, then d2, then
  // d1.
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"@:driveName:|@:driveSlot:|@:driveType:|@:user:",
                                             "it's; $(touch pwned)|2|native|@:user:", "my drive|1|box|@:user:"}));
  // The command changes no directory, so an executed $(touch pwned) could leave its file in the
  // working directory; both places are checked.
  EXPECT_FALSE(exists("pwned"));
  EXPECT_FALSE(std::filesystem::exists("pwned"));
}

}  // namespace
}  // namespace hooks_test
