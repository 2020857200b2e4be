/*
 * Opens and owns one SQLite connection and turns SQL text into Statement objects. Both exec and
 * prepare go through prepare_one, which waits out shared-cache locks, reports failures to the log
 * and hands that log on to the statement. SQLite result codes become errors through last_error,
 * except in open, where no Database exists yet. The connection pointer is null in a
 * default-constructed, moved-from or closed object, so the public methods test it before
 * prepare_one uses it.
 */
#include "db/database.h"

#include <sqlite3.h>

#include <cerrno>

#include "base/fs.h"

#include <climits>
#include <chrono>
#include <utility>

#include "db/unlock_wait.h"

namespace db {

// open passes its flags to SQLite unchanged, so a value that differed would have to stop the build
// here.
static_assert(kOpenReadOnly == SQLITE_OPEN_READONLY);
static_assert(kOpenReadWrite == SQLITE_OPEN_READWRITE);
static_assert(kOpenCreate == SQLITE_OPEN_CREATE);
static_assert(kOpenUri == SQLITE_OPEN_URI);
static_assert(kOpenMemory == SQLITE_OPEN_MEMORY);
static_assert(kOpenSharedCache == SQLITE_OPEN_SHAREDCACHE);
static_assert(kOpenPrivateCache == SQLITE_OPEN_PRIVATECACHE);

Database::~Database() { close(); }

Database::Database(Database&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), log_(std::move(other.log_)) {}

Database& Database::operator=(Database&& other) noexcept {
  if (this != &other) {
    close();
    db_ = std::exchange(other.db_, nullptr);
    log_ = std::move(other.log_);
  }
  return *this;
}

base::Result<Database> Database::open(const std::string& path, int flags) {
  sqlite3* handle = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &handle, flags | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open can still hand back a handle. It holds the message, so the text is taken first
    // and the handle closed after; closing null does nothing.
    base::Error err(handle ? sqlite3_errmsg(handle) : sqlite3_errstr(rc));
    sqlite3_close_v2(handle);
    return base::fail(std::move(err));
  }
  sqlite3_extended_result_codes(handle, 1);
  sqlite3_busy_timeout(handle, static_cast<int>(std::chrono::milliseconds(kLockedWait).count()));
  return Database(handle);
}

base::Error Database::last_error(int rc) const {
  if (db_ == nullptr) return base::Error("database is closed");
  // The connection's message is used only while its latest code is still `rc`; otherwise the
  // general text for `rc` is given.
  base::Error err(sqlite3_errcode(db_) == rc ? sqlite3_errmsg(db_) : sqlite3_errstr(rc));
  // Callers answer a full disk apart from other failures.
  // SQLite reports a write that found no room as an I/O error with the system's ENOSPC.
  const bool no_room = (rc & 0xff) == SQLITE_FULL ||
                       ((rc & 0xff) == SQLITE_IOERR && db_ != nullptr &&
                        (sqlite3_system_errno(db_) == ENOSPC || sqlite3_system_errno(db_) == EDQUOT));
  // Extended codes keep the primary code in the low byte: SQLITE_IOERR_WRITE is 778, and 778 &
  // 0xff is 10, SQLITE_IOERR.
  if (no_room) err.with_code(std::string(base::kDiskFull));
  return err;
}

base::Result<> Database::exec(std::string_view sql) {
  if (db_ == nullptr) return base::fail("database is closed");
  // One statement at a time, so each step gets the waiting and the log of Statement::step.
  while (true) {
    std::size_t used = 0;
    auto stmt = prepare_one(sql, used);
    if (!stmt) return base::fail(stmt.error());
    sql.remove_prefix(used);
    // Only blanks or comments remain, or the text was empty from the start: that is the normal
    // end.
    if (!stmt->valid()) return {};
    // Stops at the first failure; nothing here undoes the statements already run.
    if (auto r = stmt->run(); !r) return r;
  }
}

void Database::set_statement_log(StatementLog log) {
  log_ = std::make_shared<const StatementLog>(std::move(log));
}

base::Result<Statement> Database::prepare_one(std::string_view sql, std::size_t& used) {
  used = sql.size();
  if (sql.size() > static_cast<std::size_t>(INT_MAX)) return base::fail("statement text too long");
  // The deadline is set once, so repeated lock waits share one kLockedWait.
  const auto deadline = std::chrono::steady_clock::now() + kLockedWait;
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  int rc;
  for (;;) {
    rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, &tail);
    if (!internal::is_shared_cache_lock(db_, rc)) break;
    auto left = deadline - std::chrono::steady_clock::now();
    // When time is up or the wait fails, `rc` still holds the lock error and is reported below.
    if (left <= decltype(left)::zero() || !internal::wait_for_unlock(db_, left)) break;
  }
  if (rc != SQLITE_OK) {
    base::Error err = last_error(rc);
    sqlite3_finalize(stmt);
    if (log_ && *log_) (*log_)(sql, &err, std::chrono::nanoseconds(0));
    return base::fail(std::move(err));
  }
  // For "SELECT 1; SELECT 2" this gives 9, so exec goes on with " SELECT 2".
  if (tail != nullptr) used = static_cast<std::size_t>(tail - sql.data());
  return Statement(stmt, log_);
}

base::Result<Statement> Database::prepare(std::string_view sql) {
  if (db_ == nullptr) return base::fail("database is closed");
  std::size_t used = 0;
  auto stmt = prepare_one(sql, used);
  if (stmt && !stmt->valid()) return base::fail("statement text holds no statement");
  return stmt;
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
    // A second close, such as the destructor's after an explicit one, then does nothing.
    db_ = nullptr;
  }
}

}  // namespace db
