#include "db/database.h"

#include <sqlite3.h>

#include "base/fs.h"

#include <climits>
#include <utility>

namespace db {

static_assert(kOpenReadOnly == SQLITE_OPEN_READONLY);
static_assert(kOpenReadWrite == SQLITE_OPEN_READWRITE);
static_assert(kOpenCreate == SQLITE_OPEN_CREATE);
static_assert(kOpenUri == SQLITE_OPEN_URI);
static_assert(kOpenMemory == SQLITE_OPEN_MEMORY);
static_assert(kOpenSharedCache == SQLITE_OPEN_SHAREDCACHE);
static_assert(kOpenPrivateCache == SQLITE_OPEN_PRIVATECACHE);

Database::~Database() { close(); }

Database::Database(Database&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Database& Database::operator=(Database&& other) noexcept {
  if (this != &other) {
    close();
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

base::Result<Database> Database::open(const std::string& path, int flags) {
  sqlite3* handle = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &handle, flags | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    base::Error err(handle ? sqlite3_errmsg(handle) : sqlite3_errstr(rc));
    sqlite3_close_v2(handle);
    return base::fail(std::move(err));
  }
  return Database(handle);
}

base::Error Database::last_error(int rc) const {
  if (db_ == nullptr) return base::Error("database is closed");
  base::Error err(sqlite3_errcode(db_) == rc ? sqlite3_errmsg(db_) : sqlite3_errstr(rc));
  // Callers answer a full disk apart from other failures.
  if ((rc & 0xff) == SQLITE_FULL) err = std::move(err).with_code(std::string(base::kDiskFull));
  return err;
}

base::Result<> Database::exec(std::string_view sql) {
  if (db_ == nullptr) return base::fail("database is closed");
  // sqlite3_exec wants a terminated text, and a view need not be one.
  std::string text(sql);
  char* message = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    base::Error err(message ? message : sqlite3_errstr(rc));
    sqlite3_free(message);
    return base::fail(std::move(err));
  }
  return {};
}

base::Result<Statement> Database::prepare(std::string_view sql) {
  if (db_ == nullptr) return base::fail("database is closed");
  if (sql.size() > static_cast<std::size_t>(INT_MAX)) return base::fail("statement text too long");
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    base::Error err = last_error(rc);
    sqlite3_finalize(stmt);
    return base::fail(std::move(err));
  }
  if (stmt == nullptr) return base::fail("statement text holds no statement");
  return Statement(stmt);
}

std::int64_t Database::last_insert_rowid() const { return db_ ? sqlite3_last_insert_rowid(db_) : 0; }

std::int64_t Database::changes() const { return db_ ? sqlite3_changes64(db_) : 0; }

base::Result<> Database::set_double_quoted_strings(bool allowed) {
  if (db_ == nullptr) return base::fail("database is closed");
  for (int option : {SQLITE_DBCONFIG_DQS_DML, SQLITE_DBCONFIG_DQS_DDL}) {
    int rc = sqlite3_db_config(db_, option, allowed ? 1 : 0, nullptr);
    if (rc != SQLITE_OK) return base::fail(last_error(rc));
  }
  return {};
}

void Database::close() {
  if (db_ != nullptr) {
    sqlite3_close_v2(db_);
    db_ = nullptr;
  }
}

}  // namespace db
