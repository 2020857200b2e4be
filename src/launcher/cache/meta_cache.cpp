#include "launcher/cache/meta_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include "base/base64.h"
#include "base/format.h"
#include "base/fs.h"
#include "base/json/reader.h"
#include "base/log.h"
#include "db/statement.h"
#include "db/transaction.h"
#include "launcher/bundles/bundle.h"
#include "launcher/trust/trust_root.h"
#include "launcher/deployments/deployment_file.h"

namespace launcher {

namespace {

// Double-quoted texts such as `default ""` and `"version"` are kept as they have always been
// written; the connection is told to read them as text literals (see init_cache).
constexpr std::string_view kSchema =
    "CREATE TABLE IF NOT EXISTS meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);\n"
    "CREATE TABLE IF NOT EXISTS settings (json TEXT NOT NULL);\n"
    "CREATE TABLE IF NOT EXISTS apps (file INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL, "
    "vmaj INTEGER NOT NULL, vmin INTEGER NOT NULL, vpat INTEGER NOT NULL, vrel TEXT);\n"
    "CREATE TABLE IF NOT EXISTS deps (name TEXT PRIMARY KEY, app TEXT NOT NULL, "
    "vrsn TEXT NOT NULL default \"\", logo TEXT NOT NULL, encl TEXT NOT NULL default \"\", "
    "updt TEXT NOT NULL default \"\", rels TEXT NOT NULL default \"\", conf TEXT NOT NULL, "
    "csig TEXT NOT NULL, cert TEXT NOT NULL default \"\", time INTEGER NOT NULL default \"\", "
    "lastLaunched INTEGER NOT NULL default 0);\n"
    "CREATE TABLE IF NOT EXISTS appWindow (x INTEGER NOT NULL, y INTEGER NOT NULL, "
    "w INTEGER NOT NULL, h INTEGER NOT NULL);\n";

constexpr std::string_view kVersionQuery = "SELECT value FROM meta WHERE key = \"version\";";
constexpr std::string_view kVersionInsert =
    "INSERT OR REPLACE INTO meta (key, value) VALUES (\"version\", ?);";
constexpr std::string_view kAutoUpdatedQuery =
    "SELECT value FROM meta WHERE key = \"AutoUpdatedVersion\";";
constexpr std::string_view kAutoUpdatedInsert =
    "INSERT OR REPLACE INTO meta (key, value) VALUES (\"AutoUpdatedVersion\", ?);";
constexpr std::string_view kMetaQuery = "SELECT key, value FROM meta;";
constexpr std::string_view kSetPreferredVersion = "UPDATE deps SET vrsn = ? WHERE name = ?;";

// Each adds one column that older versions of the program did not have. They run at every start;
// one whose column exists fails, and that failure means nothing.
constexpr std::array<std::string_view, 7> kMigrations = {
    "ALTER TABLE deps ADD COLUMN cert TEXT NOT NULL default \"\";",
    "ALTER TABLE deps ADD COLUMN time INTEGER NOT NULL default 0;",
    "ALTER TABLE deps ADD COLUMN updt TEXT NOT NULL default \"\";",
    "ALTER TABLE deps ADD COLUMN rels TEXT NOT NULL default \"\";",
    "ALTER TABLE deps ADD COLUMN encl TEXT NOT NULL default \"\";",
    "ALTER TABLE deps ADD COLUMN vrsn TEXT NOT NULL default \"\";",
    "ALTER TABLE deps ADD COLUMN lastLaunched INTEGER NOT NULL default 0;",
};

enum Stmt : std::size_t {
  kAppQuery,
  kAppInsert,
  kAppDelete,
  kDepQuery,
  kDepFind,
  kEncDepQuery,
  kDepInsert,
  kEncDepInsert,
  kDepDelete,
  kFIDQuery,
  kConfQuery,
  kDepExists,
  kSettingsQuery,
  kSettingsInsert,
  kSetUpdateUrl,
  kUpdateLastLaunched,
  kAppWindowQuery,
  kAppWindowInsert,
  kStmtCount,
};

// Prepared once, in this order.
constexpr std::array<std::string_view, kStmtCount> kStatements = {
    "SELECT name, vmaj, vmin, vpat, vrel FROM apps ORDER BY name ASC, vmaj ASC, vmin ASC, vpat ASC, vrel ASC;",
    "INSERT INTO apps (name, vmaj, vmin, vpat, vrel) VALUES (?, ?, ?, ?, ?);",
    "DELETE FROM apps WHERE name = ? AND vmaj = ? AND vmin = ? AND vpat = ? AND vrel = ?;",
    "SELECT app, vrsn, name, logo, updt, rels, conf, lastLaunched FROM deps WHERE encl == '' OR encl IS NULL;",
    "SELECT app, vrsn, logo, updt, rels FROM deps WHERE name = ?",
    "SELECT name, logo, encl FROM deps WHERE encl != '' AND NOT encl IS NULL;",
    "REPLACE INTO deps (app, name, vrsn, logo, encl, updt, rels, conf, csig, cert, time) VALUES (?, ?, '', ?, '', ?, ?, ?, ?, ?, ?);",
    "REPLACE INTO deps (app, name, vrsn, logo, encl, updt, rels, conf, csig, cert, time) VALUES ('', ?, '', ?, ?, '', '', ?, ?, ?, ?);",
    "DELETE FROM deps WHERE name = ?;",
    "SELECT file FROM apps WHERE name = ? AND vmaj = ? AND vmin = ? AND vpat = ? AND vrel = ?;",
    "SELECT conf, csig, cert FROM deps WHERE name = ?;",
    "SELECT rowid FROM deps WHERE name = ?;",
    "SELECT json FROM settings WHERE rowid = 1;",
    "REPLACE INTO settings (rowid, json) VALUES (1, ?);",
    "UPDATE deps SET updt = ? WHERE name = ?;",
    "UPDATE deps SET lastLaunched = ? WHERE name = ?;",
    "SELECT x, y, w, h FROM appWindow WHERE rowid = 1;",
    "REPLACE INTO appWindow (rowid, x, y, w, h) VALUES (1, ?, ?, ?, ?);",
};

constexpr WindowGeometry kDefaultWindow{0, 0, 800, 600};

base::Error unavailable() {
  return base::Error::coded(std::string(kDbUnavailable), "cache database is closed");
}

// Leaves a shared statement ready for the next user however the current one ends.
class StatementUse {
 public:
  explicit StatementUse(db::Statement& st) : st_(st) {}
  ~StatementUse() {
    st_.reset();
    st_.clear_bindings();
  }
  StatementUse(const StatementUse&) = delete;
  StatementUse& operator=(const StatementUse&) = delete;
  db::Statement* operator->() { return &st_; }
  db::Statement& operator*() { return st_; }

 private:
  db::Statement& st_;
};

// The texts of these errors are their codes, as callers and the log have always seen them.
base::Error lookup_error(std::string_view code) { return base::Error::coded(std::string(code), std::string(code)); }

// Column readers for stored rows: a value of the wrong kind is an error, not a default.
base::Result<std::string> column_string(db::Statement& st, int column) {
  if (st.column_is_null(column)) {
    return base::fail("sql: Scan error on column index " + std::to_string(column) +
                      ": converting NULL to string is unsupported");
  }
  return st.column_text(column);
}

base::Result<std::int64_t> column_integer(db::Statement& st, int column) {
  switch (st.column_type(column)) {
    case db::ColumnType::kInteger:
      return st.column_int64(column);
    case db::ColumnType::kText: {
      std::string text = st.column_text(column);
      std::int64_t v = 0;
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, 10);
      if (ec == std::errc() && end == text.data() + text.size() && !text.empty()) return v;
      return base::fail("sql: Scan error on column index " + std::to_string(column) + ": converting " +
                        base::quote(text) + " to int64 is invalid");
    }
    default:
      return base::fail("sql: Scan error on column index " + std::to_string(column) +
                        ": converting a non-integer value to int64 is unsupported");
  }
}

base::Result<> bind_app(db::Statement& st, std::string_view name, const IVersion& v) {
  return st.bind_all(name, v.major, v.minor, v.patch, std::string_view(v.release));
}

std::vector<std::string> split_commas(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t comma = text.find(',', start);
    out.emplace_back(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (comma == std::string_view::npos) return out;
    start = comma + 1;
  }
}

std::string join_commas(const std::optional<std::vector<std::string>>& items) {
  std::string out;
  if (!items) return out;
  for (std::size_t i = 0; i < items->size(); ++i) {
    if (i > 0) out += ',';
    out += (*items)[i];
  }
  return out;
}

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

struct metaCache::State {
  std::string directory;

  // Set first by close(), so that callers stop queueing for the locks below.
  std::atomic<bool> closed{false};

  // The cache mutex: held for the whole run of the operations that must not overlap.
  // Always taken before conn_mutex.
  std::mutex cache_mutex;

  // The one connection is used by one statement at a time; an operation holds this while it
  // binds, steps and reads.
  std::mutex conn_mutex;

  // Held while a bundle file and its row change together (see lock_bundle_files).
  std::mutex bundle_files_mutex;
  db::Database database;                         // guarded by conn_mutex
  std::array<db::Statement, kStmtCount> stmts;   // guarded by conn_mutex

  struct Locks {
    std::unique_lock<std::mutex> cache;
    std::unique_lock<std::mutex> conn;
  };
  // The cache mutex, then the connection, or the closed error.
  base::Result<Locks> lock_cache() {
    auto cache = lock_open(cache_mutex);
    if (!cache) return base::fail(cache.error());
    return Locks{std::move(*cache), std::unique_lock<std::mutex>(conn_mutex)};
  }

  // False while open_new()'s thread makes and opens the database; set once, then never cleared.
  std::atomic<bool> ready{true};
  std::mutex ready_mutex;                 // guards the wait for `ready`
  std::condition_variable ready_changed;  // `ready` was set
  bool new_database = false;              // set before the cache is handed out

  // Takes `db` as the database, its schema set up unless `schema` says it is (see init_cache),
  // and prepares the statements. A failure logs one line and ends the process.
  void set_up(db::Database made, std::string_view version, Schema schema);

  void wait_ready() {
    if (ready.load(std::memory_order_acquire)) return;
    std::unique_lock lock(ready_mutex);
    ready_changed.wait(lock, [this] { return ready.load(std::memory_order_acquire); });
  }
  void set_ready() {
    {
      std::lock_guard lock(ready_mutex);
      ready.store(true, std::memory_order_release);
    }
    ready_changed.notify_all();
  }

  // A lock on `m`, or the closed error. A caller already waiting when close() starts gets the
  // lock after close() has finished and then sees the flag. Waits first for the database to be
  // there (see open_new()).
  base::Result<std::unique_lock<std::mutex>> lock_open(std::mutex& m) {
    wait_ready();
    if (closed.load()) return base::fail(unavailable());
    std::unique_lock<std::mutex> lock(m);
    if (closed.load()) return base::fail(unavailable());
    return lock;
  }
};

std::string metaCache::database_path(std::string_view directory) {
  return (std::filesystem::path(directory) / kFileName).string();
}

base::Result<void> metaCache::make_directory(const std::string& directory) {
  return base::make_directories(directory, 0755);
}

metaCache metaCache::open(const std::string& directory) {
  if (auto r = make_directory(directory); !r) {
    base::fatal("Error making launcher cache directory: " + r.error().text());
  }
  const std::string path = database_path(directory);
  auto made = make_database(path);
  if (!made) base::fatal("Error opening database [" + path + "]: " + made.error().text() + "\n");
  auto database = db::Database::open(path);
  if (!database) base::fatal("Error opening database [" + path + "]: " + database.error().text() + "\n");
  return init_cache(std::move(*database), directory, kProgramVersion, *made ? Schema::just_made : Schema::check);
}

namespace {

// The schema, the version and the migrations, in one transaction: one sync to disk at start
// instead of one per statement, and none when nothing changes.
base::Result<> set_up_schema(db::Database& db, std::string_view version) {
  auto schema_error = [](const base::Error& e) {
    return base::fail(base::Error::wrap(e, "error initializing database schema"));
  };
  // Some SQLite builds read double-quoted words only as names; this connection keeps the
  // historical reading its statements rely on.
  if (auto r = db.set_double_quoted_strings(true); !r) return schema_error(r.error());
  auto setup = db::Transaction::begin(db);
  if (!setup) return schema_error(setup.error());
  if (auto r = db.exec(kSchema); !r) return schema_error(r.error());

  {
    auto version_error = [](const base::Error& e) {
      return base::fail(base::Error::wrap(e, "error updating version in database"));
    };
    auto st = db.prepare(kVersionQuery);
    if (!st) return version_error(st.error());
    auto row = st->step();
    if (!row) return version_error(row.error());
    bool recorded = *row && !st->column_is_null(0) && st->column_text(0) == version;
    if (!recorded) {
      auto insert = db.prepare(kVersionInsert);
      base::Result<> r = insert ? insert->bind_text(1, version) : base::Result<>(base::fail(insert.error()));
      if (r) r = insert->run();
      if (!r) return version_error(r.error());
    }
  }

  // Only the migrations whose column is missing run: compiling one that fails costs a start more
  // than looking.
  std::set<std::string, std::less<>> columns;
  if (auto st = db.prepare("SELECT name FROM pragma_table_info('deps');")) {
    while (true) {
      auto row = st->step();
      if (!row || !*row) break;
      columns.insert(st->column_text(0));
    }
  }
  for (std::string_view migration : kMigrations) {
    constexpr std::string_view kAdd = "ADD COLUMN ";
    std::string_view column = migration.substr(migration.find(kAdd) + kAdd.size());
    column = column.substr(0, column.find(' '));
    if (columns.contains(column)) continue;
    if (db.exec(migration)) base::log_line("Migration applied: " + std::string(migration));
  }
  if (auto r = setup->commit(); !r) return schema_error(r.error());
  return {};
}

}  // namespace

base::Result<bool> metaCache::make_database(const std::string& path, std::string_view version) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return false;
  if (errno != ENOENT) return base::fail(base::errno_error("stat", path, errno));
  const std::string fresh = path + "-new";
  // What a start that ended before its link left behind is never anyone's database.
  if (::unlink(fresh.c_str()) != 0 && errno != ENOENT) return base::fail(base::errno_error("unlink", fresh, errno));
  int fd = ::open(fresh.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return base::fail(base::errno_error("open", fresh, errno));
  auto made = [&]() -> base::Result<bool> {
    auto db = db::Database::open(fresh);
    if (!db) return base::fail(db.error());
    // Nobody else sees this file before it is whole: a journal would protect nothing.
    if (auto r = db->exec("PRAGMA journal_mode = OFF; PRAGMA synchronous = OFF;"); !r) return base::fail(r.error());
    if (auto r = set_up_schema(*db, version); !r) return base::fail(r.error());
    db->close();
    if (::fsync(fd) != 0) return base::fail(base::errno_error("fsync", fresh, errno));
    // A link, unlike a rename, never replaces a database another start made meanwhile.
    if (::link(fresh.c_str(), path.c_str()) != 0) {
      if (errno != EEXIST) return base::fail(base::errno_error("link", path, errno));
      return false;
    }
    return true;
  }();
  ::close(fd);
  ::unlink(fresh.c_str());
  return made;
}

metaCache metaCache::init_cache(db::Database database, std::string directory, std::string_view version,
                                Schema schema) {
  auto state = std::make_shared<State>();
  state->directory = std::move(directory);
  state->set_up(std::move(database), version, schema);
  return metaCache(std::move(state));
}

std::optional<metaCache> metaCache::open_new(const std::string& directory,
                                             std::function<void(const std::string&)> before_open) {
  const std::string path = database_path(directory);
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 || errno != ENOENT) return std::nullopt;
  auto state = std::make_shared<State>();
  state->directory = directory;
  state->new_database = true;
  state->ready.store(false);
  auto make = [state, path, before_open = std::move(before_open)] {
    auto made = make_database(path);
    if (!made) base::fatal("Error opening database [" + path + "]: " + made.error().text() + "\n");
    if (before_open) before_open(path);
    auto database = db::Database::open(path);
    if (!database) base::fatal("Error opening database [" + path + "]: " + database.error().text() + "\n");
    {
      std::lock_guard lock(state->conn_mutex);
      state->set_up(std::move(*database), kProgramVersion, *made ? Schema::just_made : Schema::check);
    }
    state->set_ready();
  };
  try {
    std::thread(make).detach();  // it holds the state until it is done
  } catch (const std::system_error&) {
    make();
  }
  return metaCache(std::move(state));
}

bool metaCache::new_database() const { return state_->new_database; }

void metaCache::State::set_up(db::Database made, std::string_view version, Schema schema) {
  database = std::move(made);
  db::Database& db = database;
  if (schema == Schema::just_made) {
    // What set_up_schema would set on this connection; the rest it did as it made the file.
    if (auto r = db.set_double_quoted_strings(true); !r) {
      base::fatal(base::Error::wrap(r.error(), "error initializing database schema").text());
    }
  } else if (auto r = set_up_schema(db, version); !r) {
    base::fatal(r.error().text());
  }

  for (std::size_t i = 0; i < kStmtCount; ++i) {
    auto st = db.prepare(kStatements[i]);
    if (!st) {
      base::fatal("error preparing SQL query " + base::quote(kStatements[i]) + ": " + st.error().text());
    }
    stmts[i] = std::move(*st);
  }
}

const std::string& metaCache::directory() const { return state_->directory; }

base::Result<std::optional<SemVer>> metaCache::lookup_auto_updated_version() const {
  std::string text;
  {
    auto lock = state_->lock_open(state_->conn_mutex);
    if (!lock) return base::fail(lock.error());
    auto wrap = [](const base::Error& e) { return base::fail(base::Error::wrap(e, "error querying database")); };
    auto st = state_->database.prepare(kAutoUpdatedQuery);
    if (!st) return wrap(st.error());
    auto row = st->step();
    if (!row) return wrap(row.error());
    if (!*row) return std::optional<SemVer>();
    if (st->column_is_null(0)) return wrap(base::Error("value is NULL"));
    text = st->column_text(0);
  }
  SemVer version;
  if (!version.unmarshal_text(text)) return base::fail("bad version string in database: " + base::quote(text));
  return std::optional<SemVer>(std::move(version));
}

base::Result<> metaCache::set_auto_updated_version(const SemVer& version) const {
  auto lock = state_->lock_open(state_->conn_mutex);
  if (!lock) return base::fail(lock.error());
  auto st = state_->database.prepare(kAutoUpdatedInsert);
  if (!st) return base::fail(st.error());
  if (auto r = st->bind_text(1, version.to_string()); !r) return r;
  return st->run();
}

base::Result<std::map<std::string, std::string>> metaCache::get_launcher_meta() const {
  auto lock = state_->lock_open(state_->conn_mutex);
  if (!lock) return base::fail(lock.error());
  auto st = state_->database.prepare(kMetaQuery);
  if (!st) return base::fail(st.error());
  std::map<std::string, std::string> meta;
  for (;;) {
    auto row = st->step();
    if (!row) return base::fail(row.error());
    if (!*row) break;
    // A row that does not hold two texts cannot be read as one entry; it is left out.
    if (st->column_is_null(0) || st->column_is_null(1)) continue;
    meta[st->column_text(0)] = st->column_text(1);
  }
  return meta;
}

base::Result<std::string> metaCache::get_settings_json() const {
  auto lock = state_->lock_open(state_->conn_mutex);
  if (!lock) return base::fail(lock.error());
  StatementUse st(state_->stmts[kSettingsQuery]);
  auto row = st->step();
  if (!row) return base::fail(row.error());
  if (!*row) return std::string("{}");
  if (st->column_is_null(0)) return base::fail("settings json is NULL");
  return st->column_text(0);
}

base::Result<Settings> metaCache::get_settings() const {
  auto text = get_settings_json();
  if (!text) return base::fail(text.error());
  Settings settings;
  if (auto r = base::json::decode(*text, settings); !r) return base::fail(r.error());
  return settings;
}

base::Result<> metaCache::save_settings_json(std::string_view json) const {
  auto lock = state_->lock_open(state_->conn_mutex);
  if (!lock) return base::fail(lock.error());
  StatementUse st(state_->stmts[kSettingsInsert]);
  if (auto r = st->bind_text(1, json); !r) return r;
  return st->run();
}

base::Result<WindowGeometry> metaCache::get_app_window() const {
  auto cache_lock = state_->lock_open(state_->cache_mutex);
  if (!cache_lock) return base::fail(cache_lock.error());
  std::unique_lock<std::mutex> conn_lock(state_->conn_mutex);
  StatementUse st(state_->stmts[kAppWindowQuery]);
  auto row = st->step();
  if (!row) return WindowGeometry{};
  if (!*row) return kDefaultWindow;
  WindowGeometry g;
  std::int64_t* fields[] = {&g.x, &g.y, &g.w, &g.h};
  for (int i = 0; i < 4; ++i) {
    if (st->column_type(i) != db::ColumnType::kInteger) break;
    *fields[i] = st->column_int64(i);
  }
  return g;
}

base::Result<> metaCache::save_app_window(const WindowGeometry& g) const {
  auto cache_lock = state_->lock_open(state_->cache_mutex);
  if (!cache_lock) return base::fail(cache_lock.error());
  std::unique_lock<std::mutex> conn_lock(state_->conn_mutex);
  StatementUse st(state_->stmts[kAppWindowInsert]);
  base::Result<> r = st->bind_all(g.x, g.y, g.w, g.h);
  if (r) r = st->run();
  if (!r) base::fatal("error saving application window position: " + r.error().text());
  return {};
}

// --- Applications

namespace {

// Reads the rows of appQuery; the statement is stepped from the first row.
template <typename Visit>
base::Result<> each_application(db::Statement& st, Visit&& visit) {
  for (;;) {
    auto row = st.step();
    if (!row) base::fatal("error querying installed applications: " + row.error().text());
    if (!*row) return {};
    auto name = column_string(st, 0);
    auto major = name ? column_integer(st, 1) : base::Result<std::int64_t>(0);
    auto minor = major ? column_integer(st, 2) : base::Result<std::int64_t>(0);
    auto patch = minor ? column_integer(st, 3) : base::Result<std::int64_t>(0);
    auto release = patch ? column_string(st, 4) : base::Result<std::string>();
    base::Result<> bad = !name ? base::Result<>(base::fail(name.error()))
                         : !major ? base::Result<>(base::fail(major.error()))
                         : !minor ? base::Result<>(base::fail(minor.error()))
                         : !patch ? base::Result<>(base::fail(patch.error()))
                         : !release ? base::Result<>(base::fail(release.error()))
                                    : base::Result<>();
    if (!bad) return base::fail(base::Error::wrap(bad.error(), "error scanning application query results"));
    visit(std::move(*name), IVersion{*major, *minor, *patch, std::move(*release)});
  }
}

// What a failed file-number query does: ends the process, or comes back as the caller's error.
enum class QueryFailure { fatal, returned };

// The file number of the application `name` at `version` through `query` (the FID query),
// nothing when the application has no row. A value that is not a number fails as "error
// scanning file ID query: ...". The caller holds the connection.
base::Result<std::optional<std::int64_t>> find_file_id(db::Statement& query, std::string_view name,
                                                       const IVersion& version, QueryFailure on_failure) {
  StatementUse st(query);
  base::Result<> r = bind_app(*st, name, version);
  base::Result<bool> row = r ? st->step() : base::Result<bool>(base::fail(r.error()));
  if (!row) {
    if (on_failure == QueryFailure::fatal) base::fatal("error querying application file ID: " + row.error().text());
    return base::fail(base::Error::wrap(row.error(), "error querying application file ID"));
  }
  if (!*row) return std::nullopt;
  auto number = column_integer(*st, 0);
  if (!number) return base::fail(base::Error::wrap(number.error(), "error scanning file ID query"));
  return *number;
}

}  // namespace

base::Result<ApplicationList> metaCache::get_applications() const {
  auto locks = state_->lock_cache();
  if (!locks) return base::fail(locks.error());
  StatementUse st(state_->stmts[kAppQuery]);
  ApplicationList list;
  auto r = each_application(*st, [&](std::string name, IVersion v) { list[std::move(name)].push_back(std::move(v)); });
  if (!r) return base::fail(r.error());
  return list;
}

base::Result<IVersion> metaCache::get_latest_version_application() const {
  auto locks = state_->lock_cache();
  if (!locks) return base::fail(locks.error());
  StatementUse st(state_->stmts[kAppQuery]);
  IVersion best;
  auto r = each_application(*st, [&](std::string, IVersion v) {
    if (v.compare(best) > 0) best = std::move(v);
  });
  if (!r) return base::fail(r.error());
  return best;
}

base::Result<NewApplication> metaCache::new_application(std::string_view name, const IVersion& version) const {
  auto locks = state_->lock_cache();
  if (!locks) return base::fail(locks.error());
  auto known = find_file_id(state_->stmts[kFIDQuery], name, version, QueryFailure::fatal);
  if (!known) return base::fail(known.error());
  if (*known && **known > 0) return NewApplication{**known, false};
  StatementUse st(state_->stmts[kAppInsert]);
  base::Result<> r = bind_app(*st, name, version);
  if (r) r = st->run();
  if (!r) base::fatal("error inserting new application in database: " + r.error().text());
  std::int64_t id = state_->database.last_insert_rowid();
  if (id <= 0) base::fatal("error obtaining ID for new application insert: no row id");
  return NewApplication{id, true};
}

base::Result<NewApplication> metaCache::install_application(
    std::string_view name, const IVersion& version,
    const std::function<base::Result<void>(std::int64_t number)>& place) const {
  auto locks = state_->lock_cache();
  if (!locks) return base::fail(locks.error());
  db::Database& db = state_->database;
  auto tx = db::Transaction::begin(db);
  if (!tx) return base::fail(base::Error::wrap(tx.error(), "error starting application install"));
  NewApplication result;
  auto known = find_file_id(state_->stmts[kFIDQuery], name, version, QueryFailure::returned);
  if (!known) return base::fail(known.error());
  if (*known && **known > 0) result.number = **known;
  if (result.number == 0) {
    StatementUse st(state_->stmts[kAppInsert]);
    base::Result<> r = bind_app(*st, name, version);
    if (r) r = st->run();
    if (!r) return base::fail(base::Error::wrap(r.error(), "error inserting new application in database"));
    result.number = db.last_insert_rowid();
    result.created = true;
    if (result.number <= 0) return base::fail("error obtaining ID for new application insert: no row id");
  }
  // The rollback also takes back the number AUTOINCREMENT gave out; it is marked used again
  // outside the transaction.
  auto keep_number_used = [&] {
    if (!result.created) return;
    auto st = db.prepare("UPDATE sqlite_sequence SET seq = max(seq, ?) WHERE name = 'apps';");
    base::Result<> r = st ? st->bind_int64(1, result.number) : base::Result<>(base::fail(st.error()));
    if (r) r = st->run();
    if (r && db.changes() == 0) {
      auto insert = db.prepare("INSERT INTO sqlite_sequence (name, seq) VALUES ('apps', ?);");
      r = insert ? insert->bind_int64(1, result.number) : base::Result<>(base::fail(insert.error()));
      if (r) r = insert->run();
    }
    if (!r) base::log_line("error keeping application file number " + std::to_string(result.number) +
                           " used: " + r.error().text());
  };
  if (auto placed = place(result.number); !placed) {
    (void)tx->rollback();
    keep_number_used();
    return base::fail(placed.error());
  }
  if (auto committed = tx->commit(); !committed) {
    (void)tx->rollback();
    if (result.created) ::unlink(application_file_path(result.number).c_str());
    keep_number_used();
    return base::fail(base::Error::wrap(committed.error(), "error recording new application in database"));
  }
  return result;
}

base::Result<std::vector<std::int64_t>> metaCache::application_file_numbers() const {
  auto locks = state_->lock_cache();
  if (!locks) return base::fail(locks.error());
  auto st = state_->database.prepare("SELECT file FROM apps;");
  if (!st) return base::fail(st.error());
  std::vector<std::int64_t> numbers;
  for (;;) {
    auto row = st->step();
    if (!row) return base::fail(row.error());
    if (!*row) return numbers;
    numbers.push_back(st->column_int64(0));
  }
}

base::Result<void> metaCache::delete_application(std::string_view name, const IVersion& version) const {
  auto locks = state_->lock_cache();
  if (!locks) return base::fail(locks.error());
  StatementUse st(state_->stmts[kAppDelete]);
  base::Result<> r = bind_app(*st, name, version);
  if (r) r = st->run();
  if (!r) return r;
  if (state_->database.changes() == 0) return base::fail(lookup_error(kApplicationNotFound));
  return {};
}

std::string metaCache::application_file_path(std::int64_t number) const {
  return state_->directory + "/" + std::to_string(number) + ".szip";
}

base::Result<std::string> metaCache::find_application_file(std::string_view name, const IVersion& version) const {
  auto locks = state_->lock_cache();
  if (!locks) return base::fail(locks.error());
  auto number = find_file_id(state_->stmts[kFIDQuery], name, version, QueryFailure::fatal);
  if (!number) return base::fail(number.error());
  if (!*number) return base::fail(lookup_error(kApplicationNotFound));
  return application_file_path(**number);
}

base::Result<std::string> metaCache::get_application_path(std::string_view name, const IVersion& version) const {
  auto locks = state_->lock_cache();
  if (!locks) return base::fail(locks.error());
  auto number = find_file_id(state_->stmts[kFIDQuery], name, version, QueryFailure::fatal);
  if (!number) return base::fail(number.error());
  if (!*number) return base::fail(lookup_error(kApplicationNotFound));
  const std::string path = application_file_path(**number);
  // The file is read and verified under the cache mutex only; the connection is free again.
  locks->conn.unlock();
  auto data = read_bundle_file(path);
  if (!data) return base::fail(lookup_error(kBadApplicationFile));
  if (auto ok = check_application_signature(**data); !ok) {
    return base::fail(lookup_error(kApplicationFailedAuthentication));
  }
  return path;
}

// --- Deployments

base::Result<std::vector<DeploymentRecord>> metaCache::get_deployments() const {
  auto locks = state_->lock_cache();
  if (!locks) return base::fail(locks.error());
  struct Row {
    DeploymentInfo info;
    std::string conf;
  };
  std::vector<Row> rows;
  std::vector<DeploymentRecord> out;
  auto scan_error = [](const base::Error& e) {
    return base::fail(base::Error::wrap(e, "error scanning deployment query results"));
  };
  {
    StatementUse st(state_->stmts[kDepQuery]);
    for (;;) {
      auto row = st->step();
      if (!row) base::fatal("error querying installed deployments: " + row.error().text());
      if (!*row) break;
      Row r;
      std::string* texts[] = {&r.info.application, &r.info.app_version, &r.info.name, &r.info.logo_url,
                              &r.info.update_repo, nullptr, &r.conf};
      std::string rels;
      texts[5] = &rels;
      for (int i = 0; i < 7; ++i) {
        auto t = column_string(*st, i);
        if (!t) return scan_error(t.error());
        *texts[i] = std::move(*t);
      }
      auto last = column_integer(*st, 7);
      if (!last) return scan_error(last.error());
      r.info.last_launched = *last;
      r.info.releases = split_commas(rels);
      rows.push_back(std::move(r));
    }
  }
  {
    StatementUse st(state_->stmts[kEncDepQuery]);
    std::vector<iEnclaveDeployment> enclaves;
    for (;;) {
      auto row = st->step();
      if (!row) base::fatal("error querying installed deployments: " + row.error().text());
      if (!*row) break;
      iEnclaveDeployment e;
      auto name = column_string(*st, 0);
      if (!name) return scan_error(name.error());
      auto logo = column_string(*st, 1);
      if (!logo) return scan_error(logo.error());
      auto encl = column_string(*st, 2);
      if (!encl) return scan_error(encl.error());
      e.name = std::move(*name);
      e.logo_url = std::move(*logo);
      e.servers = split_commas(*encl);
      enclaves.push_back(std::move(e));
    }
    locks->conn.unlock();
    for (Row& r : rows) {
      if (auto config = parse_launch_config(r.conf)) r.info.backend_url = config->base_url;
      out.push_back(DeploymentRecord{std::move(r.info)});
    }
    for (iEnclaveDeployment& e : enclaves) out.push_back(DeploymentRecord{std::move(e)});
  }
  return out;
}

base::Result<NewDeploymentResult> metaCache::new_deployment(std::string_view configuration, crypto::ByteView signature,
                                                            std::span<const crypto::Certificate> chain) const {
  std::string csig = base::base64_encode(signature, base::Base64::standard);
  std::string cert;
  for (const crypto::Certificate& c : chain) cert += c.to_pem();
  std::int64_t now = unix_now();

  NewDeploymentResult result;
  std::string name;
  iEnclaveDeployment enclave;
  LaunchConfig config;
  bool is_enclave = is_enclave_configuration(configuration);
  // Decoded before anything is stored: a configuration that cannot be is refused as a whole.
  if (is_enclave) {
    if (auto r = base::json::decode(configuration, enclave); !r) {
      base::log_line("error unmarshalling enclave deployment configuration: " + r.error().text());
      return base::fail(base::Error::coded(std::string(kBadEnclaveConfiguration),
                                           "error unmarshalling enclave deployment configuration: " + r.error().text()));
    }
    name = enclave.name;
  } else {
    if (auto r = base::json::decode(configuration, config); !r) {
      base::log_line("error unmarshalling deployment configuration: " + r.error().text());
      return base::fail(base::Error::coded(std::string(kBadLaunchConfiguration),
                                           "error unmarshalling deployment configuration: " + r.error().text()));
    }
    name = config.deployment;
  }

  auto locks = state_->lock_cache();
  if (!locks) return base::fail(locks.error());
  {
    StatementUse st(state_->stmts[kDepExists]);
    base::Result<> r = st->bind_text(1, name);
    base::Result<bool> row = r ? st->step() : base::Result<bool>(base::fail(r.error()));
    if (!row) {
      return base::fail(base::Error::wrap(row.error(), is_enclave ? "error inserting enclave deployment"
                                                                    : "error inserting new deployment"));
    }
    result.existed = *row;
  }
  if (is_enclave) {
    StatementUse st(state_->stmts[kEncDepInsert]);
    std::string servers = join_commas(enclave.servers);
    base::Result<> r = st->bind_all(std::string_view(enclave.name), std::string_view(enclave.logo_url),
                                    std::string_view(servers), configuration, std::string_view(csig),
                                    std::string_view(cert), now);
    if (r) r = st->run();
    if (!r) return base::fail(base::Error::wrap(r.error(), "error inserting enclave deployment"));
    result.record.value = std::move(enclave);
    return result;
  }
  StatementUse st(state_->stmts[kDepInsert]);
  std::string rels = join_commas(config.allowed_releases);
  base::Result<> r = st->bind_all(std::string_view(config.application), std::string_view(config.deployment),
                                  std::string_view(config.logo_url), std::string_view(config.update_repository),
                                  std::string_view(rels), configuration, std::string_view(csig),
                                  std::string_view(cert), now);
  if (r) r = st->run();
  if (!r) return base::fail(base::Error::wrap(r.error(), "error inserting new deployment"));
  DeploymentInfo info;
  info.application = config.application;
  info.name = config.deployment;
  info.backend_url = config.base_url;
  info.logo_url = config.logo_url;
  info.update_repo = config.update_repository;
  info.releases = config.allowed_releases;
  result.record.value = std::move(info);
  return result;
}

base::Result<void> metaCache::delete_deployment(std::string_view name) const {
  auto locks = state_->lock_cache();
  if (!locks) return base::fail(locks.error());
  StatementUse st(state_->stmts[kDepDelete]);
  base::Result<> r = st->bind_text(1, name);
  if (r) r = st->run();
  if (!r) return r;
  if (state_->database.changes() == 0) return base::fail(lookup_error(kDeploymentNotFound));
  return {};
}

base::Result<DeploymentInfo> metaCache::get_deployment(std::string_view name) const {
  auto locks = state_->lock_cache();
  if (!locks) return base::fail(locks.error());
  StatementUse st(state_->stmts[kDepFind]);
  base::Result<> r = st->bind_text(1, name);
  base::Result<bool> row = r ? st->step() : base::Result<bool>(base::fail(r.error()));
  if (!row) base::fatal("error querying deployment configuration: " + row.error().text());
  if (!*row) return base::fail(lookup_error(kDeploymentNotFound));
  DeploymentInfo info;
  info.name = std::string(name);
  std::string rels;
  std::string* texts[] = {&info.application, &info.app_version, &info.logo_url, &info.update_repo, &rels};
  for (int i = 0; i < 5; ++i) {
    auto t = column_string(*st, i);
    if (!t) return base::fail(base::Error::wrap(t.error(), "error querying deployment configuration"));
    *texts[i] = std::move(*t);
  }
  info.releases = split_commas(rels);
  return info;
}

base::Result<std::optional<LaunchConfig>> metaCache::get_deployment_configuration(std::string_view name) const {
  auto locks = state_->lock_cache();
  if (!locks) return base::fail(locks.error());
  std::string conf, csig, cert;
  {
    StatementUse st(state_->stmts[kConfQuery]);
    base::Result<> r = st->bind_text(1, name);
    base::Result<bool> row = r ? st->step() : base::Result<bool>(base::fail(r.error()));
    if (!row) base::fatal("error querying deployment configuration: " + row.error().text());
    if (!*row) return std::optional<LaunchConfig>();
    std::string* texts[] = {&conf, &csig, &cert};
    for (int i = 0; i < 3; ++i) {
      auto t = column_string(*st, i);
      if (!t) return base::fail(base::Error::wrap(t.error(), "error scanning deployment configuration query result"));
      *texts[i] = std::move(*t);
    }
  }
  locks->conn.unlock();

  auto config = parse_launch_config(conf);
  if (!config) {
    return base::fail(base::Error::wrap(config.error(), "error unmarshalling deployment configuration from database"));
  }
  auto signature = base::base64_decode(csig, base::Base64::standard);
  if (!signature) {
    return base::fail(base::Error::wrap(signature.error(), "error decoding base64 deployment signature from database"));
  }
  std::vector<crypto::Certificate> chain;
  std::string_view rest = cert;
  while (auto block = crypto::pem_decode(rest, &rest)) {
    auto c = crypto::Certificate::parse_der(block->bytes);
    if (!c) return base::fail(base::Error::wrap(c.error(), "error parsing deployment certificates from database"));
    chain.push_back(std::move(*c));
  }
  if (auto ok = verify_signed(conf, *signature, chain); !ok) {
    // A broken link means the stored row itself is damaged; a signature or anchor that does
    // not hold means the deployment is not (or no longer) trusted.
    if (base::has_code(ok.error(), kBadChainLink)) {
      return base::fail(base::Error::wrap(ok.error(), "invalid deployment configuration in database"));
    }
    if (base::has_code(ok.error(), kUntrustedAnchor) && !chain.empty()) {
      base::log_line("stored certificate chain of deployment " + base::quote(name) +
                     " does not end at the built-in trust root");
    }
    return std::optional<LaunchConfig>();
  }
  return std::optional<LaunchConfig>(std::move(*config));
}

base::Result<void> metaCache::set_update_url(std::string_view name, std::string_view address) const {
  auto locks = state_->lock_cache();
  if (!locks) return base::fail(locks.error());
  std::string stored;
  {
    StatementUse st(state_->stmts[kDepFind]);
    base::Result<> r = st->bind_text(1, name);
    base::Result<bool> row = r ? st->step() : base::Result<bool>(base::fail(r.error()));
    if (!row) base::fatal("error querying deployment configuration: " + row.error().text());
    if (!*row) return {};
    for (int i = 0; i < 5; ++i) {
      auto t = column_string(*st, i);
      if (!t) return base::fail(base::Error::wrap(t.error(), "error scanning deployment configuration query result"));
      if (i == 3) stored = std::move(*t);
    }
  }
  if (address.empty() || address == stored) return {};
  StatementUse st(state_->stmts[kSetUpdateUrl]);
  base::Result<> r = st->bind_all(address, name);
  if (r) r = st->run();
  if (!r) base::fatal("error setting update url: " + r.error().text());
  base::log_line("update url set for " + std::string(name) + " to " + std::string(address));
  return {};
}

base::Result<void> metaCache::set_last_launched(std::string_view name) const {
  auto locks = state_->lock_cache();
  if (!locks) return base::fail(locks.error());
  StatementUse st(state_->stmts[kUpdateLastLaunched]);
  base::Result<> r = st->bind_all(unix_now(), name);
  if (r) r = st->run();
  if (!r) base::fatal("error setting last launched time: " + r.error().text());
  return {};
}

base::Result<void> metaCache::set_preferred_application_version(std::string_view deployment,
                                                                std::string_view version) const {
  auto lock = state_->lock_open(state_->conn_mutex);
  if (!lock) return base::fail(lock.error());
  auto st = state_->database.prepare(kSetPreferredVersion);
  if (!st) return base::fail(st.error());
  if (auto r = st->bind_all(version, deployment); !r) return r;
  return st->run();
}

std::unique_lock<std::mutex> metaCache::lock_bundle_files() const {
  return std::unique_lock<std::mutex>(state_->bundle_files_mutex);
}

void metaCache::close() const {
  state_->wait_ready();
  state_->closed.store(true);
  std::lock_guard<std::mutex> cache_lock(state_->cache_mutex);
  std::lock_guard<std::mutex> conn_lock(state_->conn_mutex);
  for (db::Statement& st : state_->stmts) st.finalize();
  state_->database.close();
}

}  // namespace launcher
