// The launcher's own rows of the cache: the versions in the meta table, the settings and the
// window geometry.
#include "launcher/cache/meta_cache.h"

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/format.h"
#include "base/json/reader.h"
#include "base/log.h"
#include "db/statement.h"
#include "launcher/cache/detail/meta_cache_state.h"

namespace launcher {

using namespace cache_detail;

namespace {

// The key written here must stay equal to the one in kAutoUpdatedInsert, or
// lookup_auto_updated_version would no longer find what set_auto_updated_version stored.
constexpr std::string_view kAutoUpdatedQuery =
    "SELECT value FROM meta WHERE key = \"AutoUpdatedVersion\";";
constexpr std::string_view kAutoUpdatedInsert =
    "INSERT OR REPLACE INTO meta (key, value) VALUES (\"AutoUpdatedVersion\", ?);";
constexpr std::string_view kMetaQuery = "SELECT key, value FROM meta;";

constexpr WindowGeometry kDefaultWindow{0, 0, 800, 600};

}  // namespace

// Keeps three outcomes apart: no row is a success with an empty optional, a readable row is a
// success with the version, and a NULL or unparsable value is an error.
base::Result<std::optional<SemVer>> metaCache::lookup_auto_updated_version() const {
  // Declared outside the inner block so that the text outlives the statement and the lock; the
  // parsing below then runs without holding conn_mutex.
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

// Reads the whole table, so the row written by set_auto_updated_version appears here too, as plain
// text. An empty table gives an empty map, not an error.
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
  // The statement is kept in state_ and shared between calls, so it may be used only under
  // conn_mutex. Being declared after the lock, st is destroyed before the mutex is released; keep
  // that order.
  StatementUse st(state_->stmts[kSettingsQuery]);
  auto row = st->step();
  if (!row) return base::fail(row.error());
  if (!*row) return std::string("{}");
  if (st->column_is_null(0)) return base::fail("settings json is NULL");
  return st->column_text(0);
}

base::Result<Settings> metaCache::get_settings() const {
  // get_settings_json takes and releases conn_mutex itself. Holding it here as well would
  // deadlock, since the mutex is not recursive.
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
  // cache_mutex is taken before conn_mutex, here and in save_app_window. Reversing the order in
  // one of them could deadlock two threads.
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
    // Reading stops at the first column that is not an integer, and the remaining fields keep
    // their initial values. With x = 10, y = 20 and a NULL width, only x and y are taken from the
    // row.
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
  // A failed bind or write goes to base::fatal with its text; the error handed back to the caller
  // is the one from lock_open.
  if (!r) base::fatal("error saving application window position: " + r.error().text());
  return {};
}

}  // namespace launcher
