/*
 * Checks what opening a store leaves in its two databases, the persistent one and the temporary
 * one: tables, columns, keys, defaults and an index. The schema test goes through the fixture's
 * raw connections, so it sees what SQLite holds and not what the store reports. The other tests
 * open stores themselves, on files where an old or missing database matters and in memory
 * otherwise. They cover adding a column to an older file, a persistent database that cannot be
 * opened, sharing by number, concurrent writers, and a store with no persistent database.
 */
#include "storage/store/store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <thread>
#include <vector>

#include "db/table_schema.h"
#include "store_fixture.h"
#include "support.h"

namespace {

using store_test::StoreTest;

struct TableInfo {
  std::vector<std::string> columns;
  std::vector<std::string> keys;  // in key order
};

TableInfo table_info(db::Database& db, const std::string& table) {
  auto stmt = db.prepare("SELECT name, pk FROM pragma_table_info(?) ORDER BY cid");
  EXPECT_TRUE(stmt);
  EXPECT_TRUE(stmt->bind_text(1, table));
  TableInfo info;
  // pk is 0 for a column outside the primary key and otherwise its place in the key, counted from
  // 1. The map sorts by that place, so a key declared in another order than its columns still
  // comes out in key order.
  std::map<std::int64_t, std::string> keys;
  while (*stmt->step()) {
    info.columns.push_back(stmt->column_text(0));
    if (stmt->column_int64(1) > 0) keys[stmt->column_int64(1)] = stmt->column_text(0);
  }
  for (auto& [n, k] : keys) info.keys.push_back(k);
  return info;
}

TEST_F(StoreTest, SchemaHasEveryTableWithItsColumnsInOrderAndKeys) {
  struct Want {
    // Picks the connection to ask: persist_ when true, temp_ when false.
    bool persistent;
    std::string table;
    std::vector<std::string> columns;
    std::vector<std::string> keys;
  };
  const std::vector<Want> wants = {
      {false, "drives", {"id", "disk_num", "mount_path", "format", "read_only", "drive_size", "device_name", "name",
                          "initialized", "drive_type", "metadata", "mount_options", "raw"}, {"id"}},
      {false, "log_entries", {"id", "created_at", "updated_at", "log_level", "data", "user_id"}, {"id"}},
      {false, "command_logs", {"username", "command_name", "date", "exit_code"}, {}},
      {false, "completed_events", {"event_name"}, {}},
      {false, "server_configs", {"server_name", "ip", "server_port", "subnet", "secret", "ca_cert", "srv_cert",
                                  "srv_priv_key"}, {"server_name"}},
      {false, "client_configs", {"connection_name", "client_name", "local_port", "server_ip", "server_port",
                                  "remote_subnet", "secret"}, {"connection_name"}},
      {false, "monitor_to_vm_records", {"id", "vm_id"}, {"id"}},
      {false, "constellation_vm_monitor_to_workers", {"m_id", "w_id"}, {"m_id", "w_id"}},
      {true, "user_infos", {"id", "created_at", "updated_at", "public_key_der", "role", "permissions", "account_name",
                             "full_name", "home_folder", "imported", "disabled"}, {"id"}},
      {true, "groups", {"id", "created_at", "updated_at", "name"}, {"id"}},
      {true, "group_membership", {"user_info_id", "group_id"}, {"user_info_id", "group_id"}},
      {true, "access_directories", {"id", "name", "drive_id", "path", "acl_id", "user_home", "created_at",
                                     "updated_at"}, {"id"}},
      {true, "acls", {"id", "other_perms"}, {"id"}},
      {true, "entries", {"id", "acl_id", "object_tag", "object_name", "object_id", "perms"}, {"id"}},
      {true, "workers", {"id", "name", "brick", "os"}, {"id"}},
      {true, "constellation_worker_auth_records", {"id", "group"}, {"id", "group"}},
  };
  // EXPECT rather than ASSERT, so one wrong table does not hide the others; the table name in the
  // message tells them apart.
  for (const auto& w : wants) {
    TableInfo got = table_info(w.persistent ? persist_ : temp_, w.table);
    EXPECT_EQ(got.columns, w.columns) << w.table;
    EXPECT_EQ(got.keys, w.keys) << w.table;
  }
  EXPECT_EQ(scalar(persist_, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'places'"), "0");

  // dflt_value is the default's text as the schema has it, and NULL for a column without one.
  EXPECT_EQ(scalar(persist_, "SELECT dflt_value FROM pragma_table_info('user_infos') WHERE name = 'imported'"), "0");
  EXPECT_EQ(scalar(persist_, "SELECT dflt_value FROM pragma_table_info('user_infos') WHERE name = 'disabled'"), "0");
  // "unique" is quoted because it is an SQL keyword.
  EXPECT_EQ(scalar(persist_, "SELECT \"unique\" FROM pragma_index_list('access_directories') "
                             "WHERE name = 'uniqueLocalPath'"), "1");
  // Uniqueness holds for the pair, so the same path may be used on two different drives.
  EXPECT_EQ(scalar(persist_, "SELECT group_concat(name, ',') FROM pragma_index_info('uniqueLocalPath')"),
            "drive_id,path");
  // An acl id is an integer; the columns naming one hold text.
  EXPECT_EQ(scalar(persist_, "SELECT lower(type) FROM pragma_table_info('acls') WHERE name = 'id'"), "integer");
  EXPECT_EQ(scalar(persist_, "SELECT lower(type) FROM pragma_table_info('entries') WHERE name = 'acl_id'"), "text");

  vmcontrol::UserInfo u;
  u.id = "u1";
  // 1714550400 seconds is 08:00:00 UTC on 1 May 2024, and 250000000 nanoseconds is a quarter
  // second. The stored text drops the trailing zeros of the fraction (.25) and spells out the UTC
  // offset.
  u.created_at = base::Time::from_unix(1714550400, 250000000);
  ASSERT_TRUE(store_->add_user(u));
  EXPECT_EQ(scalar(persist_, "SELECT created_at FROM user_infos WHERE id = 'u1'"), "2024-05-01 08:00:00.25+00:00");
}

TEST(StoreOpen, MigrationAddsMissingColumnAndKeepsRowsAndExtras) {
  test_support::TempDir dir("store-migrate");
  const std::string file = dir.file("persist.db");
  // The older table lacks only "disabled". It also has a column, "extra", and a table, "mine",
  // that the store's schema does not know; both must survive the opening.
  auto made = test_support::run_command(
      "sqlite3 " + test_support::shell_quote(file) +
      " \"CREATE TABLE user_infos (id text PRIMARY KEY, created_at datetime, updated_at datetime, public_key_der blob,"
      " role integer, permissions integer, account_name text, full_name text, home_folder text, imported numeric,"
      " extra text);"
      " INSERT INTO user_infos (id, account_name, extra) VALUES ('a', 'alice', 'x'), ('b', 'bob', 'y');"
      " CREATE TABLE mine (z);\"");
  ASSERT_EQ(made.status, 0) << made.output;

  auto store = storage::Store::make_store_for_connect(file, dir.file("temp.db"), nullptr);
  ASSERT_TRUE(store) << store.error().text();
  auto users = (*store)->get_all_users();
  ASSERT_TRUE(users) << users.error().text();
  ASSERT_EQ(users->size(), 2u);

  auto schema = test_support::run_command("sqlite3 " + test_support::shell_quote(file) + " .schema");
  ASSERT_EQ(schema.status, 0) << schema.output;
  // SQLite appends an added column's definition to the stored CREATE TABLE text, so .schema shows
  // it as it was given.
  EXPECT_NE(schema.output.find("\"disabled\" numeric DEFAULT 0"), std::string::npos) << schema.output;
  EXPECT_NE(schema.output.find("extra text"), std::string::npos);
  EXPECT_NE(schema.output.find("CREATE TABLE mine"), std::string::npos);
  auto rows = test_support::run_command("sqlite3 " + test_support::shell_quote(file) +
                                        " \"SELECT id, account_name, extra, disabled FROM user_infos ORDER BY id\"");
  // Rows written before the column existed read its default, hence the final 0 on both lines.
  EXPECT_EQ(rows.output, "a|alice|x|0\nb|bob|y|0\n");
}

TEST(StoreOpen, PersistentFailureOpensNothingMore) {
  test_support::TempDir dir("store-open");
  const std::string temp = dir.file("temp.db");
  // SQLite creates a missing file but not missing folders, so the persistent database cannot be
  // opened. That no temp.db appears shows the failure ended the opening before the temporary
  // database was created.
  auto store = storage::Store::make_store_for_connect(dir.file("missing/dir/persist.db"), temp, nullptr);
  ASSERT_FALSE(store);
  // rfind with position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(store.error().text().rfind("failed to open database file: ", 0), 0u) << store.error().text();
  EXPECT_FALSE(std::filesystem::exists(temp));
}

TEST(StoreOpen, StoresOfOneNumberShareDataAndOthersDoNot) {
  const auto n = store_test::next_number();
  auto a = store_test::make_store(n);
  auto b = store_test::make_store(n);
  auto c = store_test::make_store(store_test::next_number());
  ASSERT_TRUE(a && b && c);
  // A drive lives in the temporary database and a user in the persistent one, so the two writes
  // check sharing of both.
  ASSERT_TRUE(a->put_drive(store_test::make_drive("d1", "/m1", "sdb")));
  vmcontrol::UserInfo u;
  u.id = "u1";
  ASSERT_TRUE(a->add_user(u));
  EXPECT_EQ(b->get_drives()->size(), 1u);
  EXPECT_EQ(b->get_users()->size(), 1u);
  EXPECT_TRUE(c->get_drives()->empty());
  EXPECT_TRUE(c->get_users()->empty());
}

TEST(StoreOpen, ConcurrentWritersOfTwoStoresOfOneNumberAllLand) {
  const auto n = store_test::next_number();
  auto a = store_test::make_store(n);
  auto b = store_test::make_store(n);
  ASSERT_TRUE(a && b);
  // One vector per thread, so no lock is needed; they are read only after the joins.
  std::vector<std::string> errors[8];
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      // Even threads use one store and odd threads the other, four on each, so writers compete
      // both within a store and between the two.
      storage::Store& s = t % 2 == 0 ? *a : *b;
      for (int i = 0; i < 200; ++i) {
        vmcontrol::LogEntry e;
        e.data = std::to_string(t) + ":" + std::to_string(i);
        if (auto r = s.save_log_entry(e); !r) errors[t].push_back(r.error().text());
        vmcontrol::UserInfo u;
        // Thread and step make the id unique, such as "3:17", so no insert can fail on a duplicate
        // key.
        u.id = e.data;
        if (auto r = s.add_user(u); !r) errors[t].push_back(r.error().text());
      }
    });
  }
  for (auto& th : threads) th.join();
  // The message is evaluated only when the check fails, so front() is never called on an empty
  // vector.
  for (const auto& e : errors) EXPECT_TRUE(e.empty()) << e.front();
  // 8 threads times 200 rounds is 1600 rows in each table. Each count is read through a different
  // store, so it includes rows the other one wrote.
  EXPECT_EQ(*a->count_log_entries(), 1600);
  EXPECT_EQ(b->get_all_users()->size(), 1600u);
}

TEST(StoreOpen, WithoutPersistenceEveryPersistentOperationSaysSo) {
  auto store = storage::Store::make_store_without_persistence(storage::temp_memory_dsn(store_test::next_number()));
  ASSERT_TRUE(store) << store.error().text();
  EXPECT_TRUE(base::has_code((*store)->get_users().error(), "db-unavailable"));
  EXPECT_TRUE(base::has_code((*store)->get_all_groups().error(), "db-unavailable"));
  EXPECT_TRUE(base::has_code((*store)->get_workers().error(), "persist-unavailable"));
  // An empty id list succeeds even here, unlike the lookups above. Drives are in the temporary
  // database and stay available.
  EXPECT_TRUE((*store)->get_users_by_id({}, true));
  EXPECT_TRUE((*store)->get_drives());
}

}  // namespace
