#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>

#include "base/fs.h"
#include "base/url.h"
#include "db/table_schema.h"
#include "storage/files/file_operator.h"
#include "storage/store/schema.h"
#include "storage/store/store.h"
#include "storage/store/store_internal.h"
#include "vmcontrol/logger/logger.h"
#include "vmcontrol/runner/run_command.h"
#include "vmcontrol/wire/errors.h"

namespace storage {

namespace {

constexpr std::string_view kDriveDBPragmas = "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;";

// The path as a "file:" URI path: everything but unreserved characters and slashes is
// percent-encoded, so "?", "#" or "%" in a mount path cannot add options of their own.
std::string uri_path(std::string_view path) { return base::percent_encode_except(path, "/"); }

// What makes a dump unfit to rebuild from, empty when nothing does: sqlite3 ends the dump of a
// damaged file with a ROLLBACK (and exits with 0) and writes its errors into the dump as comments.
std::string dump_failure(std::string_view dump) {
  std::string_view tail = dump;
  while (!tail.empty() && (tail.back() == '\n' || tail.back() == ' ')) tail.remove_suffix(1);
  const auto last_line = tail.rfind('\n');
  if (tail.substr(last_line == std::string_view::npos ? 0 : last_line + 1).starts_with("ROLLBACK")) {
    return "ended in ROLLBACK";
  }
  if (dump.find("\n/****** CORRUPTION ERROR") != std::string_view::npos ||
      dump.find("\n/**** ERROR:") != std::string_view::npos || dump.starts_with("/**** ERROR:")) {
    return "reported errors";
  }
  if (!dump.starts_with("PRAGMA foreign_keys=OFF;\nBEGIN TRANSACTION;") || !tail.ends_with("COMMIT;")) {
    return "is incomplete";
  }
  return "";
}

// The rows a dump writes: sqlite3 puts each row on a line of its own that starts so.
std::int64_t dump_rows(std::string_view dump) {
  std::int64_t rows = 0;
  std::size_t at = 0;
  while (at < dump.size()) {
    const auto end = dump.find('\n', at);
    const std::string_view line = dump.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    if (line.starts_with("INSERT INTO ")) ++rows;
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  return rows;
}

// The rebuilt file passes SQLite's own check and holds every row the dump wrote.
base::Result<> check_rebuilt(const std::string& file, std::int64_t want_rows) {
  auto db = db::Database::open(file, db::kOpenReadOnly);
  if (!db) return base::fail(base::Error::wrap(db.error(), "failed to open the rebuilt database"));
  auto check = db->prepare("PRAGMA integrity_check");
  if (!check) return base::fail(check.error());
  auto row = check->step();
  if (!row) return base::fail(row.error());
  const std::string verdict = *row ? check->column_text(0) : std::string();
  check->finalize();
  if (verdict != "ok") return base::fail("the rebuilt database fails its integrity check: " + verdict);
  auto tables = db->prepare("SELECT name FROM sqlite_schema WHERE type = 'table'");
  if (!tables) return base::fail(tables.error());
  std::vector<std::string> names;
  while (true) {
    auto more = tables->step();
    if (!more) return base::fail(more.error());
    if (!*more) break;
    names.push_back(tables->column_text(0));
  }
  tables->finalize();
  std::int64_t rows = 0;
  for (const auto& name : names) {
    auto count = db->prepare("SELECT count(*) FROM " + db::quote_ident(name));
    if (!count) return base::fail(count.error());
    auto counted = count->step();
    if (!counted) return base::fail(counted.error());
    rows += count->column_int64(0);
  }
  if (rows != want_rows) {
    return base::fail("the rebuilt database holds " + std::to_string(rows) + " rows of the " +
                      std::to_string(want_rows) + " the dump wrote");
  }
  return {};
}

}  // namespace

namespace internal {

bool is_memory_database(db::Database& db) {
  auto list = db.prepare("PRAGMA database_list");
  if (!list) return false;
  while (true) {
    auto row = list->step();
    if (!row || !*row) return false;
    if (list->column_text(1) == "main") return list->column_text(2).empty();
  }
}

void restore_backup_beside(const std::string& path) {
  if (path.empty() || path.starts_with("file:") || path == ":memory:") return;
  const std::string backup = path + ".backup";
  struct stat kept {};
  if (::stat(backup.c_str(), &kept) != 0 || !S_ISREG(kept.st_mode) || kept.st_size == 0) return;
  struct stat current {};
  if (::stat(path.c_str(), &current) == 0 && (!S_ISREG(current.st_mode) || current.st_size > 0)) return;
  for (const char* suffix : {"-wal", "-shm", "-journal"}) ::unlink((path + suffix).c_str());
  if (std::rename(backup.c_str(), path.c_str()) != 0) {
    vmcontrol::get_logger().error("failed to restore the persistent database %s from its backup: %s", path.c_str(),
                                  base::errno_error("rename", backup, errno).text().c_str());
    return;
  }
  vmcontrol::get_logger().warning("restored the persistent database %s from its backup, left by an unfinished repair",
                                  path.c_str());
}

void remove_repair_leftovers(const std::string& path) {
  if (path.empty() || path.starts_with("file:") || path == ":memory:") return;
  std::error_code ec;
  const std::string abs_path = std::filesystem::absolute(path, ec).string();
  if (ec) return;
  bool removed = false;
  for (const char* suffix : {".dump", ".repair", ".repair-journal", ".repair-wal", ".repair-shm"}) {
    removed = std::filesystem::remove(abs_path + suffix, ec) || removed;
  }
  if (removed) {
    vmcontrol::get_logger().warning("removed what an unfinished repair left beside the persistent database %s",
                                    path.c_str());
  }
}

}  // namespace internal

base::Result<Store::OpenedDB> Store::open_persist(const std::string& path, PersistOpen how) {
  base::Result<db::Database> db;
  switch (how) {
    case PersistOpen::kPlain:
      internal::restore_backup_beside(path);
      internal::remove_repair_leftovers(path);
      db = open_persist_db(path);
      break;
    case PersistOpen::kDriveWritable:
      internal::restore_backup_beside(path);
      internal::remove_repair_leftovers(path);
      db = internal::open_with(path, schema::persist_tables(), db::kOpenDefault, kDriveDBPragmas);
      break;
    case PersistOpen::kDriveReadOnly:
      db = internal::open_with("file:" + uri_path(path) + "?mode=ro&immutable=1", {},
                               db::kOpenReadOnly | db::kOpenUri, "");
      break;
  }
  if (!db) return base::fail(db.error());
  return OpenedDB{std::make_unique<db::Database>(std::move(*db)), how};
}

void Store::set_persist_db(OpenedDB opened) {
  std::unique_ptr<db::Database> old;
  {
    std::unique_lock lock(mPersist);
    old = std::exchange(persist_db_, std::move(opened.db));
    persist_open_ = opened.how;
    persist_in_memory_ = persist_db_ && internal::is_memory_database(*persist_db_);
  }
  // No operation holds the old handle any more once the lock was ours.
  if (old) old->close();
}

bool Store::persistence_enabled() {
  std::unique_lock lock(mPersist);
  return get_persist_db() != nullptr;
}

std::string Store::get_drive_db_dir_path(const Drive& drive) {
  return (std::filesystem::path(drive.mount_path) / ".varnic").string();
}

base::Result<Store::OpenedDB> Store::get_drive_db(const Drive& drive) {
  const std::string path = (std::filesystem::path(get_drive_db_dir_path(drive)) / "drive.db").string();
  {
    std::unique_lock lock(mPersist);
    persist_db_path_ = path;
  }
  if (drive.read_only) return open_read_only_drive_db(path);
  return open_or_create_drive_db(drive, path);
}

base::Result<Store::OpenedDB> Store::open_read_only_drive_db(const std::string& path) {
  return open_persist(path, PersistOpen::kDriveReadOnly);
}

base::Result<Store::OpenedDB> Store::open_or_create_drive_db(const Drive& drive, const std::string& path) {
  const std::string dir = get_drive_db_dir_path(drive);
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT) {
      return base::fail(base::Error::wrap(base::errno_error("stat", dir, errno), "failed to stat database directory"));
    }
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
      return base::fail(
          base::Error::wrap(base::errno_error("mkdir", dir, errno), "failed to create database directory"));
    }
    // Without a file operator the folder stays as made; its name starts with a dot anyway.
    if (file_operator_) {
      if (auto hidden = file_operator_->hide_file(dir); !hidden) {
        return base::fail(base::Error::wrap(hidden.error(), "failed to hide database directory"));
      }
    }
  } else if (!S_ISDIR(st.st_mode)) {
    return base::fail("location for drive database '" + dir + "' exists and is not a directory");
  }
  return open_persist(path, PersistOpen::kDriveWritable);
}

base::Result<> Store::try_initialize_persistence() {
  auto primary = get_primary_drive();
  if (!primary) return base::fail(base::Error::wrap(primary.error(), "failed to retrieve primary drive info"));
  if (!*primary) return {};
  auto opened = get_drive_db(**primary);
  if (!opened) return base::fail(base::Error::wrap(opened.error(), "failed to open primary drive database"));
  set_persist_db(std::move(*opened));
  return {};
}

base::Result<> Store::load_persistent_drive_db(const Drive& drive) {
  auto opened = get_drive_db(drive);
  if (!opened) {
    vmcontrol::get_logger().error("failed to load database from drive %s: %s", drive.id.c_str(),
                                  opened.error().text().c_str());
    return base::fail("failed to load persistent database on drive: " + drive.id);
  }
  if (!drive.read_only) set_persist_db(std::move(*opened));
  return {};
}

base::Result<> Store::repair_db(vmcontrol::IRunCommand& command_runner) {
  // Held throughout: the file is closed, replaced and reopened under every other operation's
  // feet otherwise.
  std::unique_lock lock(mPersist);
  const std::string path = persist_db_path_;
  // An in-memory database has no file to rebuild. The store knows it opened one; a file that
  // happens to carry the data-source name as its name is no copy of it and is left alone.
  if (persist_in_memory_ || !persist_db_) return base::fail(base::errno_error("rename", path, ENOENT));
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return base::fail(base::errno_error("rename", path, ENOENT));

  persist_db_->close();
  persist_db_.reset();
  // Reopened as it was opened before, whatever happens below.
  auto reopen = [&](base::Result<> result) -> base::Result<> {
    auto opened = open_persist(path, persist_open_);
    if (!opened) {
      if (!result) return result;
      return base::fail(base::Error::wrap(opened.error(), "failed to reopen persistent database"));
    }
    persist_db_ = std::move(opened->db);
    return result;
  };

  // A path that begins with "-" would read as an option to sqlite3.
  const std::string abs_path = std::filesystem::absolute(path, ec).string();
  const std::string rebuilt = abs_path + ".repair";
  const std::string dump_file = abs_path + ".dump";
  const std::string backup = abs_path + ".backup";
  auto remove_db_files = [&](const std::string& db) {
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) std::filesystem::remove(db + suffix, ec);
  };
  struct Cleanup {
    std::function<void()> run;
    ~Cleanup() { run(); }
  } cleanup{[&] { std::filesystem::remove(dump_file, ec); }};
  remove_db_files(rebuilt);

  // The database stays where it is until a checked copy is ready to take its place.
  vmcontrol::CommandOutput dump = command_runner.run_args({options_.sqlite3_program, abs_path, ".dump"});
  if (dump.error) return reopen(base::fail(std::move(*dump.error)));
  if (auto bad = dump_failure(dump.output); !bad.empty()) {
    return reopen(base::fail("failed to repair persistent database: the dump " + bad + "; the database was left as it was"));
  }
  if (auto written = base::write_file(dump_file, dump.output + "\n", 0600); !written) {
    return reopen(base::fail(base::Error::wrap(written.error(), "failed to repair persistent database")));
  }
  vmcontrol::CommandOutput load =
      command_runner.run_args_piped({"cat", dump_file}, {options_.sqlite3_program, "-bail", rebuilt});
  if (load.error) {
    remove_db_files(rebuilt);
    return reopen(base::fail(std::move(*load.error)));
  }
  if (auto checked = check_rebuilt(rebuilt, dump_rows(dump.output)); !checked) {
    remove_db_files(rebuilt);
    return reopen(base::fail(base::Error::wrap(checked.error(), "failed to repair persistent database")));
  }

  // The old file steps aside before the new one takes its name; a start that finds only the
  // backup (a repair killed between the two) puts it back.
  std::filesystem::remove(backup, ec);
  if (std::rename(abs_path.c_str(), backup.c_str()) != 0) {
    const int err = errno;
    remove_db_files(rebuilt);
    return reopen(base::fail(base::errno_error("rename", path, err)));
  }
  for (const char* suffix : {"-wal", "-shm"}) std::filesystem::remove(abs_path + suffix, ec);
  if (std::rename(rebuilt.c_str(), abs_path.c_str()) != 0) {
    const int err = errno;
    (void)std::rename(backup.c_str(), abs_path.c_str());
    remove_db_files(rebuilt);
    return reopen(base::fail(base::errno_error("rename", rebuilt, err)));
  }
  auto result = reopen({});
  if (result) std::filesystem::remove(backup, ec);
  return result;
}

}  // namespace storage
