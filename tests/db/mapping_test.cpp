/*
 * Runs a struct-to-table mapping against in-memory SQLite databases, along with the time text and
 * the not-found error it relies on. One shared constant ties the struct to its schema and columns,
 * and the same constant drives migration, inserts, upserts and queries. A table has to be migrated
 * before rows go in, and inserts write the assigned key back into the object. Tests use separate
 * database names, because connections in one process that open the same shared-cache name see the
 * same tables.
 */
#include "db/mapping.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "db/transaction.h"

namespace {

namespace fs = std::filesystem;

// An id left at 0 is what insert replaces with the key the database assigned, so objects passed to
// it cannot be const.
struct Item {
  std::uint64_t id = 0;
  std::string name{};
  base::Time created_at{};
  bool flag = false;
  base::Bytes blob{};
};

// The `true` on the index makes names unique, which the clash tests depend on. The order of the
// columns matters too: migration appends missing ones in this order.
const auto kItems = db::make_mapping<Item>(
    db::TableSchema{.name = "items", .primary_key = {"id"}, .auto_key = true,
                  .indexes = {{"idx_items_name", {"name"}, true}}},
    base::Fields{db::column("id", &Item::id), db::column("name", &Item::name),
                 db::column("created_at", &Item::created_at), db::column("flag", &Item::flag, "0"),
                 db::column("blob", &Item::blob)});

// Without kOpenUri SQLite could take the whole "file:..." text as a plain file name. The database
// exists only while a connection to it is open, so the caller must hold on to the result.
db::Database open_memory(const std::string& name = "file:mapping?mode=memory&cache=shared") {
  auto db = db::Database::open(name, db::kOpenDefault | db::kOpenUri);
  EXPECT_TRUE(db) << (db ? "" : db.error().text());
  return std::move(*db);
}

TEST(TimeText, WritesUtcAndReadsAnyOffset) {
  struct Case {
    base::Time t;
    std::string text;
  };
  // The second 1714550400 is 08:00 UTC on 2024-05-01. A zero fraction is left out, 500000000 ns
  // shrinks to ".5", and 123456789 ns keeps all nine digits. The default time is year 1, not the
  // Unix epoch.
  const std::vector<Case> cases = {
      {base::Time(), "0001-01-01 00:00:00+00:00"},
      {base::Time::from_unix(1714550400, 500000000), "2024-05-01 08:00:00.5+00:00"},
      {base::Time::from_unix(1714550400, 123456789), "2024-05-01 08:00:00.123456789+00:00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(db::time_text(c.t), c.text);
    auto back = db::parse_time_text(c.text);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, c.t);
  }
  // 10:00 at +02:00 is 08:00 UTC, the same instant as the second case above.
  auto shifted = db::parse_time_text("2024-05-01 10:00:00.5+02:00");
  ASSERT_TRUE(shifted);
  EXPECT_EQ(*shifted, base::Time::from_unix(1714550400, 500000000));
  // Text order is time order, also between whole and fractional seconds.
  EXPECT_LT(db::time_text(base::Time::from_unix(100)), db::time_text(base::Time::from_unix(100, 1)));
  // 5 ns is written .000000005 and 50 ns .00000005, so they part at the eighth digit, 0 against 5.
  // The whole second above sorts first because '+' comes before '.' in ASCII.
  EXPECT_LT(db::time_text(base::Time::from_unix(100, 5)), db::time_text(base::Time::from_unix(100, 50)));
  EXPECT_FALSE(db::parse_time_text("yesterday"));
}

TEST(RecordNotFound, IsUncodedAndRecognisedThroughWraps) {
  const base::Error& err = db::record_not_found();
  EXPECT_EQ(err.text(), "record not found");
  EXPECT_TRUE(err.code().empty());
  EXPECT_TRUE(db::is_record_not_found(base::Error::wrap(err, "lookup")));
  // Equal text is not enough: recognition rests on the error itself, which survives wrapping.
  EXPECT_FALSE(db::is_record_not_found(base::Error("record not found")));
}

TEST(Mapping, InsertAssignsKeysAndReadsBack) {
  db::Database db = open_memory("file:mapping-rw?mode=memory&cache=shared");
  ASSERT_TRUE(db::migrate(db, kItems.schema));
  // The zero byte and 255 show that blobs are stored by length and not cut like C strings.
  Item a{.name = "a", .created_at = base::Time::from_unix(1000, 7), .flag = true, .blob = {0, 1, 255}};
  // The quote would end a string literal if the name were pasted into the SQL; it reads back
  // unchanged only as a bound value.
  Item b{.name = "b'; DROP TABLE items; --"};
  ASSERT_TRUE(db::insert(db, kItems, a));
  ASSERT_TRUE(db::insert(db, kItems, b));
  EXPECT_EQ(a.id, 1u);
  EXPECT_EQ(b.id, 2u);

  auto rows = db::find_all(db, kItems, "ORDER BY id");
  ASSERT_TRUE(rows) << rows.error().text();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].created_at, a.created_at);
  EXPECT_TRUE((*rows)[0].flag);
  EXPECT_EQ((*rows)[0].blob, a.blob);
  EXPECT_EQ((*rows)[1].name, b.name);

  auto missing = db::find_first(db, kItems, "WHERE name = ?", "c");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(db::is_record_not_found(missing.error()));

  b.name = "b2";
  // b already carries key 2 from its insert, so this updates that row and the count stays 2.
  ASSERT_TRUE(db::upsert(db, kItems, b));
  EXPECT_EQ(*db::count_rows(db, kItems.schema, ""), 2);
  EXPECT_EQ(db::find_first(db, kItems, "WHERE id = ?", 2)->name, "b2");

  // The id is 0, so the key cannot clash; only the unique index on name can refuse this row.
  Item dup{.name = "a"};
  auto clash = db::insert(db, kItems, dup);
  ASSERT_FALSE(clash);
  EXPECT_NE(clash.error().text().find("UNIQUE"), std::string::npos);
}

TEST(Mapping, MigrateAddsColumnsAndIndexesAndKeepsRowsAndExtras) {
  db::Database db = open_memory("file:mapping-migrate?mode=memory&cache=shared");
  // The old table lacks created_at, flag, blob and the index, and has a column the schema does not
  // know.
  ASSERT_TRUE(db.exec("CREATE TABLE items (id integer PRIMARY KEY, name text, extra text);"
                      "INSERT INTO items VALUES (5, 'kept', 'x'); CREATE TABLE other (z);"));
  ASSERT_TRUE(db::migrate(db, kItems.schema));
  ASSERT_TRUE(db::migrate(db, kItems.schema));  // a second run finds nothing to do
  auto cols = db::table_columns(db, "items");
  ASSERT_TRUE(cols);
  EXPECT_EQ(*cols, (std::vector<std::string>{"id", "name", "extra", "created_at", "flag", "blob"}));
  auto rows = db::find_all(db, kItems, "");
  ASSERT_TRUE(rows && rows->size() == 1);
  EXPECT_EQ((*rows)[0].name, "kept");
  EXPECT_FALSE((*rows)[0].flag);
  EXPECT_EQ(*db::count_rows(db, db::TableSchema{.name = "other"}, ""), 0);
  // "unique" is an SQL keyword and needs its quotes. The value 1 marks the index as unique.
  auto index = db.prepare("SELECT \"unique\" FROM pragma_index_list('items') WHERE name = 'idx_items_name'");
  ASSERT_TRUE(index && *index->step());
  EXPECT_EQ(index->column_int64(0), 1);
}

TEST(Mapping, StatementLogGetsSqlButNoBoundValues) {
  db::Database db = open_memory("file:mapping-log?mode=memory&cache=shared");
  std::vector<std::string> logged;
  db.set_statement_log([&](std::string_view sql, const base::Error* failure, std::chrono::nanoseconds) {
    logged.push_back(std::string(sql) + (failure ? " | " + failure->text() : ""));
  });
  ASSERT_TRUE(db::migrate(db, kItems.schema));
  Item a{.name = "top-secret"};
  ASSERT_TRUE(db::insert(db, kItems, a));
  Item again{.name = "top-secret"};
  ASSERT_FALSE(db::insert(db, kItems, again));
  // A migration and two inserts ran, yet one entry is expected: a statement is not reported merely
  // because it ran.
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find("INSERT INTO \"items\""), std::string::npos);
  EXPECT_EQ(logged[0].find("top-secret"), std::string::npos);
}

// Two connections of one shared cache write at once: the one that meets a locked table waits
// for the other instead of failing.
TEST(Mapping, SharedCacheWritersWaitForEachOther) {
  const std::string dsn = "file:mapping-locked?mode=memory&cache=shared";
  // Keeps the database alive while the workers' connections come and go; it would vanish with the
  // last one.
  db::Database keep = open_memory(dsn);
  ASSERT_TRUE(db::migrate(keep, kItems.schema));
  std::atomic<int> failures{0};
  // Needs no lock: only the thread that moves failures from 0 to 1 writes it, and it is read after
  // the joins.
  std::string first_failure;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      db::Database db = open_memory(dsn);
      for (int i = 0; i < 100; ++i) {
        // Immediate mode asks for the write lock at the start, so writers queue here and not
        // halfway through.
        auto tx = db::Transaction::begin(db, db::Transaction::Mode::kImmediate);
        // Names run from "0-0" to "3-99" without repeats, so the unique index cannot be the cause
        // of a failure.
        Item item{.name = std::to_string(t) + "-" + std::to_string(i)};
        base::Result<> r = tx ? db::insert(db, kItems, item) : base::Result<>(base::fail(tx.error()));
        if (r) r = tx->commit();
        auto count = db::count_rows(db, kItems.schema, "WHERE name = ?", item.name);
        if (!r || !count) {
          if (failures++ == 0) first_failure = r ? count.error().text() : r.error().text();
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0) << first_failure;
  EXPECT_EQ(*db::count_rows(keep, kItems.schema, ""), 400);
}

// A writer that meets a table another connection holds in an open transaction waits for the
// commit instead of failing.
TEST(Mapping, StepWaitsForAnOpenTransactionOfAnotherConnection) {
  const std::string dsn = "file:mapping-held?mode=memory&cache=shared";
  db::Database holder = open_memory(dsn);
  db::Database waiter = open_memory(dsn);
  ASSERT_TRUE(db::migrate(holder, kItems.schema));
  auto tx = db::Transaction::begin(holder, db::Transaction::Mode::kImmediate);
  ASSERT_TRUE(tx);
  Item held{.name = "held"};
  ASSERT_TRUE(db::insert(holder, kItems, held));

  std::atomic<bool> started{false};
  base::Result<> result;
  std::thread writer([&] {
    started = true;
    Item item{.name = "waited"};
    result = db::insert(waiter, kItems, item);
  });
  while (!started) std::this_thread::yield();
  // Give the writer the chance to meet the lock; the test holds whichever way it goes.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Must come before the join, since the writer may be waiting for this very commit.
  ASSERT_TRUE(tx->commit());
  writer.join();
  EXPECT_TRUE(result) << result.error().text();
  EXPECT_EQ(*db::count_rows(holder, kItems.schema, ""), 2);
}

}  // namespace
