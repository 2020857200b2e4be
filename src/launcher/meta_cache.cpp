/*
 * Keeps the launcher's versions, settings, applications, deployments and window position in one
 * SQLite database. open() makes the folder and the connection, then init_cache() creates the
 * tables, adds late columns and prepares the shared statements; failures there go to base::fatal,
 * apart from those of the column additions. Later operations share one State, whose mutexes
 * serialise use of the single connection. After close(), the operations that need the database
 * answer with the closed error.
 */
#include "launcher/meta_cache.h"

#include <sys/stat.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <utility>

#include "base/format.h"
#include "base/json/reader.h"
#include "base/log.h"
#include "db/statement.h"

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

// The key is the primary key of meta, so each start replaces the one "version" row instead of
// adding another.
constexpr std::string_view kVersionInsert =
    "INSERT OR REPLACE INTO meta (key, value) VALUES (\"version\", ?);";
constexpr std::string_view kAutoUpdatedQuery =
    "SELECT value FROM meta WHERE key = \"AutoUpdatedVersion\";";
constexpr std::string_view kAutoUpdatedInsert =
    "INSERT OR REPLACE INTO meta (key, value) VALUES (\"AutoUpdatedVersion\", ?);";
constexpr std::string_view kMetaQuery = "SELECT key, value FROM meta;";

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

// Index into both kStatements and State::stmts, so an enumerator and its text must stand at the
// same position: kDepQuery is 3 and names the fourth text. kStmtCount sizes both arrays and must
// stay last. An enumerator added without its text still compiles and leaves an empty text at the
// end of kStatements.
enum Stmt : std::size_t {
  kAppQuery,
  kAppInsert,
  kAppDelete,
  kDepQuery,
  kDepFind,
  kEncDepQuery,
  // Takes nine values: app, name, logo, updt, rels, conf, csig, cert and time. encl is stored as
  // '', so kDepQuery returns the row. REPLACE removes an existing row of the same name, and
  // lastLaunched is not listed, so it starts again at 0.
  kDepInsert,
  // Takes seven values: name, logo, encl, conf, csig, cert and time. With a non-empty encl the row
  // is returned by kEncDepQuery and not by kDepQuery.
  kEncDepInsert,
  kDepDelete,
  // Gives an application's file number. AUTOINCREMENT keeps the number of a deleted row from being
  // given to a later one.
  kFIDQuery,
  kConfQuery,
  kDepExists,
  kSettingsQuery,
  // Writes rowid 1 each time, so a save overwrites the previous settings; kAppWindowInsert does
  // the same for the window.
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

// Answered by get_app_window() when no position has been stored yet.
constexpr WindowGeometry kDefaultWindow{0, 0, 800, 600};

// The code lets a caller tell a closed cache from a failed query.
base::Error unavailable() {
  return base::Error::coded(std::string(kDbUnavailable), "cache database is closed");
}

// Leaves a shared statement ready for the next user however the current one ends.
class StatementUse {
 public:
  // Declare it after the lock on conn_mutex: locals are destroyed in reverse order, so the
  // clean-up then still runs under the lock.
  explicit StatementUse(db::Statement& st) : st_(st) {}
  ~StatementUse() {
    // SQLite keeps bound values across a reset, so they are cleared separately. A SELECT left
    // without a reset could keep its read lock on the database.
    st_.reset();
    st_.clear_bindings();
  }
  StatementUse(const StatementUse&) = delete;
  StatementUse& operator=(const StatementUse&) = delete;
  db::Statement* operator->() { return &st_; }

 private:
  db::Statement& st_;
};

}  // namespace

// Allocated once on the heap, so the mutexes and the connection keep their address when the handle
// moves. The methods of metaCache can be const and still change it, because only the pointer to it
// is const there.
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
  db::Database database;                         // guarded by conn_mutex
  // Declared after the connection, so that statements are destroyed before it when a State ends
  // without close().
  std::array<db::Statement, kStmtCount> stmts;   // guarded by conn_mutex

  // A lock on `m`, or the closed error. A caller already waiting when close() starts gets the
  // lock after close() has finished and then sees the flag.
  base::Result<std::unique_lock<std::mutex>> lock_open(std::mutex& m) {
    if (closed.load()) return base::fail(unavailable());
    std::unique_lock<std::mutex> lock(m);
    if (closed.load()) return base::fail(unavailable());
    return lock;
  }
};

std::string metaCache::database_path(std::string_view directory) {
  return (std::filesystem::path(directory) / kFileName).string();
}

// Like `mkdir -p` with mode 0755 for the folders it makes; folders already there keep theirs.
static base::Result<> make_directories(const std::filesystem::path& dir) {
  // Grows by one component per round: "/a/b" gives "/", "/a" and "/a/b". An empty path has no
  // components and succeeds without making anything.
  std::filesystem::path partial;
  for (const auto& part : dir) {
    partial /= part;
    if (::mkdir(partial.c_str(), 0755) == 0) continue;
    // Saved at once, because the stat() below may overwrite errno.
    int err = errno;
    struct stat info {};
    // stat() follows links, so a link to a folder counts as a folder. One that another process
    // made in the meantime is accepted too.
    if (err == EEXIST && ::stat(partial.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) continue;
    // The name is taken by something other than a folder, and the message should say so instead of
    // "File exists".
    if (err == EEXIST) err = ENOTDIR;
    return base::fail("mkdir " + partial.string() + ": " + std::strerror(err));
  }
  return {};
}

metaCache metaCache::open(const std::string& directory) {
  if (auto r = make_directories(directory); !r) {
    base::fatal("Error making launcher cache directory: " + r.error().text());
  }
  const std::string path = database_path(directory);
  // SQLite can create the database file but not the folders above it, so this comes after
  // make_directories().
  auto database = db::Database::open(path);
  if (!database) base::fatal("Error opening database [" + path + "]: " + database.error().text() + "\n");
  return init_cache(std::move(*database), directory);
}

metaCache metaCache::init_cache(db::Database database, std::string directory, std::string_view version) {
  auto state = std::make_shared<State>();
  state->directory = std::move(directory);
  state->database = std::move(database);
  // Refers to the connection inside the State; the parameter has been moved from and must not be
  // used below.
  db::Database& db = state->database;

  // Some SQLite builds read double-quoted words only as names; this connection keeps the
  // historical reading its statements rely on.
  if (auto r = db.set_double_quoted_strings(true); !r) {
    base::fatal("error initializing database schema: " + r.error().text());
  }

  if (auto r = db.exec(kSchema); !r) base::fatal("error initializing database schema: " + r.error().text());

  {
    auto st = db.prepare(kVersionInsert);
    // r carries the first failure of prepare, bind or run to the single check below.
    base::Result<> r = st ? st->bind_text(1, version) : base::Result<>(base::fail(st.error()));
    if (r) r = st->run();
    if (!r) base::fatal("error updating version in database: " + r.error().text());
  }

  // Runs after the schema, because deps must exist, and before the statements are prepared,
  // because they name the added columns: with a deps table lacking lastLaunched, preparing
  // kDepQuery would fail.
  for (std::string_view migration : kMigrations) {
    if (db.exec(migration)) base::log_line("Migration applied: " + std::string(migration));
  }

  for (std::size_t i = 0; i < kStmtCount; ++i) {
    auto st = db.prepare(kStatements[i]);
    if (!st) {
      base::fatal("error preparing SQL query " + base::quote(kStatements[i]) + ": " + st.error().text());
    }
    state->stmts[i] = std::move(*st);
  }

  return metaCache(std::move(state));
}

// Needs no lock: the text is set before the handle exists, and close() leaves it alone.
const std::string& metaCache::directory() const { return state_->directory; }

// A missing row is no error and gives an empty optional; a failed query, a NULL or a text that is
// not a version gives an error.
base::Result<std::optional<SemVer>> metaCache::lookup_auto_updated_version() const {
  std::string text;
  {
    auto lock = state_->lock_open(state_->conn_mutex);
    if (!lock) return base::fail(lock.error());
    auto wrap = [](const base::Error& e) { return base::fail(base::Error::wrap(e, "error querying database")); };
    // Prepared for this one call and declared after the lock, so it is gone before the lock is
    // released and close() cannot meet it half used.
    auto st = state_->database.prepare(kAutoUpdatedQuery);
    if (!st) return wrap(st.error());
    auto row = st->step();
    if (!row) return wrap(row.error());
    if (!*row) return std::optional<SemVer>();
    if (st->column_is_null(0)) return wrap(base::Error("value is NULL"));
    text = st->column_text(0);
  }
  // Parsed outside the block, when the connection is already free for other threads.
  SemVer version;
  if (!version.unmarshal_text(text)) return base::fail("bad version string in database: " + base::quote(text));
  return std::optional<SemVer>(std::move(version));
}

base::Result<> metaCache::set_auto_updated_version(const SemVer& version) const {
  auto lock = state_->lock_open(state_->conn_mutex);
  if (!lock) return base::fail(lock.error());
  auto st = state_->database.prepare(kAutoUpdatedInsert);
  if (!st) return base::fail(st.error());
  // Stored in text form, which lookup_auto_updated_version() parses back.
  if (auto r = st->bind_text(1, version.to_string()); !r) return r;
  return st->run();
}

// Returns all readable rows of meta, including "version" and "AutoUpdatedVersion". SQLite allows
// NULL in a primary key that is not an integer, so the key is checked as well as the value.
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
  // Nothing saved yet reads as an empty object, so get_settings() returns a Settings with its
  // initial values.
  if (!*row) return std::string("{}");
  if (st->column_is_null(0)) return base::fail("settings json is NULL");
  // The result is built before st and the lock are destroyed, so the column is read ahead of the
  // reset.
  return st->column_text(0);
}

// get_settings_json() has released the connection by the time the text is decoded.
base::Result<Settings> metaCache::get_settings() const {
  auto text = get_settings_json();
  if (!text) return base::fail(text.error());
  Settings settings;
  if (auto r = base::json::decode(*text, settings); !r) return base::fail(r.error());
  return settings;
}

// Stores the text as given; decoding it is left to get_settings().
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
  // Needs no second look at the closed flag: close() must take cache_mutex before it touches the
  // connection, and this thread holds it.
  std::unique_lock<std::mutex> conn_lock(state_->conn_mutex);
  StatementUse st(state_->stmts[kAppWindowQuery]);
  auto row = st->step();
  if (!row) return WindowGeometry{};
  if (!*row) return kDefaultWindow;
  WindowGeometry g;
  std::int64_t* fields[] = {&g.x, &g.y, &g.w, &g.h};
  for (int i = 0; i < 4; ++i) {
    // Reading stops at the first column that is not an integer, and the remaining fields keep
    // their initial values: a row of 10, 20, 'a', 600 sets x and y only.
    if (st->column_type(i) != db::ColumnType::kInteger) break;
    *fields[i] = st->column_int64(i);
  }
  return g;
}

// The closed error is the only one returned; a failed bind or write goes to base::fatal.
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

// Waits for running operations by taking both mutexes, in the same order as the window methods;
// the opposite order could deadlock with them.
void metaCache::close() const {
  state_->closed.store(true);
  std::lock_guard<std::mutex> cache_lock(state_->cache_mutex);
  std::lock_guard<std::mutex> conn_lock(state_->conn_mutex);
  // SQLite does not fully close a connection that still has prepared statements, so they are
  // finalized first.
  for (db::Statement& st : state_->stmts) st.finalize();
  state_->database.close();
}

}  // namespace launcher
