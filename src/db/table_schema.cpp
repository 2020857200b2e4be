/*
 * Turns a table description into SQL and applies it to a database. migrate() reads the existing
 * columns inside a transaction, then either creates the table or adds the columns it lacks, and
 * finally creates the indexes. New tables and added columns share column_sql(), so both get the
 * same type, default and reference.
 */
#include "db/table_schema.h"

#include <algorithm>

#include "db/transaction.h"

namespace db {

std::string quote_ident(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

const ColumnSchema* TableSchema::find_column(std::string_view column) const {
  for (const auto& c : columns) {
    if (c.name == column) return &c;
  }
  return nullptr;
}

namespace {

// Only identifiers are quoted; the type and default go in verbatim and must already be valid SQL.
std::string column_sql(const ColumnSchema& c) {
  std::string sql = quote_ident(c.name);
  if (!c.type.empty()) sql += " " + c.type;
  if (!c.default_value.empty()) sql += " DEFAULT " + c.default_value;
  if (!c.references.empty()) {
    auto open = c.references.find('(');
    sql += " REFERENCES " + quote_ident(c.references.substr(0, open));
    if (open != std::string::npos) {
      sql += '(';
      // The closing parenthesis must be the last character. For "users(id)", open is 5 and the
      // size 9, so 9 - 5 - 2 = 2 characters, "id", are taken.
      sql += quote_ident(c.references.substr(open + 1, c.references.size() - open - 2));
      sql += ')';
    }
  }
  return sql;
}

std::string joined_idents(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += ",";
    out += quote_ident(n);
  }
  return out;
}

}  // namespace

std::string TableSchema::create_sql() const {
  std::string sql = "CREATE TABLE IF NOT EXISTS " + quote_ident(name) + " (";
  bool first = true;
  for (const auto& c : columns) {
    if (!first) sql += ", ";
    first = false;
    sql += column_sql(c);
    // SQLite accepts AUTOINCREMENT only within the column's own PRIMARY KEY clause, so the
    // separate key clause below is left out for auto_key.
    if (auto_key && primary_key.size() == 1 && primary_key[0] == c.name) sql += " PRIMARY KEY AUTOINCREMENT";
  }
  if (!primary_key.empty() && !auto_key) sql += ", PRIMARY KEY (" + joined_idents(primary_key) + ")";
  sql += ")";
  return sql;
}

base::Result<std::vector<std::string>> table_columns(Database& db, std::string_view table) {
  auto stmt = db.prepare("SELECT name FROM pragma_table_info(?)");
  if (!stmt) return base::fail(stmt.error());
  if (auto r = stmt->bind_text(1, table); !r) return base::fail(r.error());
  std::vector<std::string> names;
  for (;;) {
    auto row = stmt->step();
    if (!row) return base::fail(row.error());
    if (!*row) break;
    names.push_back(stmt->column_text(0));
  }
  return names;
}

base::Result<> migrate(Database& db, const TableSchema& schema) {
  // One transaction, so a failure half way leaves the table as it was.
  auto tx = Transaction::begin(db, Transaction::Mode::kImmediate);
  if (!tx) return base::fail(tx.error());
  auto existing = table_columns(db, schema.name);
  if (!existing) return base::fail(existing.error());
  // A SQLite table has at least one column, so an empty list means the table is missing. Early
  // returns from here on destroy tx, which rolls back.
  if (existing->empty()) {
    if (auto r = db.exec(schema.create_sql()); !r) return r;
  } else {
    for (const auto& c : schema.columns) {
      if (std::find(existing->begin(), existing->end(), c.name) != existing->end()) continue;
      if (auto r = db.exec("ALTER TABLE " + quote_ident(schema.name) + " ADD COLUMN " + column_sql(c)); !r) return r;
    }
  }
  // Indexes come last because they may name columns that were only just added.
  for (const auto& index : schema.indexes) {
    std::string sql = std::string("CREATE ") + (index.unique ? "UNIQUE " : "") + "INDEX IF NOT EXISTS " +
                      quote_ident(index.name) + " ON " + quote_ident(schema.name) + " (" +
                      joined_idents(index.columns) + ")";
    if (auto r = db.exec(sql); !r) return r;
  }
  return tx->commit();
}

}  // namespace db
