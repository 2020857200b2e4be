// The cache's state behind metaCache (the connection, its prepared statements, the locks and
// the readiness of a database open_new() is still making) and the helpers the cache's files
// share. Included only by the cache's own files: meta_cache.cpp (the schema, opening and
// closing), meta_cache_settings.cpp (the launcher's own rows), meta_cache_applications.cpp
// (the installed applications) and meta_cache_deployments.cpp (the installed deployments).
#pragma once

#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "db/database.h"
#include "db/statement.h"
#include "launcher/cache/meta_cache.h"

namespace launcher::cache_detail {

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
inline constexpr std::array<std::string_view, kStmtCount> kStatements = {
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


inline base::Error unavailable() {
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
inline base::Error lookup_error(std::string_view code) { return base::Error::coded(std::string(code), std::string(code)); }

// Column readers for stored rows: a value of the wrong kind is an error, not a default.
inline base::Result<std::string> column_string(db::Statement& st, int column) {
  if (st.column_is_null(column)) {
    return base::fail("sql: Scan error on column index " + std::to_string(column) +
                      ": converting NULL to string is unsupported");
  }
  return st.column_text(column);
}

inline base::Result<std::int64_t> column_integer(db::Statement& st, int column) {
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

inline base::Result<> bind_app(db::Statement& st, std::string_view name, const IVersion& v) {
  return st.bind_all(name, v.major, v.minor, v.patch, std::string_view(v.release));
}

inline std::vector<std::string> split_commas(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t comma = text.find(',', start);
    out.emplace_back(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (comma == std::string_view::npos) return out;
    start = comma + 1;
  }
}

inline std::string join_commas(const std::optional<std::vector<std::string>>& items) {
  std::string out;
  if (!items) return out;
  for (std::size_t i = 0; i < items->size(); ++i) {
    if (i > 0) out += ',';
    out += (*items)[i];
  }
  return out;
}

inline std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}
}  // namespace launcher::cache_detail

namespace launcher {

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
  db::Database database;                                      // guarded by conn_mutex
  std::array<db::Statement, cache_detail::kStmtCount> stmts;  // guarded by conn_mutex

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
    if (closed.load()) return base::fail(cache_detail::unavailable());
    std::unique_lock<std::mutex> lock(m);
    if (closed.load()) return base::fail(cache_detail::unavailable());
    return lock;
  }
};

}  // namespace launcher
