// The description of one table, and the migrator that brings a database up to it.
//
// migrate() makes a missing table, adds the columns a table lacks (with their defaults) and
// makes missing indexes. It never drops or rebuilds anything, so rows, extra columns and extra
// tables of an older or newer program stay as they are. Identifiers are always double-quoted.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "db/database.h"

namespace db {

struct ColumnSchema {
  std::string name;
  std::string type{};           // the declared type, e.g. "text", "integer", "datetime"
  std::string default_value{};  // SQL literal; empty for none
  std::string references{};     // "table(column)" for a foreign key; empty for none
};

struct IndexSchema {
  std::string name;
  std::vector<std::string> columns;
  bool unique = false;
};

struct TableSchema {
  std::string name;
  std::vector<ColumnSchema> columns{};
  // Columns of the primary key, in order; empty for a table without a key.
  std::vector<std::string> primary_key{};
  // The key is one integer column the database assigns on insert, in increasing order.
  bool auto_key = false;
  // Unique and plain indexes; a column that must be unique gets a unique index, which, unlike
  // a constraint inside the table, can be added to an existing table.
  std::vector<IndexSchema> indexes{};

  const ColumnSchema* find_column(std::string_view column) const;
  // CREATE TABLE IF NOT EXISTS with every column and the key.
  std::string create_sql() const;
};

// "name" with inner quotes doubled.
std::string quote_ident(std::string_view name);

base::Result<> migrate(Database& db, const TableSchema& schema);

// The column names of `table` in order, as PRAGMA table_info reports them; empty for a table
// that does not exist.
base::Result<std::vector<std::string>> table_columns(Database& db, std::string_view table);

}  // namespace db
