/*
 * Checks how the cache database is made, brought up from older table layouts, read, written,
 * closed and refused. The fixture prepares paths and a log file but opens nothing, so a test can
 * first plant an old database, a junk file or a folder with another owner. Results are read
 * through the cache and also from outside, with the sqlite3 command for stored bytes and the log
 * for the migrations that ran. Failures that end the process are run in a child process by the
 * death tests. The tests about closing share one table of operations, so an operation added there
 * is covered by both.
 */
#include "launcher/cache/meta_cache.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json/json.h"
#include "base/log.h"
#include "support.h"

namespace {

namespace fs = std::filesystem;
using launcher::metaCache;
using launcher::Settings;
using launcher::WindowGeometry;

// What `sqlite3 cache.db .schema` prints for a cache made from scratch.
constexpr std::string_view kExpectedSchema =
    "CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);\n"
    "CREATE TABLE settings (json TEXT NOT NULL);\n"
    "CREATE TABLE apps (file INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL, "
    "vmaj INTEGER NOT NULL, vmin INTEGER NOT NULL, vpat INTEGER NOT NULL, vrel TEXT);\n"
    "CREATE TABLE sqlite_sequence(name,seq);\n"
    "CREATE TABLE deps (name TEXT PRIMARY KEY, app TEXT NOT NULL, "
    "vrsn TEXT NOT NULL default \"\", logo TEXT NOT NULL, encl TEXT NOT NULL default \"\", "
    "updt TEXT NOT NULL default \"\", rels TEXT NOT NULL default \"\", conf TEXT NOT NULL, "
    "csig TEXT NOT NULL, cert TEXT NOT NULL default \"\", time INTEGER NOT NULL default \"\", "
    "lastLaunched INTEGER NOT NULL default 0);\n"
    "CREATE TABLE appWindow (x INTEGER NOT NULL, y INTEGER NOT NULL, "
    "w INTEGER NOT NULL, h INTEGER NOT NULL);\n";

// In the order in which the program applies them. OldSchemaCase::migrations holds indexes into
// this array, so a new migration belongs at the end, or the indexes shift. The lines are compared
// whole, down to the spacing.
constexpr std::array<std::string_view, 7> kMigrationLines = {
    "Migration applied: ALTER TABLE deps ADD COLUMN cert TEXT NOT NULL default \"\";",
    "Migration applied: ALTER TABLE deps ADD COLUMN time INTEGER NOT NULL default 0;",
    "Migration applied: ALTER TABLE deps ADD COLUMN updt TEXT NOT NULL default \"\";",
    "Migration applied: ALTER TABLE deps ADD COLUMN rels TEXT NOT NULL default \"\";",
    "Migration applied: ALTER TABLE deps ADD COLUMN encl TEXT NOT NULL default \"\";",
    "Migration applied: ALTER TABLE deps ADD COLUMN vrsn TEXT NOT NULL default \"\";",
    "Migration applied: ALTER TABLE deps ADD COLUMN lastLaunched INTEGER NOT NULL default 0;",
};

// Text that does not parse fails the test but still returns a value, since ASSERT cannot be used
// in a function with a result.
launcher::SemVer semver(std::string_view text) {
  launcher::SemVer v;
  EXPECT_TRUE(v.unmarshal_text(text)) << text;
  return v;
}

// The standard output of a command that must succeed.
std::string run_command(const std::string& command) {
  const test_support::CommandResult r = test_support::run_command_stdout(command);
  EXPECT_EQ(r.status, 0) << command;
  return r.output;
}

// Gives each test its own temporary root with the cache folder two levels below it. SetUp creates
// neither level, so opening must make both, and tests that need the folder beforehand create it
// themselves.
class MetaCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The space in the folder name is useful: commands that forget to quote the path fail.
    dir_ = (root_ / "com.zandmark" / "Varnic Connect").string();
    log_path_ = (root_ / "test.log").string();
    ASSERT_TRUE(base::set_log_file(log_path_));
  }
  void TearDown() override {
    base::reset_log_to_stderr();
  }

  std::string db_path() const { return metaCache::database_path(dir_); }

  // Runs SQL through the sqlite3 command on the cache file.
  std::string sqlite(const std::string& sql) const {
    // The SQL stands inside single quotes for the shell, so it must not contain any. That is why
    // the statements in these tests write their texts in double quotes, which the shell's SQLite
    // accepts as strings.
    return run_command("sqlite3 '" + db_path() + "' '" + sql + "'");
  }

  // The log's lines without their time stamps.
  std::vector<std::string> log_lines() const {
    std::ifstream in(log_path_);
    std::vector<std::string> lines;
    std::string line;
    // The stamp is 10 characters of date, a space, 8 of time and a space, 20 in all. Shorter lines
    // are kept whole, because substr throws when it starts past the end.
    while (std::getline(in, line)) {
      // "YYYY/MM/DD HH:MM:SS " comes first.
      lines.push_back(line.size() >= 20 ? line.substr(20) : line);
    }
    return lines;
  }

  // The log runs on across several openings within one test, so comparing this list before and
  // after a second opening shows whether that opening migrated anything.
  std::vector<std::string> migration_lines() const {
    std::vector<std::string> out;
    for (auto& l : log_lines()) {
      if (l.starts_with("Migration applied: ")) out.push_back(l);
    }
    return out;
  }

  // Must stay before root_, which is initialized from its path.
  test_support::TempDir temp_{"meta-cache-test"};
  fs::path root_ = temp_.path();
  std::string dir_;
  std::string log_path_;
};

TEST_F(MetaCacheTest, NewCacheHasTheSchemaAndVersionAndNoMigrationLines) {
  metaCache cache = metaCache::open(dir_);
  EXPECT_EQ(cache.directory(), dir_);
  EXPECT_EQ(db_path(), dir_ + "/cache.db");
  ASSERT_TRUE(fs::is_directory(dir_));
  // The folder's mode must be exactly 0755: others may read it but not write to it.
  EXPECT_EQ(fs::status(dir_).permissions() & fs::perms::all,
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                fs::perms::others_read | fs::perms::others_exec);

  EXPECT_EQ(run_command("sqlite3 '" + db_path() + "' .schema"), kExpectedSchema);
  EXPECT_EQ(sqlite("SELECT key, value FROM meta;"), "version|4.0.16\n");
  // A new database is created with all the columns in place, so there is nothing to migrate and
  // nothing to log.
  EXPECT_TRUE(migration_lines().empty());

  auto meta = cache.get_launcher_meta();
  ASSERT_TRUE(meta) << meta.error().text();
  EXPECT_EQ(*meta, (std::map<std::string, std::string>{{"version", "4.0.16"}}));
}

TEST_F(MetaCacheTest, AFirstStartMakesAWholePrivateDatabaseAndLeavesNothingBeside) {
  fs::create_directories(dir_);
  // A start that ended before its database was linked into place left this.
  { std::ofstream(db_path() + "-new") << "half a database"; }
  // The value tells who made the database: true means this call did, false that one was already
  // there. The half-written file left under the "-new" name must not stop it or end up in the
  // result.
  auto made = metaCache::make_database(db_path(), "4.0.16");
  ASSERT_TRUE(made) << made.error().text();
  EXPECT_TRUE(*made);
  // The file itself is 0600, stricter than its folder.
  EXPECT_EQ(fs::status(db_path()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(run_command("sqlite3 '" + db_path() + "' .schema"), kExpectedSchema);
  EXPECT_EQ(sqlite("SELECT key, value FROM meta;"), "version|4.0.16\n");
  EXPECT_EQ(sqlite("PRAGMA journal_mode;"), "delete\n");  // the made file's own mode was never stored
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
  // Neither the "-new" file nor a journal may remain next to the database.
  EXPECT_EQ(names, std::vector<std::string>{"cache.db"});
}

// Two first starts on one home at the same moment, as two processes: each round both succeed,
// exactly one makes the database, and what lies under its name is whole.
TEST_F(MetaCacheTest, TwoFirstStartsAtOnceLeaveOneWholeDatabase) {
  // A single round may miss the moment when the two overlap, so the race is run many times, each
  // from an empty folder.
  constexpr int kRounds = 60;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // The pipe is a starting gate. Both children block in read, and closing the parent's write end
    // gives them end of file together. Each child first closes its own copy of the write end,
    // because while that is open the read would wait forever.
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    std::array<pid_t, 2> starts{};
    for (pid_t& pid : starts) {
      pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        ::close(go[1]);
        char c;
        (void)::read(go[0], &c, 1);  // both leave this at once, when the parent closes its end
        // The child reports through its exit code: 0 for made, 1 for found, 2 for failed. It
        // leaves with _exit so that it neither goes on with the test nor runs the exit handlers
        // inherited from the parent.
        auto made = metaCache::make_database(db_path(), "4.0.16");
        if (!made) std::fprintf(stderr, "make_database: %s\n", made.error().text().c_str());
        ::_exit(!made ? 2 : *made ? 0 : 1);
      }
    }
    ::close(go[0]);
    ::close(go[1]);
    std::array<int, 2> codes{};
    for (std::size_t i = 0; i < starts.size(); ++i) {
      int status = 0;
      ASSERT_EQ(::waitpid(starts[i], &status, 0), starts[i]);
      // A child killed by a signal has no exit code, so that case is ruled out before the code is
      // read.
      ASSERT_TRUE(WIFEXITED(status));
      codes[i] = WEXITSTATUS(status);
    }
    // Either child may win. Sorting turns both outcomes into {0, 1}, while two makers would give
    // {0, 0} and a failure would bring in a 2.
    std::sort(codes.begin(), codes.end());
    ASSERT_EQ(codes, (std::array<int, 2>{0, 1})) << "0: made it, 1: found it made, 2: failed";
    ASSERT_EQ(sqlite("PRAGMA integrity_check;"), "ok\n");
    ASSERT_EQ(run_command("sqlite3 '" + db_path() + "' .schema"), kExpectedSchema);
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
    ASSERT_EQ(names, std::vector<std::string>{"cache.db"});
  }
}

TEST_F(MetaCacheTest, ADatabaseAlreadyThereIsLeftAsItIs) {
  {
    // The block ends the cache object's life before the file is measured.
    metaCache cache = metaCache::open(dir_);
    ASSERT_TRUE(cache.set_auto_updated_version(semver("4.2.0")));
  }
  const auto size = fs::file_size(db_path());
  // A version that differs from the stored one, so that writing it would show in the meta table
  // below.
  auto made = metaCache::make_database(db_path(), "9.9.9");
  ASSERT_TRUE(made) << made.error().text();
  EXPECT_FALSE(*made);
  EXPECT_EQ(fs::file_size(db_path()), size);
  EXPECT_EQ(sqlite("SELECT key, value FROM meta ORDER BY key;"), "AutoUpdatedVersion|4.2.0\nversion|4.0.16\n");
  EXPECT_FALSE(fs::exists(db_path() + "-new"));
}

TEST_F(MetaCacheTest, ACacheMadeOnItsOwnThreadAnswersOnlyFromItsWholeDatabase) {
  fs::create_directories(dir_);
  // Atomic because the callback sets it on the thread that makes the database, while the test
  // reads it on its own.
  std::atomic<bool> linked{false};
  auto cache = metaCache::open_new(dir_, [&](const std::string& path) {
    EXPECT_EQ(path, db_path());
    // Slow on purpose: an operation that did not wait would run before the database is there.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    linked = fs::exists(path);
  });
  ASSERT_TRUE(cache);
  EXPECT_TRUE(cache->new_database());
  // Called while the callback is probably still asleep. It has to wait for the database, so linked
  // is already true when it returns; without the wait the check after it would read false. linked
  // also records that the file existed under its final name when the callback ran.
  ASSERT_TRUE(cache->save_settings_json(R"({"applicationPort":8085})"));
  EXPECT_TRUE(linked);
  auto settings = cache->get_settings();
  ASSERT_TRUE(settings) << settings.error().text();
  EXPECT_EQ(settings->application_port, 8085);
  EXPECT_EQ(run_command("sqlite3 '" + db_path() + "' .schema"), kExpectedSchema);
  EXPECT_EQ(fs::status(db_path()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_FALSE(fs::exists(db_path() + "-new"));
}

TEST_F(MetaCacheTest, ACacheMadeOnItsOwnThreadClosesOnceItIsMade) {
  fs::create_directories(dir_);
  auto cache = metaCache::open_new(dir_);
  ASSERT_TRUE(cache);
  // Called straight after open_new, when the database may not be finished. close must wait for the
  // making thread, or the schema read next could be incomplete or absent.
  cache->close();
  EXPECT_EQ(run_command("sqlite3 '" + db_path() + "' .schema"), kExpectedSchema);
  auto settings = cache->get_settings_json();
  ASSERT_FALSE(settings);
  EXPECT_EQ(settings.error().code(), launcher::kDbUnavailable);
}

TEST_F(MetaCacheTest, OnlyAFolderWithoutADatabaseGetsOneMadeOnItsOwnThread) {
  {
    metaCache cache = metaCache::open(dir_);
    EXPECT_FALSE(cache.new_database());
    ASSERT_TRUE(cache.set_auto_updated_version(semver("4.2.0")));
  }
  // With a database in place open_new returns nothing and leaves the file alone, so a caller has
  // to use open for it.
  EXPECT_FALSE(metaCache::open_new(dir_));
  EXPECT_EQ(sqlite("SELECT key, value FROM meta ORDER BY key;"), "AutoUpdatedVersion|4.2.0\nversion|4.0.16\n");
}

TEST_F(MetaCacheTest, DefaultsOfTheCreatedDepsTable) {
  metaCache cache = metaCache::open(dir_);
  // The declared defaults, as a row that names only the columns without one shows them.
  sqlite("INSERT INTO deps (name, app, logo, conf, csig) VALUES (\"d\", \"a\", \"l\", \"c\", \"s\");");
  // quote() tells an empty text, shown as '', from a number and from NULL. In a new table time
  // defaults to the empty text, which SQLite keeps even in an INTEGER column; a table that gains
  // the column by migration gets 0.
  EXPECT_EQ(sqlite("SELECT quote(vrsn), quote(encl), quote(updt), quote(rels), quote(cert), quote(time), "
                   "quote(lastLaunched) FROM deps;"),
            "''|''|''|''|''|''|0\n");
}

// One older layout of the deps table and the migrations it needs. The numbers in migrations are
// indexes into kMigrationLines.
struct OldSchemaCase {
  const char* name;
  const char* deps_columns;      // the deps table of the older program
  std::vector<int> migrations;   // which of the seven apply, in order
};

// gtest finds this by the argument's type, so it has to stay in the same namespace as
// OldSchemaCase. It then prints the case's name and not its raw bytes.
void PrintTo(const OldSchemaCase& c, std::ostream* os) { *os << c.name; }

// Inherits the paths and helpers of MetaCacheTest and adds the layout as parameter.
class MetaCacheMigrationTest : public MetaCacheTest,
                               public ::testing::WithParamInterface<OldSchemaCase> {};

TEST_P(MetaCacheMigrationTest, OldDepsTableGainsItsMissingColumnsAndKeepsItsRows) {
  const OldSchemaCase& c = GetParam();
  fs::create_directories(dir_);
  // The whole script stands in single quotes for the shell, so its texts are in double quotes and
  // a double quote inside a text is doubled: the settings row really holds {"sortDeps":true}. Its
  // rowid is 1, the row that the cache reads and replaces.
  run_command("sqlite3 '" + db_path() + "' '"
              "CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
              "INSERT INTO meta VALUES (\"version\", \"3.9.0\");"
              "CREATE TABLE settings (json TEXT NOT NULL);"
              "INSERT INTO settings (rowid, json) VALUES (1, \"{\"\"sortDeps\"\":true}\");"
              "CREATE TABLE apps (file INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL, "
              "vmaj INTEGER NOT NULL, vmin INTEGER NOT NULL, vpat INTEGER NOT NULL, vrel TEXT);"
              "INSERT INTO apps (name, vmaj, vmin, vpat, vrel) VALUES (\"portal\", 4, 2, 1, \"\");"
              "CREATE TABLE deps (" + std::string(c.deps_columns) + ");"
              "INSERT INTO deps (name, app, logo, conf, csig) VALUES (\"east\", \"portal\", \"L\", \"{}\", \"SIG\");"
              "INSERT INTO deps (name, app, logo, conf, csig) VALUES (\"west\", \"portal\", \"M\", \"[]\", \"SIG2\");'");

  metaCache cache = metaCache::open(dir_);

  std::vector<std::string> expected;
  for (int m : c.migrations) expected.emplace_back(kMigrationLines[m]);
  // Compares order as well as content, so migrations applied in another sequence fail too.
  EXPECT_EQ(migration_lines(), expected);

  // Every row is still there; each added column holds its migration's default.
  EXPECT_EQ(sqlite("SELECT name, app, logo, conf, csig, quote(cert), quote(time), quote(updt), quote(rels), "
                   "quote(encl), quote(vrsn), quote(lastLaunched) FROM deps ORDER BY name;"),
            "east|portal|L|{}|SIG|''|0|''|''|''|''|0\n"
            "west|portal|M|[]|SIG2|''|0|''|''|''|''|0\n");
  EXPECT_EQ(sqlite("SELECT file, name, vmaj, vmin, vpat, quote(vrel) FROM apps;"), "1|portal|4|2|1|''\n");
  // The older program's 3.9.0 has been replaced by the running version.
  EXPECT_EQ(sqlite("SELECT value FROM meta WHERE key = \"version\";"), "4.0.16\n");
  auto settings = cache.get_settings_json();
  ASSERT_TRUE(settings);
  EXPECT_EQ(*settings, "{\"sortDeps\":true}");

  // Nothing is left to do at the next start.
  cache.close();
  // Logs to the same file as the first opening. An unchanged list therefore means that the second
  // opening added no migration line.
  metaCache again = metaCache::open(dir_);
  EXPECT_EQ(migration_lines(), expected);
}

// The layouts lack all seven columns, the last four and just the last one. For example,
// HasCertTimeUpdt already has what entries 0 to 2 add, so 3 to 6 remain. The lambda's names become
// part of the test names, so they must be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    OldSchemas, MetaCacheMigrationTest,
    ::testing::Values(
        OldSchemaCase{"Oldest",
                      "name TEXT PRIMARY KEY, app TEXT NOT NULL, logo TEXT NOT NULL, conf TEXT NOT NULL, "
                      "csig TEXT NOT NULL",
                      {0, 1, 2, 3, 4, 5, 6}},
        OldSchemaCase{"HasCertTimeUpdt",
                      "name TEXT PRIMARY KEY, app TEXT NOT NULL, logo TEXT NOT NULL, conf TEXT NOT NULL, "
                      "csig TEXT NOT NULL, cert TEXT NOT NULL default \"\", time INTEGER NOT NULL default 0, "
                      "updt TEXT NOT NULL default \"\"",
                      {3, 4, 5, 6}},
        OldSchemaCase{"LacksOnlyLastLaunched",
                      "name TEXT PRIMARY KEY, app TEXT NOT NULL, vrsn TEXT NOT NULL default \"\", "
                      "logo TEXT NOT NULL, encl TEXT NOT NULL default \"\", updt TEXT NOT NULL default \"\", "
                      "rels TEXT NOT NULL default \"\", conf TEXT NOT NULL, csig TEXT NOT NULL, "
                      "cert TEXT NOT NULL default \"\", time INTEGER NOT NULL default 0",
                      {6}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(MetaCacheTest, ReopeningAppliesNothingAndRecordsEachProgramsVersion) {
  {
    // The comma expression makes the folder and then yields dir_. This path skips metaCache::open,
    // and SQLite does not create missing folders.
    auto db = db::Database::open(metaCache::database_path((fs::create_directories(dir_), dir_)));
    ASSERT_TRUE(db);
    // The third argument is the version to record, so this stands for a start of another program
    // version on the same cache.
    metaCache other = metaCache::init_cache(std::move(*db), dir_, "4.1.0-rc1");
    auto meta = other.get_launcher_meta();
    ASSERT_TRUE(meta);
    EXPECT_EQ(meta->at("version"), "4.1.0-rc1");
  }
  metaCache cache = metaCache::open(dir_);
  auto meta = cache.get_launcher_meta();
  ASSERT_TRUE(meta);
  // The last program to start leaves its version, even when that is lower: 4.1.0-rc1 gives way to
  // 4.0.16.
  EXPECT_EQ(meta->at("version"), "4.0.16");
  EXPECT_TRUE(migration_lines().empty());
  EXPECT_EQ(run_command("sqlite3 '" + db_path() + "' .schema"), kExpectedSchema);
}

TEST_F(MetaCacheTest, WorksOnAConnectionThatReadsDoubleQuotesAsNames) {
  fs::create_directories(dir_);
  auto db = db::Database::open(db_path());
  ASSERT_TRUE(db);
  // After this SQLite takes "x" as a column name and no longer as a text. It is set before
  // init_cache, so the statements that create and prepare everything run under the strict rule.
  ASSERT_TRUE(db->set_double_quoted_strings(false));
  metaCache cache = metaCache::init_cache(std::move(*db), dir_);
  ASSERT_TRUE(cache.set_auto_updated_version(semver("4.0.20")));
  auto got = cache.lookup_auto_updated_version();
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ((*got)->to_string(), "4.0.20");
  EXPECT_EQ(sqlite("SELECT key, value FROM meta ORDER BY key;"), "AutoUpdatedVersion|4.0.20\nversion|4.0.16\n");
  // A strict reader of the file (as newer sqlite3 shells are by default) takes the schema too.
  // (The shell echoes each setting before the query's output.)
  const std::string strict =
      run_command("sqlite3 -cmd '.dbconfig dqs_ddl off' -cmd '.dbconfig dqs_dml off' '" + db_path() +
                  "' 'INSERT INTO deps (name, app, logo, conf, csig) VALUES (1, 2, 3, 4, 5); "
                  "SELECT quote(vrsn), quote(time) FROM deps;'");
  EXPECT_TRUE(strict.ends_with("dqs_dml off\n''|''\n")) << strict;
}

TEST_F(MetaCacheTest, SettingsTextIsStoredByteForByte) {
  metaCache cache = metaCache::open(dir_);
  auto none = cache.get_settings_json();
  ASSERT_TRUE(none);
  // Without a stored row the text is an empty JSON object, so a caller can decode the answer
  // without a special case.
  EXPECT_EQ(*none, "{}");

  // Saving does not parse. The texts cover odd spacing with raw UTF-8 next to an escape, words
  // that would drop a table if they were pasted into a statement, and an empty text, which must
  // come back empty and not as "{}".
  const std::string texts[] = {
      R"({"applicationPort":8085,"preferredBrowser":null,"connectUpdateBaseURL":"","sortDeps":false})",
      "{ \"applicationPort\" : 8081 ,\n\t\"x\": \"caf\xc3\xa9 \\u00e9\" }",
      "not json at all; DROP TABLE settings; --",
      "",
  };
  for (const std::string& text : texts) {
    ASSERT_TRUE(cache.save_settings_json(text));
    auto got = cache.get_settings_json();
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, text);
  }
  // One row only, replaced by every save.
  EXPECT_EQ(sqlite("SELECT rowid, json FROM settings;"), "1|\n");
  EXPECT_EQ(sqlite("SELECT count(*) FROM deps;"), "0\n");
}

TEST_F(MetaCacheTest, SettingsRecordHasItsExactJson) {
  Settings zero;
  // All four fields are written even when unset, in a fixed order, with null for the browser.
  EXPECT_EQ(base::json::encode(zero).value_or("<error>"),
            R"({"applicationPort":0,"preferredBrowser":null,"connectUpdateBaseURL":"","sortDeps":false})");

  // What the settings route stores for a body of {"applicationPort": 8085}.
  Settings from_body;
  // Fields missing from the body keep their initial values.
  ASSERT_TRUE(base::json::decode(R"({"applicationPort": 8085})", from_body));
  EXPECT_EQ(base::json::encode(from_body).value_or("<error>"),
            R"({"applicationPort":8085,"preferredBrowser":null,"connectUpdateBaseURL":"","sortDeps":false})");

  Settings full;
  // The input has the fields in another order and a key the record does not know. The output
  // returns to the fixed order, drops "other" and puts "command" before "displayName" inside the
  // browser object.
  ASSERT_TRUE(base::json::decode(
      R"({"sortDeps":true,"preferredBrowser":{"displayName":"Mozilla Firefox","command":"firefox"},)"
      R"("connectUpdateBaseURL":"https://updates.example/","applicationPort":8089,"other":1})",
      full));
  EXPECT_EQ(base::json::encode(full).value_or("<error>"),
            R"({"applicationPort":8089,"preferredBrowser":{"command":"firefox","displayName":"Mozilla Firefox"},)"
            R"("connectUpdateBaseURL":"https://updates.example/","sortDeps":true})");
}

TEST_F(MetaCacheTest, GetSettingsDecodesTheStoredText) {
  metaCache cache = metaCache::open(dir_);
  auto none = cache.get_settings();
  // With nothing stored the "{}" is decoded, which leaves all fields at their initial values.
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_EQ(none->application_port, 0);
  EXPECT_TRUE(none->preferred_browser.is_null());
  EXPECT_EQ(none->connect_update_base_url, "");
  EXPECT_FALSE(none->sort_deps);

  // The browser field takes any JSON value: a string here, an object in the test above.
  ASSERT_TRUE(cache.save_settings_json(R"({"applicationPort":8085,"preferredBrowser":"Firefox"})"));
  auto some = cache.get_settings();
  ASSERT_TRUE(some) << some.error().text();
  EXPECT_EQ(some->application_port, 8085);
  ASSERT_TRUE(some->preferred_browser.is_string());
  EXPECT_EQ(some->preferred_browser.as_string(), "Firefox");
  EXPECT_FALSE(some->sort_deps);

  // A text for a number, a text for a boolean, and JSON that ends too early. Saving accepts all
  // three, and the failure appears only when the text is decoded.
  for (const char* bad : {R"({"applicationPort":"8085"})", R"({"sortDeps":"yes"})", "{"}) {
    ASSERT_TRUE(cache.save_settings_json(bad));
    EXPECT_FALSE(cache.get_settings()) << bad;
    // The text itself is still handed out unchanged.
    EXPECT_EQ(cache.get_settings_json().value_or(""), bad);
  }
}

TEST_F(MetaCacheTest, WindowGeometryRoundTrip) {
  metaCache cache = metaCache::open(dir_);
  auto fresh = cache.get_app_window();
  ASSERT_TRUE(fresh);
  // Without a stored row the window is 800 by 600 at the origin.
  EXPECT_EQ(*fresh, (WindowGeometry{0, 0, 800, 600}));

  // Negative positions must survive, and so must a size of zero, which is a stored value and must
  // not be swapped for the default. The last entry is the one that the checks below expect to find
  // on disk.
  const WindowGeometry cases[] = {{100, 80, 1040, 912}, {-1920, -5, 1, 2}, {0, 0, 0, 0}, {7, 8, 9, 10}};
  for (const WindowGeometry& g : cases) {
    ASSERT_TRUE(cache.save_app_window(g));
    auto got = cache.get_app_window();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, g);
  }
  // Four saves leave one row with rowid 1, so a save replaces the row and does not add another.
  EXPECT_EQ(sqlite("SELECT rowid, x, y, w, h FROM appWindow;"), "1|7|8|9|10\n");

  cache.close();
  metaCache again = metaCache::open(dir_);
  EXPECT_EQ(again.get_app_window().value_or(WindowGeometry{}), (WindowGeometry{7, 8, 9, 10}));
}

TEST_F(MetaCacheTest, WindowValuesThatCannotBeReadStayZero) {
  metaCache cache = metaCache::open(dir_);
  // SQLite keeps "wide" as text in the INTEGER column, so reading w fails.
  sqlite("INSERT INTO appWindow (rowid, x, y, w, h) VALUES (1, 5, 6, \"wide\", 9);");
  // x and y were read before the bad value and keep 5 and 6; h stays 0 although the row holds 9.
  // The fallback of ones differs from the expected result, so an error could not pass for it.
  EXPECT_EQ(cache.get_app_window().value_or(WindowGeometry{1, 1, 1, 1}), (WindowGeometry{5, 6, 0, 0}));
}

TEST_F(MetaCacheTest, AutoUpdatedVersionAndMeta) {
  metaCache cache = metaCache::open(dir_);
  auto none = cache.lookup_auto_updated_version();
  // No stored version is a success without a value, unlike the malformed one at the end of this
  // test.
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_FALSE(none->has_value());

  ASSERT_TRUE(cache.set_auto_updated_version(semver("4.0.17")));
  ASSERT_TRUE(cache.set_auto_updated_version(semver("v4.0.18-rc2")));
  auto got = cache.lookup_auto_updated_version();
  ASSERT_TRUE(got && got->has_value());
  // The second call replaced the first. The row read next shows that the text is kept as it was
  // given, with its leading "v".
  EXPECT_EQ(**got, semver("v4.0.18-rc2"));

  EXPECT_EQ(sqlite("SELECT key, value FROM meta ORDER BY key;"), "AutoUpdatedVersion|v4.0.18-rc2\nversion|4.0.16\n");
  // A row that does not hold two texts is left out of the metadata.
  sqlite("INSERT INTO meta (key, value) VALUES (NULL, \"orphan\");");
  auto meta = cache.get_launcher_meta();
  ASSERT_TRUE(meta) << meta.error().text();
  EXPECT_EQ(*meta, (std::map<std::string, std::string>{{"AutoUpdatedVersion", "v4.0.18-rc2"}, {"version", "4.0.16"}}));

  // Only two numbers, so the text is not a version. The error quotes it, which helps to find the
  // bad row.
  sqlite("UPDATE meta SET value = \"4.0\" WHERE key = \"AutoUpdatedVersion\";");
  auto bad = cache.lookup_auto_updated_version();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "bad version string in database: \"4.0\"");
}

// Every operation of the cache, each returning only whether it failed with db-unavailable.
std::vector<std::pair<const char*, std::function<base::Result<>(const metaCache&)>>> all_operations() {
  // Reduces results of different types to one that keeps just the error, so that all the
  // operations fit in one list.
  auto drop = [](auto r) -> base::Result<> {
    if (!r) return base::fail(r.error());
    return {};
  };
  // The window saved here, {1, 2, 3, 4}, is what the test after close looks for on disk; the two
  // must change together.
  return {
      {"get_settings_json", [=](const metaCache& c) { return drop(c.get_settings_json()); }},
      {"get_settings", [=](const metaCache& c) { return drop(c.get_settings()); }},
      {"save_settings_json", [=](const metaCache& c) { return c.save_settings_json("{}"); }},
      {"get_app_window", [=](const metaCache& c) { return drop(c.get_app_window()); }},
      {"save_app_window", [=](const metaCache& c) { return c.save_app_window({1, 2, 3, 4}); }},
      {"get_launcher_meta", [=](const metaCache& c) { return drop(c.get_launcher_meta()); }},
      {"lookup_auto_updated_version", [=](const metaCache& c) { return drop(c.lookup_auto_updated_version()); }},
      {"set_auto_updated_version", [=](const metaCache& c) { return c.set_auto_updated_version(semver("1.2.3")); }},
  };
}

TEST_F(MetaCacheTest, AfterCloseEveryCallOnEveryCopyFailsAtOnce) {
  metaCache cache = metaCache::open(dir_);
  // A copy refers to the same underlying state, so closing one closes the other.
  metaCache copy = cache;
  // Everything has to work first; otherwise the failures after close would prove nothing.
  for (auto& [name, op] : all_operations()) EXPECT_TRUE(op(copy)) << name;

  cache.close();
  cache.close();  // a second close changes nothing
  for (const metaCache* c : {&cache, &copy}) {
    for (auto& [name, op] : all_operations()) {
      auto r = op(*c);
      ASSERT_FALSE(r) << name;
      EXPECT_EQ(r.error().code(), "db-unavailable") << name;
      EXPECT_EQ(r.error().text(), "cache database is closed") << name;
    }
  }
  // The data written before close is on disk.
  EXPECT_EQ(sqlite("SELECT x, y, w, h FROM appWindow;"), "1|2|3|4\n");
}

TEST_F(MetaCacheTest, CloseWhileOtherThreadsUseTheCacheNeverDeadlocks) {
  metaCache cache = metaCache::open(dir_);
  // Built once before the threads start. They share the list by reference and just call its
  // entries.
  const auto ops = all_operations();
  constexpr int kThreads = 8;
  std::atomic<int> started{0};
  std::atomic<int> succeeded{0};
  std::vector<std::thread> threads;
  // Sized in advance so that each thread writes only its own slot and no lock is needed.
  std::vector<std::string> failures(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it, and each thread holds its own
    // copy of the cache. Everything else is shared by reference and outlives the threads, which
    // are joined below.
    threads.emplace_back([&, t, copy = cache] {
      ++started;
      // Each thread keeps calling until the cache tells it that it is closed; any other
      // failure is a fault.
      for (std::size_t i = t;; ++i) {
        // Starting at t spreads the threads over different operations: with eight threads and
        // eight operations, each begins on another one.
        auto& [name, op] = ops[i % ops.size()];
        auto r = op(copy);
        if (r) {
          ++succeeded;
          continue;
        }
        // Both kinds of fault are noted here and judged after the join, on the main thread.
        if (r.error().code() != "db-unavailable") failures[t] = std::string(name) + ": " + r.error().text();
        // Once one call has seen the closed cache, all later ones must too.
        for (auto& [name2, op2] : ops) {
          auto again = op2(copy);
          if (again || again.error().code() != "db-unavailable") failures[t] = std::string(name2) + " after close";
        }
        return;
      }
    });
  }
  while (started.load() < kThreads) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  cache.close();
  // A deadlock between close and a caller would show as a join that does not return.
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], "") << "thread " << t;
  // Shows that some calls did succeed before the close, so the test did not merely watch a closed
  // cache.
  EXPECT_GT(succeeded.load(), 0);
}

using MetaCacheDeathTest = MetaCacheTest;

TEST_F(MetaCacheDeathTest, UnusableFilesEndTheProcessWithOneLine) {
  // SetUp sent the log to a file, but EXPECT_EXIT matches what the child process writes to
  // standard error.
  base::reset_log_to_stderr();
  fs::create_directories(dir_);
  {
    // 4096 bytes of "x" have no SQLite header. The block closes the stream, so the bytes are in
    // the file before it is opened.
    std::ofstream junk(db_path());
    junk << std::string(4096, 'x');
  }
  // The statement runs in a child process, so the exit ends the child and not the test program.
  EXPECT_EXIT(metaCache::open(dir_), ::testing::ExitedWithCode(1),
              "error initializing database schema: file is not a database");
}

TEST_F(MetaCacheDeathTest, AStatementThatCannotBePreparedEndsTheProcess) {
  base::reset_log_to_stderr();
  fs::create_directories(dir_);
  // An apps table without the version columns. The seven migrations all concern deps, so nothing
  // adds the columns, and the query that lists applications cannot be prepared.
  run_command("sqlite3 '" + db_path() + "' 'CREATE TABLE apps (file INTEGER PRIMARY KEY, name TEXT);'");
  EXPECT_EXIT(metaCache::open(dir_), ::testing::ExitedWithCode(1),
              "error preparing SQL query \"SELECT name, vmaj, vmin, vpat, vrel FROM apps ORDER BY name ASC, "
              "vmaj ASC, vmin ASC, vpat ASC, vrel ASC;\": no such column: vmaj");
}

TEST_F(MetaCacheDeathTest, ACacheFolderThatCannotBeMadeEndsTheProcess) {
  base::reset_log_to_stderr();
  { std::ofstream file(root_ / "com.zandmark"); }
  // A plain file stands where the upper of the two folders belongs, so nothing can be created
  // below it.
  EXPECT_EXIT(metaCache::open(dir_), ::testing::ExitedWithCode(1),
              "Error making launcher cache directory: mkdir .*com.zandmark: Not a directory");
}

// The cache folder holds what the program trusts: a folder or file another user made, or that
// others may write, as in a shared cache place, is refused with the reason, and nothing in the
// folder is opened, made or changed.
TEST_F(MetaCacheTest, ACacheFolderThatIsNotTheUsersOwnIsRefusedAndLeftAsItIs) {
  // Only root may give a file to another user, so elsewhere the test is skipped.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to another user";
  constexpr uid_t kOther = 65534;
  const std::string self = std::to_string(::geteuid());
  // arrange builds the situation before the folder is requested, and why is the end of the
  // expected message. An empty why means that the folder must be accepted.
  struct Case {
    const char* what;
    std::function<void(const fs::path& vendor, const fs::path& dir)> arrange;
    std::string why;  // after the folder's path, or empty: accepted
  };
  // The mode is set with chmod after creation, because the process's umask would remove bits from
  // a mode given at creation. An ASSERT in here leaves just the lambda and not the test.
  auto folder = [](const fs::path& p, mode_t mode, uid_t owner) {
    fs::create_directories(p);
    ASSERT_EQ(::chown(p.c_str(), owner, owner), 0);
    ASSERT_EQ(::chmod(p.c_str(), mode), 0);
  };
  auto file = [](const fs::path& p, mode_t mode, uid_t owner) {
    std::ofstream(p) << "planted";
    ASSERT_EQ(::chown(p.c_str(), owner, owner), 0);
    ASSERT_EQ(::chmod(p.c_str(), mode), 0);
  };
  const std::vector<Case> cases = {
      {"a folder another user made", [&](auto&, auto& d) { folder(d, 0777, kOther); },
       " belongs to uid 65534, not to this user (uid " + self + ")"},
      {"a vendor folder another user made", [&](auto& v, auto&) { folder(v, 0777, kOther); },
       " belongs to uid 65534, not to this user (uid " + self + ")"},
      {"a folder others may write", [&](auto&, auto& d) { folder(d, 0777, ::geteuid()); },
       " may be written by other users (mode 0777)"},
      {"a folder its group may write", [&](auto&, auto& d) { folder(d, 0775, ::geteuid()); },
       " may be written by its group (mode 0775)"},
      {"a database another user made",
       [&](auto&, auto& d) {
         folder(d, 0755, ::geteuid());
         file(d / "cache.db", 0644, kOther);
       },
       " belongs to uid 65534, not to this user (uid " + self + ")"},
      {"a database others may write",
       [&](auto&, auto& d) {
         // The folder itself is acceptable in this case, so the refusal must come from the mode of
         // the file inside it.
         folder(d, 0755, ::geteuid());
         file(d / "cache.db", 0666, ::geteuid());
       },
       " may be written by other users (mode 0666)"},
      {"a link to another user's folder",
       [&](auto& v, auto& d) {
         // The user made the link but not the folder it leads to, so looking at the link's own
         // owner would not be enough.
         folder(v.parent_path() / "elsewhere", 0755, kOther);
         fs::create_directories(v);
         fs::create_directory_symlink(v.parent_path() / "elsewhere", d);
       },
       " leads to a folder of uid 65534, not of this user (uid " + self + ")"},
      {"a new folder", [](auto&, auto&) {}, ""},
      {"the user's own folder, database, link and private folder",
       [&](auto& v, auto& d) {
         // Modes stricter than 0755 are fine, and so are a subfolder and a symbolic link inside
         // the cache folder.
         folder(d, 0700, ::geteuid());
         file(d / "cache.db", 0600, ::geteuid());
         folder(d / "webview", 0700, ::geteuid());
         fs::create_symlink(v.parent_path(), d / "link");
       },
       ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A numbered folder for each case, so what one leaves behind cannot affect the next.
    const fs::path vendor = root_ / std::to_string(n++) / "com.zandmark";
    const fs::path dir = vendor / "Varnic Connect";
    c.arrange(vendor, dir);
    // The names in the folder beforehand. After a refusal the list must be the same, which shows
    // that nothing was added or removed.
    std::vector<std::string> before;
    if (fs::exists(dir)) {
      for (const auto& e : fs::directory_iterator(dir)) before.push_back(e.path().filename());
    }
    auto made = metaCache::make_directory(dir.string());
    if (c.why.empty()) {
      EXPECT_TRUE(made) << made.error().text();
      continue;
    }
    ASSERT_FALSE(made);
    EXPECT_TRUE(
        made.error().text().starts_with("the cache folder must be this user's own and writable by no one else: \""))
        << made.error().text();
    EXPECT_TRUE(made.error().text().ends_with(c.why)) << made.error().text();
    std::vector<std::string> after;
    if (fs::exists(dir)) {
      for (const auto& e : fs::directory_iterator(dir)) after.push_back(e.path().filename());
    }
    EXPECT_EQ(after, before);
    // For a refused case the folder must still exist, except where the vendor folder is the
    // foreign one: there it did not exist before, and it must not have been created.
    EXPECT_EQ(fs::exists(dir), !before.empty() || std::string(c.what) != "a vendor folder another user made");
    if (fs::exists(dir / "cache.db")) {
      // Existing content must be untouched too, so the planted text is read back.
      EXPECT_EQ(test_support::read_file((dir / "cache.db").string()), "planted");
    }
  }
}

// The program stops at a refused folder, with the reason on standard error, before it opens
// anything in it.
TEST_F(MetaCacheDeathTest, ARefusedCacheFolderEndsTheProcessWithTheReason) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to another user";
  base::reset_log_to_stderr();
  fs::create_directories(dir_);
  // Done after the folder exists and before the open, which then meets a folder of another owner.
  ASSERT_EQ(::chown(dir_.c_str(), 65534, 65534), 0);
  EXPECT_EXIT(metaCache::open(dir_), ::testing::ExitedWithCode(1),
              "Error making launcher cache directory: the cache folder must be this user's own and writable by no "
              "one else: .* belongs to uid 65534");
  // No database has appeared, so the refusal came before anything was opened in the folder.
  EXPECT_FALSE(fs::exists(db_path()));
}

}  // namespace
