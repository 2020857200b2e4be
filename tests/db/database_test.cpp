/*
 * Exercises a SQLite wrapper through real database files, plus one shared in-memory database. A
 * test opens a connection, prepares or executes SQL on it, and checks both the results and the
 * exact error text. Failures come back as values holding an error, so ASSERT guards a result
 * before it is dereferenced. Stepping a query has two layers: the outer value says whether the
 * step succeeded, the inner bool whether a row is available.
 */
#include "db/database.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "db/transaction.h"
#include "support.h"

namespace {

namespace fs = std::filesystem;

class DatabaseTest : public ::testing::Test {
 protected:

  // Calls within one test that use the same name reach the same file. The check is EXPECT because
  // gtest's ASSERT macros return without a value, which a function returning a Database cannot do.
  db::Database open_file(const std::string& name = "test.db") {
    auto db = db::Database::open((dir_ / name).string());
    EXPECT_TRUE(db.has_value()) << (db ? "" : db.error().text());
    return std::move(*db);
  }

  // Must stay declared before dir_, whose initializer reads it; members are initialized in
  // declaration order.
  test_support::TempDir temp_{"db-test"};
  fs::path dir_ = temp_.path();
};

TEST_F(DatabaseTest, CreatesFileAndRoundTripsEveryBoundType) {
  db::Database db = open_file();
  ASSERT_TRUE(fs::exists(dir_ / "test.db"));
  // The columns have no declared type, so SQLite applies no conversion and each value keeps the
  // storage class it was bound with.
  ASSERT_TRUE(db.exec("CREATE TABLE t (i, d, s, b, n); CREATE TABLE u (x);"));

  auto insert = db.prepare("INSERT INTO t VALUES (?, ?, ?, ?, ?)");
  ASSERT_TRUE(insert) << insert.error().text();
  const std::vector<std::uint8_t> blob = {0, 1, 2, 255};
  // The explicit length of 23 keeps the embedded NUL and everything after it; construction from a
  // plain C string would stop at "a".
  const std::string text("a\0b'\"; DROP TABLE u; --", 23);
  // Bind positions count from 1, while the column reads below count from 0. INT64_MIN would expose
  // any narrowing to 32 bits.
  ASSERT_TRUE(insert->bind_int64(1, INT64_MIN));
  ASSERT_TRUE(insert->bind_double(2, 0.1));
  ASSERT_TRUE(insert->bind_text(3, text));
  ASSERT_TRUE(insert->bind_blob(4, blob));
  ASSERT_TRUE(insert->bind_null(5));
  ASSERT_TRUE(insert->run());
  EXPECT_EQ(db.changes(), 1);
  EXPECT_EQ(db.last_insert_rowid(), 1);

  auto query = db.prepare("SELECT i, d, s, b, n FROM t");
  ASSERT_TRUE(query);
  auto row = query->step();
  ASSERT_TRUE(row && *row);
  EXPECT_EQ(query->column_count(), 5);
  EXPECT_EQ(query->column_type(0), db::ColumnType::kInteger);
  EXPECT_EQ(query->column_int64(0), INT64_MIN);
  EXPECT_EQ(query->column_type(1), db::ColumnType::kFloat);
  EXPECT_EQ(query->column_double(1), 0.1);
  EXPECT_EQ(query->column_type(2), db::ColumnType::kText);
  EXPECT_EQ(query->column_text(2), text);
  EXPECT_EQ(query->column_type(3), db::ColumnType::kBlob);
  EXPECT_EQ(query->column_blob(3), blob);
  EXPECT_TRUE(query->column_is_null(4));
  // The end of the rows is a successful step holding false, not an error.
  row = query->step();
  ASSERT_TRUE(row);
  EXPECT_FALSE(*row);

  // The text went in as data: the table it names is still there.
  EXPECT_TRUE(db.prepare("SELECT x FROM u"));
}

TEST_F(DatabaseTest, EmptyTextAndBlobStayNonNull) {
  db::Database db = open_file();
  // typeof() would return "null" if an empty view, which may carry a null data pointer, were bound
  // as NULL.
  auto q = db.prepare("SELECT typeof(?), typeof(?), length(?)");
  ASSERT_TRUE(q);
  ASSERT_TRUE(q->bind_text(1, std::string_view()));
  ASSERT_TRUE(q->bind_blob(2, std::span<const std::uint8_t>()));
  ASSERT_TRUE(q->bind_text(3, ""));
  ASSERT_TRUE(q->step().value_or(false));
  EXPECT_EQ(q->column_text(0), "text");
  EXPECT_EQ(q->column_text(1), "blob");
  EXPECT_EQ(q->column_int64(2), 0);
}

TEST_F(DatabaseTest, BindAllAndResetReuseTheStatement) {
  db::Database db = open_file();
  ASSERT_TRUE(db.exec("CREATE TABLE kv (k TEXT PRIMARY KEY, v INTEGER, f REAL, z)"));
  auto insert = db.prepare("INSERT INTO kv VALUES (?, ?, ?, ?)");
  ASSERT_TRUE(insert);
  for (int i = 0; i < 3; ++i) {
    std::string key = "k" + std::to_string(i);
    ASSERT_TRUE(insert->bind_all(key, i, 1.5 * i, nullptr));
    ASSERT_TRUE(insert->run());
    // SQLite refuses new bindings on a statement that has been stepped but not reset, so this must
    // precede the next bind_all.
    insert->reset();
  }
  // A constraint failure is reported with SQLite's message, and the statement stays usable.
  ASSERT_TRUE(insert->bind_all("k1", 9, 0.0, nullptr));
  auto dup = insert->run();
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().text(), "UNIQUE constraint failed: kv.k");
  insert->reset();
  // The bool is stored as integer 1, which supplies the last term of the sum of v below.
  ASSERT_TRUE(insert->bind_all("k3", true, 0.0, "z"));
  ASSERT_TRUE(insert->run());

  // Four rows remain because the duplicate k1 was rejected: k0, k1, k2 and k3. Column f adds up to
  // 0 + 1.5 + 3.0 + 0 = 4.5, and v to 4, so the rejected 9 left no trace.
  auto q = db.prepare("SELECT count(*), sum(v), sum(f) FROM kv");
  ASSERT_TRUE(q && q->step().value_or(false));
  EXPECT_EQ(q->column_int64(0), 4);
  EXPECT_EQ(q->column_int64(1), 0 + 1 + 2 + 1);
  EXPECT_EQ(q->column_double(2), 4.5);
}

TEST_F(DatabaseTest, ErrorsCarrySqliteMessages) {
  db::Database db = open_file();
  struct Case {
    const char* sql;
    const char* message;
  };
  // SQLite compiles empty text successfully to no statement at all, so the last message belongs to
  // the wrapper rather than to SQLite.
  const Case cases[] = {
      {"SELEC 1", "near \"SELEC\": syntax error"},
      {"SELECT * FROM missing", "no such table: missing"},
      {"", "statement text holds no statement"},
  };
  for (const Case& c : cases) {
    auto st = db.prepare(c.sql);
    ASSERT_FALSE(st) << c.sql;
    EXPECT_EQ(st.error().text(), c.message) << c.sql;
  }
  // The statements run in order, so the first creates the table and the second collides with it.
  auto ex = db.exec("CREATE TABLE a (x); CREATE TABLE a (x);");
  ASSERT_FALSE(ex);
  EXPECT_EQ(ex.error().text(), "table a already exists");

  auto q = db.prepare("SELECT 1");
  ASSERT_TRUE(q);
  // The query has no parameters, so even position 1 is out of range. SQLite's text says "column"
  // for parameters too.
  auto bad = q->bind_int64(1, 1);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "column index out of range");
}

TEST_F(DatabaseTest, OpenFailuresAreErrors) {
  // SQLite can create a missing file but not its missing parent directories.
  auto missing_dir = db::Database::open((dir_ / "no" / "such" / "dir.db").string());
  ASSERT_FALSE(missing_dir);
  EXPECT_EQ(missing_dir.error().text(), "unable to open database file");

  auto read_only = db::Database::open((dir_ / "absent.db").string(), db::kOpenReadOnly);
  ASSERT_FALSE(read_only);
  EXPECT_FALSE(fs::exists(dir_ / "absent.db"));
}

// The writable connection is a temporary that ends with its statement, leaving an existing file
// for the read-only open, which cannot create one.
TEST_F(DatabaseTest, ReadOnlyConnectionRefusesWrites) {
  { ASSERT_TRUE(open_file().exec("CREATE TABLE t (x)")); }
  auto ro = db::Database::open((dir_ / "test.db").string(), db::kOpenReadOnly);
  ASSERT_TRUE(ro);
  auto w = ro->exec("INSERT INTO t VALUES (1)");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().text(), "attempt to write a readonly database");
}

TEST_F(DatabaseTest, SharedMemoryUriIsOneDatabaseForTwoConnections) {
  // The process id keeps the name distinct between test processes running at once. A shared
  // in-memory database lasts only while a connection to it is open.
  const std::string uri = "file:dbtestmem" + std::to_string(getpid()) + "?mode=memory&cache=shared";
  const int flags = db::kOpenDefault | db::kOpenUri;
  auto a = db::Database::open(uri, flags);
  auto b = db::Database::open(uri, flags);
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->exec("CREATE TABLE t (x); INSERT INTO t VALUES (42);"));
  auto q = b->prepare("SELECT x FROM t");
  ASSERT_TRUE(q && q->step().value_or(false));
  EXPECT_EQ(q->column_int64(0), 42);
  // No file of that name is made: the text was read as a URI.
  EXPECT_FALSE(fs::exists(uri));
}

TEST_F(DatabaseTest, DoubleQuotedStringsFollowTheSetting) {
  db::Database db = open_file();
  ASSERT_TRUE(db.exec("CREATE TABLE t (k TEXT)"));
  ASSERT_TRUE(db.set_double_quoted_strings(false));
  auto off = db.exec("INSERT INTO t VALUES (\"word\")");
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error().text(), "no such column: word");
  ASSERT_TRUE(db.set_double_quoted_strings(true));
  ASSERT_TRUE(db.exec("INSERT INTO t VALUES (\"word\")"));
  // The setting acts when SQL is compiled, so this query must be prepared after it is turned on.
  auto q = db.prepare("SELECT k FROM t WHERE k = \"word\"");
  ASSERT_TRUE(q && q->step().value_or(false));
  EXPECT_EQ(q->column_text(0), "word");
}

TEST_F(DatabaseTest, TransactionCommitsOrRollsBack) {
  db::Database db = open_file();
  ASSERT_TRUE(db.exec("CREATE TABLE t (x)"));
  {
    auto tx = db::Transaction::begin(db);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(db.exec("INSERT INTO t VALUES (1)"));
  }  // dropped: rolled back
  {
    auto tx = db::Transaction::begin(db);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(db.exec("INSERT INTO t VALUES (2)"));
    ASSERT_TRUE(tx->commit());
    // A finished transaction cannot be committed twice; the second call reports failure.
    EXPECT_FALSE(tx->commit());
  }
  {
    auto tx = db::Transaction::begin(db);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(db.exec("INSERT INTO t VALUES (3)"));
    ASSERT_TRUE(tx->rollback());
  }
  // Concatenating the values shows which insert survived, which a count of 1 would not.
  auto q = db.prepare("SELECT group_concat(x) FROM t");
  ASSERT_TRUE(q && q->step().value_or(false));
  EXPECT_EQ(q->column_text(0), "2");

  // Another connection sees only what was committed.
  auto other = db::Database::open((dir_ / "test.db").string());
  ASSERT_TRUE(other);
  auto q2 = other->prepare("SELECT count(*) FROM t");
  ASSERT_TRUE(q2 && q2->step().value_or(false));
  EXPECT_EQ(q2->column_int64(0), 1);
}

TEST_F(DatabaseTest, ClosedDatabaseReportsErrors) {
  db::Database db = open_file();
  auto st = db.prepare("SELECT 1");
  ASSERT_TRUE(st);
  // Closing happens while st is still unfinalized, so new work is refused although st can still
  // step.
  db.close();
  EXPECT_FALSE(db.is_open());
  EXPECT_EQ(db.exec("SELECT 1").error().text(), "database is closed");
  EXPECT_EQ(db.prepare("SELECT 1").error().text(), "database is closed");
  // A statement prepared before close still finishes cleanly.
  EXPECT_TRUE(st->step().value_or(false));
  st->finalize();
  // Once finalized, the statement reports an error on step instead of a row.
  EXPECT_FALSE(st->step());
}

}  // namespace
