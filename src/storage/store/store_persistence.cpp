#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <mutex>

#include "base/fs.h"
#include "storage/files/file_operator.h"
#include "storage/store/schema.h"
#include "storage/store/store.h"
#include "storage/store/store_internal.h"
#include "vmcontrol/logger.h"
#include "vmcontrol/runner/run_command.h"
#include "vmcontrol/wire/errors.h"

namespace storage {

namespace {

constexpr std::string_view kDriveDBPragmas = "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;";

// The path as a "file:" URI path: everything but unreserved characters and slashes is
// percent-encoded, so "?", "#" or "%" in a mount path cannot add options of their own.
std::string uri_path(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : path) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.' || c == '_' || c == '~' || c == '/';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

base::Result<> rename_file(const std::string& from, const std::string& to) {
  if (std::rename(from.c_str(), to.c_str()) != 0) return base::fail(base::errno_error("rename", from, errno));
  return {};
}

}  // namespace

base::Result<Store::OpenedDB> Store::open_persist(const std::string& path, PersistOpen how) {
  base::Result<db::Database> db;
  switch (how) {
    case PersistOpen::kPlain: db = open_persist_db(path); break;
    case PersistOpen::kDriveWritable:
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
  // Held throughout: the file is closed, moved and rebuilt under every other operation's feet
  // otherwise.
  std::unique_lock lock(mPersist);
  const std::string path = persist_db_path_;
  const std::string backup = path + ".backup";
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return rename_file(path, backup);

  if (persist_db_) persist_db_->close();
  persist_db_.reset();
  // Reopened as it was opened before, whatever happens below; the backup goes last.
  auto reopen = [&]() -> base::Result<> {
    auto opened = open_persist(path, persist_open_);
    if (!opened) return base::fail(base::Error::wrap(opened.error(), "failed to reopen persistent database"));
    persist_db_ = std::move(opened->db);
    return {};
  };
  if (auto r = rename_file(path, backup); !r) {
    if (auto again = reopen(); !again) return again;
    return r;
  }
  std::filesystem::remove(path + "-wal", ec);
  std::filesystem::remove(path + "-shm", ec);

  // A path that begins with "-" would read as an option to sqlite3.
  const std::string abs_path = std::filesystem::absolute(path, ec).string();
  const std::string abs_backup = std::filesystem::absolute(backup, ec).string();
  vmcontrol::CommandOutput run = command_runner.run_args_piped({options_.sqlite3_program, abs_backup, ".dump"},
                                                               {options_.sqlite3_program, abs_path});
  base::Result<> result;
  if (run.error) {
    std::filesystem::remove(path + "-wal", ec);
    std::filesystem::remove(path + "-shm", ec);
    (void)rename_file(backup, path);
    result = base::fail(std::move(*run.error));
  }
  if (auto again = reopen(); !again && result) result = again;
  std::filesystem::remove(backup, ec);
  return result;
}

}  // namespace storage
