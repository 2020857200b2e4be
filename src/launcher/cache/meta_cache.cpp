// The cache database's schema and its migrations, the making of a new database file, opening
// (at once or on a thread of its own) and closing. The rows are read and written in
// meta_cache_settings.cpp, meta_cache_applications.cpp and meta_cache_deployments.cpp;
// detail/meta_cache_state.h holds the state they share.
#include "launcher/cache/meta_cache.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include "base/format.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/thread.h"
#include "base/unique_fd.h"
#include "db/statement.h"
#include "db/transaction.h"
#include "launcher/cache/detail/meta_cache_state.h"

namespace launcher {

using namespace cache_detail;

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

}  // namespace

std::string metaCache::database_path(std::string_view directory) {
  return (std::filesystem::path(directory) / kFileName).string();
}

namespace {

// The folder the program makes for its vendor above its cache folder.
constexpr std::string_view kVendorFolder = "com.zandmark";

// `path` (not followed when it is a link) must be this user's own, and, unless it is a link,
// writable by neither its group nor others; a link must lead to what is (`follow`) or stands as
// an entry that is read by its own rules. With `may_be_gone`, a path that is no longer there
// passes: another start at the same moment may remove its temporary file between our listing and
// the look at it, and what is gone is adopted by nobody.
base::Result<void> check_own(const std::string& path, bool follow, bool may_be_gone = false) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (may_be_gone && errno == ENOENT) return {};
    return base::fail(base::errno_error("lstat", path, errno));
  }
  const uid_t self = ::geteuid();
  if (st.st_uid != self) {
    return base::fail(base::quote(path) + " belongs to uid " + std::to_string(st.st_uid) + ", not to this user (uid " +
                      std::to_string(self) + ")");
  }
  if (S_ISLNK(st.st_mode)) {
    if (!follow) return {};
    if (::stat(path.c_str(), &st) != 0) return base::fail(base::errno_error("stat", path, errno));
    if (st.st_uid != self) {
      return base::fail(base::quote(path) + " leads to a folder of uid " + std::to_string(st.st_uid) +
                        ", not of this user (uid " + std::to_string(self) + ")");
    }
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return base::fail(base::quote(path) + " may be written by " +
                      ((st.st_mode & S_IWOTH) != 0 ? "other users" : "its group") + " (mode " + mode + ")");
  }
  return {};
}

base::Result<void> check_cache_folder(const std::string& directory) {
  const std::filesystem::path dir(directory);
  if (auto own = check_own(directory, true); !own) return own;
  if (const auto parent = dir.parent_path(); parent.filename() == kVendorFolder) {
    if (auto own = check_own(parent.string(), true); !own) return own;
  }
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (auto own = check_own(it->path().string(), false, true); !own) return own;
  }
  if (ec) return base::fail(base::Error("list " + base::quote(directory) + ": " + ec.message()));
  return {};
}

}  // namespace

base::Result<void> metaCache::make_directory(const std::string& directory) {
  auto refused = [](const base::Error& why) {
    return base::fail(base::Error::wrap(why, "the cache folder must be this user's own and writable by no one else"));
  };
  // A vendor folder of another user's gets nothing made in it.
  const std::filesystem::path vendor = std::filesystem::path(directory).parent_path();
  if (struct stat st{}; vendor.filename() == kVendorFolder && ::lstat(vendor.c_str(), &st) == 0) {
    if (auto own = check_own(vendor.string(), true); !own) return refused(own.error());
  }
  if (auto made = base::make_directories(directory, 0755); !made) return made;
  if (auto own = check_cache_folder(directory); !own) return refused(own.error());
  return {};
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
  auto there = [&]() -> base::Result<bool> {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) return true;
    if (errno != ENOENT) return base::fail(base::errno_error("stat", path, errno));
    return false;
  };
  if (auto found = there(); !found || *found) return found ? base::Result<bool>(false) : found;
  const std::string fresh = path + "-new";
  // The file beside the database is made by whoever holds its flock, so two first starts at the
  // same moment never write one file together: the later one waits for the lock and then finds
  // the database there. A start that ended before its link left its file and its lock behind;
  // the lock went with that start's process, so its file is anyone's to start again.
  for (;;) {
    base::UniqueFd fd(::open(fresh.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd.valid()) return base::fail(base::errno_error("open", fresh, errno));
    while (::flock(fd.get(), LOCK_EX) != 0) {
      if (errno != EINTR) return base::fail(base::errno_error("lock", fresh, errno));
    }
    auto found = there();
    if (!found) return base::fail(found.error());
    struct stat held {}, named {};
    if (::fstat(fd.get(), &held) != 0) return base::fail(base::errno_error("stat", fresh, errno));
    const bool still_named = ::lstat(fresh.c_str(), &named) == 0 && named.st_dev == held.st_dev &&
                             named.st_ino == held.st_ino;
    if (*found) {
      // Made meanwhile by the start that held the lock before us; an empty file we made here
      // after it had finished is ours to remove.
      if (still_named) ::unlink(fresh.c_str());
      return false;
    }
    // The start before us removed the name after the lock was asked for: ask again, by name.
    if (!still_named) continue;
    // A second link is a database that was linked into place and has lost that name since: not
    // ours to write over.
    if (held.st_nlink > 1) {
      if (::unlink(fresh.c_str()) != 0) return base::fail(base::errno_error("unlink", fresh, errno));
      continue;
    }
    // A leftover is made again from nothing, private as a new file is.
    if (::ftruncate(fd.get(), 0) != 0) return base::fail(base::errno_error("truncate", fresh, errno));
    if (::fchmod(fd.get(), 0600) != 0) return base::fail(base::errno_error("chmod", fresh, errno));
    auto made = [&]() -> base::Result<bool> {
      auto db = db::Database::open(fresh);
      if (!db) return base::fail(db.error());
      // Nobody else sees this file before it is whole: a journal would protect nothing.
      if (auto r = db->exec("PRAGMA journal_mode = OFF; PRAGMA synchronous = OFF;"); !r) return base::fail(r.error());
      if (auto r = set_up_schema(*db, version); !r) return base::fail(r.error());
      db->close();
      if (::fsync(fd.get()) != 0) return base::fail(base::errno_error("fsync", fresh, errno));
      // A link, unlike a rename, never replaces a database made meanwhile by hand or by a start
      // that took no lock.
      if (::link(fresh.c_str(), path.c_str()) != 0) {
        if (errno != EEXIST) return base::fail(base::errno_error("link", path, errno));
        return false;
      }
      return true;
    }();
    // Removed while the lock is held, so a start waiting for it finds the database, not this.
    ::unlink(fresh.c_str());
    return made;
  }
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
  // The thread holds the state until it is done; without one it is made here.
  if (!base::start_detached("the making of the cache database", make)) make();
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
