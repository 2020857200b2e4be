/*
 * Runs prepared SQLite statements and turns SQLite's result codes into base::Error. The usual
 * order is to bind, step while it returns true, reading columns after each such step, then reset
 * before binding or running again. SQLite failures from binds and steps go through last_error(),
 * which gives a full disk its own code. step() also waits out shared-cache locks and logs slow or
 * failed steps. Each object owns its sqlite3_stmt, and moving hands that ownership over.
 */
#include "db/statement.h"

#include <sqlite3.h>

#include <cerrno>

#include "base/fs.h"

#include <utility>

#include "db/unlock_wait.h"

namespace db {

Statement::~Statement() { finalize(); }

Statement::Statement(Statement&& other) noexcept
    : stmt_(std::exchange(other.stmt_, nullptr)), log_(std::move(other.log_)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    // The old handle must be released before it is overwritten; without the self-assignment test
    // this would destroy the statement being kept.
    finalize();
    stmt_ = std::exchange(other.stmt_, nullptr);
    log_ = std::move(other.log_);
  }
  return *this;
}

std::string Statement::sql() const {
  const char* text = stmt_ ? sqlite3_sql(stmt_) : nullptr;
  return text ? std::string(text) : std::string();
}

base::Error Statement::last_error(int rc) const {
  if (stmt_ == nullptr) return base::Error("statement is not prepared");
  // A step reports its own code; the connection's message describes the same failure unless
  // another statement failed since, which callers prevent by serialising their use.
  sqlite3* db = sqlite3_db_handle(stmt_);
  // The connection's detailed message is used only while its current code still equals rc;
  // otherwise the generic text for rc stands in.
  base::Error err(db != nullptr && sqlite3_errcode(db) == rc ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
  // Callers answer a full disk apart from other failures.
  // SQLite reports a write that found no room as an I/O error with the system's ENOSPC.
  const bool no_room = (rc & 0xff) == SQLITE_FULL ||
                       ((rc & 0xff) == SQLITE_IOERR && db != nullptr &&
                        (sqlite3_system_errno(db) == ENOSPC || sqlite3_system_errno(db) == EDQUOT));
  // The low byte of an extended code is the primary code: SQLITE_IOERR_WRITE is 778, and 778 &
  // 0xff is 10, SQLITE_IOERR.
  if (no_room) err.with_code(std::string(base::kDiskFull));
  return err;
}

// The returns leave the bind method that uses the macro. SQLite refuses binds on a statement that
// is mid-run, so reset() comes first.
#define VARNIC_DB_CHECK_BIND(call)                                        \
  do {                                                                    \
    if (stmt_ == nullptr) return base::fail("statement is not prepared"); \
    int rc = (call);                                                      \
    if (rc != SQLITE_OK) return base::fail(last_error(rc));               \
    return {};                                                            \
  } while (0)

base::Result<> Statement::bind_int64(int index, std::int64_t value) {
  VARNIC_DB_CHECK_BIND(sqlite3_bind_int64(stmt_, index, value));
}

base::Result<> Statement::bind_double(int index, double value) {
  VARNIC_DB_CHECK_BIND(sqlite3_bind_double(stmt_, index, value));
}

base::Result<> Statement::bind_text(int index, std::string_view value) {
  // A null data pointer would bind NULL; an empty text must stay a text.
  VARNIC_DB_CHECK_BIND(sqlite3_bind_text64(stmt_, index, value.data() ? value.data() : "",
                                           value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

base::Result<> Statement::bind_blob(int index, std::span<const std::uint8_t> value) {
  // As with texts, an empty blob must not turn into NULL.
  static const std::uint8_t kEmpty = 0;
  // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the caller's buffer need not
  // last until step().
  VARNIC_DB_CHECK_BIND(sqlite3_bind_blob64(stmt_, index, value.data() ? value.data() : &kEmpty,
                                           value.size(), SQLITE_TRANSIENT));
}

base::Result<> Statement::bind_null(int index) { VARNIC_DB_CHECK_BIND(sqlite3_bind_null(stmt_, index)); }

#undef VARNIC_DB_CHECK_BIND

base::Result<bool> Statement::step() {
  if (stmt_ == nullptr) return base::fail("statement is not prepared");
  const auto start = std::chrono::steady_clock::now();
  // Set once, so all retries share one time limit.
  const auto deadline = start + kLockedWait;
  sqlite3* db = sqlite3_db_handle(stmt_);
  int rc;
  for (;;) {
    rc = sqlite3_step(stmt_);
    if (!internal::is_shared_cache_lock(db, rc)) break;
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= decltype(left)::zero() || !internal::wait_for_unlock(db, left)) break;
    // After a shared-cache lock SQLite needs a reset before the retry; bindings survive it. If
    // waiting fails, rc keeps the lock code and is reported below.
    sqlite3_reset(stmt_);
  }
  const auto elapsed = std::chrono::steady_clock::now() - start;
  if (rc == SQLITE_ROW || rc == SQLITE_DONE) {
    // The elapsed time includes lock waits, so a quick query that waited 300 ms counts as slow.
    // Calling an empty std::function would throw, hence both tests.
    if (log_ && *log_ && elapsed >= kSlowStatement) (*log_)(sqlite3_sql(stmt_), nullptr, elapsed);
    return rc == SQLITE_ROW;
  }
  base::Error err = last_error(rc);
  if (log_ && *log_) (*log_)(sqlite3_sql(stmt_), &err, elapsed);
  return base::fail(std::move(err));
}

base::Result<> Statement::run() {
  for (;;) {
    auto row = step();
    if (!row) return base::fail(row.error());
    if (!*row) return {};
  }
}

int Statement::column_count() const { return stmt_ ? sqlite3_column_count(stmt_) : 0; }

ColumnType Statement::column_type(int column) const {
  switch (sqlite3_column_type(stmt_, column)) {
    case SQLITE_INTEGER: return ColumnType::kInteger;
    case SQLITE_FLOAT: return ColumnType::kFloat;
    case SQLITE_TEXT: return ColumnType::kText;
    case SQLITE_BLOB: return ColumnType::kBlob;
    default: return ColumnType::kNull;
  }
}

bool Statement::column_is_null(int column) const { return column_type(column) == ColumnType::kNull; }

std::int64_t Statement::column_int64(int column) const { return sqlite3_column_int64(stmt_, column); }

double Statement::column_double(int column) const { return sqlite3_column_double(stmt_, column); }

// The text is fetched before its size because fetching may convert the value: integer 42 becomes
// "42", 2 bytes. The explicit size keeps embedded zero bytes. NULL reads as an empty string.
std::string Statement::column_text(int column) const {
  const unsigned char* text = sqlite3_column_text(stmt_, column);
  int size = sqlite3_column_bytes(stmt_, column);
  if (text == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(size));
}

std::vector<std::uint8_t> Statement::column_blob(int column) const {
  const void* data = sqlite3_column_blob(stmt_, column);
  int size = sqlite3_column_bytes(stmt_, column);
  // SQLite gives a null pointer for a zero-length blob, so NULL and empty blobs read alike.
  if (data == nullptr || size <= 0) return {};
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  return std::vector<std::uint8_t>(bytes, bytes + size);
}

void Statement::reset() {
  if (stmt_ != nullptr) sqlite3_reset(stmt_);
}

void Statement::clear_bindings() {
  if (stmt_ != nullptr) sqlite3_clear_bindings(stmt_);
}

void Statement::finalize() {
  if (stmt_ != nullptr) {
    sqlite3_finalize(stmt_);
    // A later call, such as the destructor's, then finds nothing to release.
    stmt_ = nullptr;
  }
}

}  // namespace db
