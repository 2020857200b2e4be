// One SQLite connection. Errors come back as base::Error values carrying SQLite's own message.
//
// The connection is opened in SQLite's serialized threading mode, so the library guards its own
// state; a caller that steps statements from several threads still serialises those steps itself,
// because a statement's rows belong to whoever stepped it. Busy files are waited for up to
// kLockedWait, as are tables locked by another connection of a shared cache.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "db/statement.h"

struct sqlite3;

namespace db {

// Open flags; the values are SQLite's own.
enum OpenFlag : int {
  kOpenReadOnly = 0x00000001,
  kOpenReadWrite = 0x00000002,
  kOpenCreate = 0x00000004,
  kOpenUri = 0x00000040,
  kOpenMemory = 0x00000080,
  kOpenSharedCache = 0x00020000,
  kOpenPrivateCache = 0x00040000,
};

inline constexpr int kOpenDefault = kOpenReadWrite | kOpenCreate;

class Database {
 public:
  Database() = default;
  ~Database();
  Database(Database&& other) noexcept;
  Database& operator=(Database&& other) noexcept;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Opens a file path, or a "file:" URI when `flags` holds kOpenUri.
  static base::Result<Database> open(const std::string& path, int flags = kOpenDefault);

  bool is_open() const { return db_ != nullptr; }

  // Runs one or more statements that take no parameters.
  base::Result<> exec(std::string_view sql);
  // Statements prepared from now on report failed and slow steps to `log`.
  void set_statement_log(StatementLog log);
  base::Result<Statement> prepare(std::string_view sql);

  std::int64_t last_insert_rowid() const;
  // Rows changed by the most recent INSERT, UPDATE or DELETE.
  std::int64_t changes() const;

  // Whether a double-quoted string that names no column reads as a text literal (SQLite's
  // historical behaviour, which some builds turn off by default).
  base::Result<> set_double_quoted_strings(bool allowed);

  // Closes the connection. Statements not yet finalized keep it alive until they are.
  void close();

 private:
  explicit Database(sqlite3* db) : db_(db) {}
  base::Error last_error(int rc) const;
  // Prepares the first statement of `sql` (an invalid Statement when only blanks or comments
  // are left) and sets `used` to the length of text it took.
  base::Result<Statement> prepare_one(std::string_view sql, std::size_t& used);

  sqlite3* db_ = nullptr;
  std::shared_ptr<const StatementLog> log_;
};

}  // namespace db
