// A prepared SQLite statement. Values from outside always travel as bound parameters; the SQL
// text itself is fixed by the program.
//
// A Statement belongs to the Database that prepared it and must not outlive it. It is not safe
// for concurrent use: callers that share one serialise their use of it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"

struct sqlite3_stmt;

namespace db {

enum class ColumnType { kInteger, kFloat, kText, kBlob, kNull };

// Told about every step that fails and every step slower than kSlowStatement. It gets the SQL
// text as prepared, placeholders and all, never the values bound to it.
using StatementLog =
    std::function<void(std::string_view sql, const base::Error* failure, std::chrono::nanoseconds elapsed)>;
inline constexpr std::chrono::milliseconds kSlowStatement{200};

// How long a step waits for another connection of the same shared cache to release a table.
inline constexpr std::chrono::seconds kLockedWait{5};

class Statement {
 public:
  Statement() = default;
  ~Statement();
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  bool valid() const { return stmt_ != nullptr; }
  // The SQL text as it was prepared.
  std::string sql() const;

  // Parameters are numbered from 1, as in SQLite.
  base::Result<> bind_int64(int index, std::int64_t value);
  base::Result<> bind_double(int index, double value);
  base::Result<> bind_text(int index, std::string_view value);
  base::Result<> bind_blob(int index, std::span<const std::uint8_t> value);
  base::Result<> bind_null(int index);

  // Binds every argument in order from parameter 1: integers (bool included) as int64,
  // floating values as double, anything convertible to string_view as text.
  template <typename... Args>
  base::Result<> bind_all(const Args&... args) {
    int index = 0;
    base::Result<> result;
    ((result = result ? bind_one(++index, args) : result), ...);
    return result;
  }

  // Runs the statement one step: true when a row is ready to be read, false when done. A table
  // locked by another connection of the same shared cache is waited for (kLockedWait at most).
  base::Result<bool> step();
  // Steps until done, for statements that return no rows.
  base::Result<> run();

  // Column readers for the current row; columns are numbered from 0.
  int column_count() const;
  ColumnType column_type(int column) const;
  bool column_is_null(int column) const;
  std::int64_t column_int64(int column) const;
  double column_double(int column) const;
  std::string column_text(int column) const;
  std::vector<std::uint8_t> column_blob(int column) const;

  // Makes the statement ready to run again; bindings are kept unless cleared.
  void reset();
  void clear_bindings();
  // Releases the statement; it is no longer valid afterwards.
  void finalize();

 private:
  friend class Database;
  Statement(sqlite3_stmt* stmt, std::shared_ptr<const StatementLog> log) : stmt_(stmt), log_(std::move(log)) {}

  template <typename T>
  base::Result<> bind_one(int index, const T& value) {
    if constexpr (std::is_integral_v<T>) {
      return bind_int64(index, static_cast<std::int64_t>(value));
    } else if constexpr (std::is_floating_point_v<T>) {
      return bind_double(index, static_cast<double>(value));
    } else if constexpr (std::is_same_v<T, std::nullptr_t>) {
      return bind_null(index);
    } else {
      return bind_text(index, std::string_view(value));
    }
  }

  base::Error last_error(int rc) const;

  sqlite3_stmt* stmt_ = nullptr;
  std::shared_ptr<const StatementLog> log_;
};

}  // namespace db
