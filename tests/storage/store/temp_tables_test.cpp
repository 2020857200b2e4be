/*
 * Runs the store's calls for drives, command results, log entries, monitor records, VPN settings,
 * workers and auth groups, then checks what reads back. Most checks go through store_; a few use
 * raw SQL on temp_ to see the stored text, plant a row or force an insert to fail. Expected counts
 * and ids, such as a first log entry id of 1, rely on a test starting with empty tables. The order
 * of calls inside a test matters, since later checks build on rows left by earlier ones.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <thread>
#include <mutex>

#include "store_fixture.h"
#include "vmcontrol/logger/logger.h"

namespace {

using store_test::make_drive;
using store_test::StoreTest;

class TempTablesTest : public StoreTest {};

TEST_F(TempTablesTest, DrivesAreUniqueByIdMountPathAndDevice) {
  ASSERT_TRUE(store_->put_drive(make_drive("d1", "/m1", "sdb", 2)));
  // Each clash shares exactly one value with the stored drive: first the id, then the mount path,
  // then the device name. A refusal therefore proves that this one value must be unique by itself.
  for (const auto& clash : {make_drive("d1", "/m2", "sdc"), make_drive("d2", "/m1", "sdc"),
                            make_drive("d2", "/m2", "sdb")}) {
    EXPECT_FALSE(store_->put_drive(clash)) << clash.id << " " << clash.mount_path << " " << clash.device_name;
  }
  EXPECT_EQ(store_->get_drives()->size(), 1u);
  // Removing an id that has no row succeeds, so a caller need not look it up first.
  ASSERT_TRUE(store_->remove_drive("unknown"));
  ASSERT_TRUE(store_->remove_drive("d1"));
  EXPECT_TRUE(store_->get_drives()->empty());
}

TEST_F(TempTablesTest, PrimaryDriveIsDiskOneWithTheFirstId) {
  // This drive has the lowest id of the three but disk number 2, so choosing by id alone would
  // give the wrong answer.
  ASSERT_TRUE(store_->put_drive(make_drive("b", "/b", "sdb", 2)));
  auto none = store_->get_primary_drive();
  ASSERT_TRUE(none);
  // Having no primary drive is a successful call with an empty optional, not an error; the two
  // layers are checked separately.
  EXPECT_FALSE(none->has_value());
  // Drive z goes in before c, so getting c back shows that the id decides and not the order of
  // insertion.
  ASSERT_TRUE(store_->put_drive(make_drive("z", "/z", "sdz", 1)));
  ASSERT_TRUE(store_->put_drive(make_drive("c", "/c", "sdc", 1)));
  auto primary = store_->get_primary_drive();
  ASSERT_TRUE(primary && primary->has_value());
  EXPECT_EQ((*primary)->id, "c");
  ASSERT_TRUE(store_->remove_all_drives());
  EXPECT_TRUE(store_->get_drives()->empty());
}

TEST_F(TempTablesTest, DriveLookupsAndMetadata) {
  storage::Drive d = make_drive("acct", "acct", "acct", -1);
  // A string, an integer and a nested array with mixed elements show that value types survive the
  // trip through the text column.
  d.metadata = vmcontrol::wire::AnyMap{{"email", "a@b"}, {"n", std::int64_t{3}},
                                       {"list", vmcontrol::wire::AnyArray{true, "x"}}};
  d.mount_options = {{"uid", "1000"}};
  d.raw = true;
  ASSERT_TRUE(store_->put_drive(d));
  auto back = store_->get_drive_by_id("acct");
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->metadata, d.metadata);
  EXPECT_EQ(back->mount_options, d.mount_options);
  EXPECT_TRUE(back->raw);
  EXPECT_EQ(back->disk_num, -1);
  // The column holds compact JSON with its keys in name order: list comes before n, although n is
  // given first above.
  EXPECT_EQ(scalar(temp_, "SELECT metadata FROM drives"), "{\"email\":\"a@b\",\"list\":[true,\"x\"],\"n\":3}");

  // An empty string is looked up like an ordinary value: it gives the same error as an unknown one
  // and does not match some arbitrary drive.
  for (const std::string& id : {std::string("nope"), std::string()}) {
    auto missing = store_->get_drive_by_id(id);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), "[drive-dne]: specified drive does not exist");
    EXPECT_TRUE(base::has_code(store_->get_drive_by_device_name(id).error(), "drive-dne"));
  }
  EXPECT_EQ(store_->get_drive_by_device_name("acct")->id, "acct");

  // Raw SQL plants metadata that does not parse, to reach the read error.
  ASSERT_TRUE(temp_.exec("INSERT INTO drives (id, mount_path, device_name, metadata) VALUES ('bad', '/x', 'x', 'not json')"));
  auto bad = store_->get_drive_by_id("bad");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().text().find("metadata"), std::string::npos) << bad.error().text();
  // One unreadable row fails the whole listing; it is not skipped.
  EXPECT_FALSE(store_->get_drives());
}

TEST_F(TempTablesTest, CommandLogAndCompletedEvents) {
  ASSERT_TRUE(store_->log_command_status("bob_as_root", "setup", base::Time::from_unix(10), 3));
  // The dereference reads the answer inside the result. An exit status of 3 gives false, and the
  // later entry with status 0 turns it to true.
  EXPECT_FALSE(*store_->get_command_status("bob_as_root", "setup"));
  ASSERT_TRUE(store_->log_command_status("bob_as_root", "setup", base::Time::from_unix(20), 0));
  EXPECT_TRUE(*store_->get_command_status("bob_as_root", "setup"));
  // The user name must match in full; bob does not pick up the entries of bob_as_root.
  EXPECT_FALSE(*store_->get_command_status("bob", "setup"));
  auto log = store_->get_command_log("bob_as_root", "setup");
  ASSERT_TRUE(log);
  ASSERT_EQ(log->size(), 2u);
  EXPECT_EQ((*log)[0].date, base::Time::from_unix(10));

  ASSERT_TRUE(store_->mark_event_as_completed("login"));
  // Marking the same event again adds a second row, so the completed events are a history and not
  // a set.
  ASSERT_TRUE(store_->mark_event_as_completed("login"));
  EXPECT_EQ(store_->get_completed_events()->size(), 2u);
}

TEST_F(TempTablesTest, LogEntryPagesAreIdRanges) {
  for (int i = 0; i < 20; ++i) {
    vmcontrol::LogEntry e;
    e.data = "entry";
    e.context.user_id = "u";
    ASSERT_TRUE(store_->save_log_entry(e));
    // Saving writes the assigned id back into the caller's entry, counting up from 1.
    EXPECT_EQ(e.id, static_cast<std::uint64_t>(i + 1));
  }
  EXPECT_EQ(*store_->count_log_entries(), 20);
  struct Case {
    std::int64_t offset, limit;
    std::uint64_t first, last;
  };
  // A page starts just after the id given as offset: 10 with limit 5 gives ids 11 to 15. A limit
  // of 0 means no limit, so 10 with 0 runs on to 20, and -1 for both gives everything.
  for (const Case& c : {Case{10, 5, 11, 15}, Case{10, 0, 11, 20}, Case{0, 5, 1, 5}, Case{0, 0, 1, 20},
                        Case{-1, -1, 1, 20}}) {
    auto page = store_->get_log_entries(c.offset, c.limit);
    ASSERT_TRUE(page) << page.error().text();
    std::vector<std::uint64_t> ids;
    for (const auto& e : *page) ids.push_back(e.id);
    // Sorting first means that only the set of ids is compared, not their order within the page.
    std::sort(ids.begin(), ids.end());
    std::vector<std::uint64_t> want;
    for (auto id = c.first; id <= c.last; ++id) want.push_back(id);
    EXPECT_EQ(ids, want) << c.offset << "/" << c.limit;
  }
  EXPECT_EQ(store_->get_log_entries(1, 1)->front().context.user_id, "u");
}

// Monitor records take no store lock, so their inserts run beside log-entry inserts on the same
// connection; each entry still gets back the id of its own row.
TEST_F(TempTablesTest, AssignedIdsBelongToTheirOwnRowsUnderConcurrentInserts) {
  // The outer vector has its full size before any thread starts, and thread t appends only to
  // saved[t], so the threads need no lock here.
  std::vector<std::vector<vmcontrol::LogEntry>> saved(4);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The thread number is copied because the loop changes it while threads run; the rest is
    // captured by reference and outlives them thanks to the joins below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) {
        vmcontrol::LogEntry e;
        e.data = std::to_string(t) + ":" + std::to_string(i);
        if (store_->save_log_entry(e)) saved[t].push_back(e);
      }
    });
    threads.emplace_back([&, t] {
      // The result is dropped here; the record ids differ across threads, so the final count of 4
      // x 100 = 400 exposes a failed insert.
      for (int i = 0; i < 100; ++i) (void)store_->add_monitor_record(std::to_string(t) + "-" + std::to_string(i), "vm");
    });
  }
  for (auto& th : threads) th.join();
  auto all = store_->get_log_entries(0, 0);
  ASSERT_TRUE(all);
  std::map<std::uint64_t, std::string> by_id;
  for (const auto& e : *all) by_id[e.id] = e.data;
  for (const auto& list : saved) {
    ASSERT_EQ(list.size(), 100u);
    // An id missing from the map yields an empty string, which equals no saved text, so a lost row
    // fails here too.
    for (const auto& e : list) EXPECT_EQ(by_id[e.id], e.data);
  }
  EXPECT_EQ(store_->get_all_monitor_records()->size(), 400u);
}

TEST_F(TempTablesTest, SavingAnEntryAgainUpdatesIt) {
  vmcontrol::LogEntry e;
  e.data = "first";
  ASSERT_TRUE(store_->save_log_entry(e));
  // The entry still carries the id from its first save, and that makes this save an update instead
  // of a second row.
  e.data = "second";
  ASSERT_TRUE(store_->save_log_entry(e));
  EXPECT_EQ(*store_->count_log_entries(), 1);
  EXPECT_EQ(store_->get_log_entries(0, 0)->front().data, "second");
  vmcontrol::LogEntry chosen;
  // A preset id with no row yet is inserted, not treated as a failed update.
  chosen.id = 7;
  ASSERT_TRUE(store_->save_log_entry(chosen));
  EXPECT_EQ(*store_->count_log_entries(), 2);
}

TEST_F(TempTablesTest, MonitorRecordsAndVpnSettings) {
  ASSERT_TRUE(store_->add_monitor_record("m1", "vm1"));
  // The first id alone must be unique; a different second value does not help.
  EXPECT_FALSE(store_->add_monitor_record("m1", "vm2"));
  ASSERT_TRUE(store_->delete_monitor_record("unknown"));
  EXPECT_EQ(store_->get_all_monitor_records()->size(), 1u);

  storage::ServerConfig srv;
  srv.server_name = "vpn";
  srv.secret = "one";
  ASSERT_TRUE(store_->set_vpn_srv_config(srv));
  srv.secret = "two";
  ASSERT_TRUE(store_->set_vpn_srv_config(srv));
  // Saving under the same server name replaces the row, so the count stays 1 and the newer secret
  // wins.
  EXPECT_EQ(scalar(temp_, "SELECT count(*) || ':' || secret FROM server_configs"), "1:two");
  EXPECT_EQ((*store_->get_vpn_srv_config("vpn"))->secret, "two");

  EXPECT_FALSE(store_->get_vpn_cli_config("never")->has_value());
  EXPECT_FALSE(store_->get_vpn_cli_config("")->has_value());
  storage::ClientConfig cli;
  cli.client_name = "c";
  ASSERT_TRUE(store_->set_vpn_cli_config(cli));
  // An empty name now finds the stored client config, while the same call above gave an empty
  // optional because nothing was stored.
  EXPECT_EQ((*store_->get_vpn_cli_config(""))->client_name, "c");
}

TEST_F(TempTablesTest, WorkersAuthGroupsAndMonitors) {
  auto missing = store_->get_worker("w1");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "record not found");
  ASSERT_TRUE(store_->add_worker(storage::Worker{"w1", "one", "b", "linux"}));
  EXPECT_FALSE(store_->add_worker(storage::Worker{"w1", "again", "", ""}));
  EXPECT_EQ(store_->get_worker("w1")->name, "one");
  EXPECT_EQ(store_->get_workers()->size(), 1u);

  EXPECT_TRUE(store_->get_auth_groups("w1")->empty());
  ASSERT_TRUE(store_->set_auth_groups("w1", {"a", "b"}));
  // Setting groups replaces the earlier list: a is gone and c is new. Repeated names collapse to
  // one, and an empty list clears them.
  ASSERT_TRUE(store_->set_auth_groups("w1", {"b", "c"}));
  auto groups = *store_->get_auth_groups("w1");
  std::sort(groups.begin(), groups.end());
  EXPECT_EQ(groups, (std::vector<std::string>{"b", "c"}));
  ASSERT_TRUE(store_->set_auth_groups("w1", {"c", "c"}));
  EXPECT_EQ(*store_->get_auth_groups("w1"), std::vector<std::string>{"c"});
  ASSERT_TRUE(store_->set_auth_groups("w1", {}));
  EXPECT_TRUE(store_->get_auth_groups("w1")->empty());
  ASSERT_TRUE(store_->remove_worker("w1"));
  ASSERT_TRUE(store_->remove_worker("w1"));

  EXPECT_EQ(*store_->get_monitor_for_worker("w1"), "");
  EXPECT_EQ(*store_->get_worker_for_monitor("m1"), "");
  // Pairing works although worker w1 was removed above. One worker may hold several monitors, and
  // m2 still leads back to w1 after m1 is added; only an identical pair is refused.
  ASSERT_TRUE(store_->set_monitor_for_worker("w1", "m2"));
  ASSERT_TRUE(store_->set_monitor_for_worker("w1", "m1"));
  EXPECT_FALSE(store_->set_monitor_for_worker("w1", "m1"));
  EXPECT_EQ(*store_->get_monitor_for_worker("w1"), "m1");
  EXPECT_EQ(*store_->get_worker_for_monitor("m2"), "w1");
  ASSERT_TRUE(store_->remove_monitor_for_worker("w1"));
  EXPECT_EQ(*store_->get_monitor_for_worker("w1"), "");
}

// Collects what reaches the VM-control log.
class Capture : public vmcontrol::TextWriter {
 public:
  void write(std::string_view text) override {
    std::lock_guard lock(mu_);
    text_ += text;
  }
  std::string text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

TEST_F(TempTablesTest, FailedStatementIsLoggedWithoutItsSecret) {
  auto capture = std::make_shared<Capture>();
  vmcontrol::get_logger().add_output(capture, vmcontrol::LogLevel::Warning);
  // The trigger makes SQLite itself reject the insert, so the failing statement is one that
  // carries the secret values.
  ASSERT_TRUE(temp_.exec("CREATE TRIGGER refuse BEFORE INSERT ON server_configs BEGIN SELECT RAISE(ABORT, 'refused'); END;"));
  storage::ServerConfig srv;
  srv.server_name = "vpn";
  srv.secret = "hunter2-secret";
  srv.srv_priv_key = "PRIVATE-KEY-BYTES";
  ASSERT_FALSE(store_->set_vpn_srv_config(srv));
  vmcontrol::get_logger().close();  // waits until the line is written
  const std::string logged = capture->text();
  // These two checks prove that the failure reached the log; without them, the searches for absent
  // secrets would pass on empty text.
  EXPECT_NE(logged.find("insert into"), std::string::npos) << logged;
  EXPECT_NE(logged.find("refused"), std::string::npos) << logged;
  EXPECT_EQ(logged.find("hunter2"), std::string::npos) << logged;
  EXPECT_EQ(logged.find("private-key-bytes"), std::string::npos) << logged;
}

}  // namespace
