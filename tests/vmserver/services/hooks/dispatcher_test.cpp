// The event table registers one handler per event; each triggers the process-wide manager.
#include "vmserver/services/hooks/dispatcher.h"

#include "hooks_fixture.h"
#include "storage/drives/drive.h"
#include "vmcontrol/users/records.h"

namespace hooks_test {
namespace {

using namespace vmserver::hooks;

class EventTable : public Hooks {
 protected:
  // The manager is set first and the handlers are then registered on this test's own dispatcher,
  // so the tests can call them directly.
  void SetUp() override {
    CommandsConfig config;
    // Each action writes driveName|driveSlot|driveType|user.
    const std::string dump = "printf '%s|%s|%s|%s\\n' @:driveName: @:driveSlot: @:driveType: @:user: >> " + q("out");
    // All four actions run the same command, so the lines in the output differ only in the values
    // that each event supplied.
    for (const char* a : {"drive", "home", "user", "vpn"}) config.root_commands.ret_commands[a]["dump"] = dump;
    set_cmanager(new_cmanager(runner, config, store_view(store), {},
                              {{"drive_attached", {"drive"}},
                               {"home_drive_attached", {"home"}},
                               {"user_logged_in", {"user"}},
                               {"vpn_connected", {"vpn"}}}));
    for (const auto& [name, entry] : events()) entry.subscriptor(dispatcher);
  }
  // The manager is shared by the whole process but uses this fixture's runner and store, so it
  // must not stay set once the test is over.
  void TearDown() override { set_cmanager(nullptr); }

  HookDispatcher dispatcher;
};

TEST_F(EventTable, EachEventRegistersItsNamedHandler) {
  ASSERT_EQ(events().size(), 4u);
  // These are ASSERTs because the name checks below index element 0, which an empty list would not
  // have.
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
  // A negative number must arrive as plain text, here "-1".
  drive.disk_num = -1;
  drive.drive_type = "box";
  vmcontrol::UserInfo user;
  user.account_name = "alice";
  EXPECT_TRUE(dispatcher.drive_attached()[0].handler(drive));
  EXPECT_TRUE(dispatcher.user_logged_in()[0].handler(user));
  EXPECT_TRUE(dispatcher.home_drive_attached()[0].handler(drive));
  EXPECT_TRUE(dispatcher.vpn_connected()[0].handler());
  // A token without a value stays as written. The home drive event is handed the drive but passes
  // none of its values on, so its line keeps all four tokens. The file is read straight away, so a
  // handler must have finished its command before it returns.
  EXPECT_EQ(read("out"),
            "my drive|-1|box|@:user:\n"
            "@:driveName:|@:driveSlot:|@:driveType:|alice\n"
            "@:driveName:|@:driveSlot:|@:driveType:|@:user:\n"
            "@:driveName:|@:driveSlot:|@:driveType:|@:user:\n");

  // With no manager the handlers do nothing and succeed.
  set_cmanager(nullptr);
  // The earlier output is removed so that a missing file proves that nothing ran.
  std::filesystem::remove(dir.file("out"));
  EXPECT_TRUE(dispatcher.drive_attached()[0].handler(drive));
  EXPECT_TRUE(dispatcher.vpn_connected()[0].handler());
  EXPECT_FALSE(exists("out"));
}

}  // namespace
}  // namespace hooks_test
