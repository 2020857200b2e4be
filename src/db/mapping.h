// The mapping layer: a record's columns listed once drive its table description, its inserts,
// updates and reads. A record type T is mapped by a Mapping made from a TableSchema (name, key,
// indexes; its columns are filled in from the list) and a list of columns:
//
//   const auto kWorkers = db::make_mapping<Worker>(
//       db::TableSchema{.name = "workers", .primary_key = {"id"}},
//       base::Fields{db::column("id", &Worker::id), db::column("name", &Worker::name)});
//
// A column's declared type and its reading and binding come from ColumnTraits<M> of the
// member's type; other folders add traits for their own types. Queries take the SQL after the
// column list ("WHERE id = ? ORDER BY created_at") and bind their arguments as values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/fields.h"
#include "base/time.h"
#include "db/database.h"
#include "db/not_found.h"
#include "db/statement.h"
#include "db/table_schema.h"
#include "db/time_text.h"

namespace db {

// A value bound to a statement or read from one, for columns chosen at run time.
using SqlValue = std::variant<std::nullptr_t, std::int64_t, double, std::string, base::Bytes>;

base::Result<> bind_value(Statement& stmt, int index, const SqlValue& value);

template <typename T, typename = void>
struct ColumnTraits;

template <>
struct ColumnTraits<std::string> {
  static constexpr std::string_view type = "text";
  static base::Result<> bind(Statement& s, int i, const std::string& v) { return s.bind_text(i, v); }
  static base::Result<> read(const Statement& s, int c, std::string& v) {
    v = s.column_text(c);
    return {};
  }
};

template <>
struct ColumnTraits<bool> {
  static constexpr std::string_view type = "numeric";
  static base::Result<> bind(Statement& s, int i, bool v) { return s.bind_int64(i, v ? 1 : 0); }
  // NULL reads as false.
  static base::Result<> read(const Statement& s, int c, bool& v) {
    v = s.column_int64(c) != 0;
    return {};
  }
};

// Integers and enumerations over them. Unsigned 64-bit values keep their bits in the signed
// column and come back the same.
template <typename T>
struct ColumnTraits<T, std::enable_if_t<(std::is_integral_v<T> && !std::is_same_v<T, bool>) || std::is_enum_v<T>>> {
  static constexpr std::string_view type = "integer";
  static base::Result<> bind(Statement& s, int i, T v) { return s.bind_int64(i, static_cast<std::int64_t>(v)); }
  static base::Result<> read(const Statement& s, int c, T& v) {
    v = static_cast<T>(s.column_int64(c));
    return {};
  }
};

template <>
struct ColumnTraits<base::Time> {
  static constexpr std::string_view type = "datetime";
  static base::Result<> bind(Statement& s, int i, const base::Time& v) { return s.bind_text(i, time_text(v)); }
  // NULL reads as the zero time.
  static base::Result<> read(const Statement& s, int c, base::Time& v) {
    if (s.column_is_null(c)) {
      v = base::Time();
      return {};
    }
    auto t = parse_time_text(s.column_text(c));
    if (!t) return base::fail(t.error());
    v = *t;
    return {};
  }
};

template <>
struct ColumnTraits<base::Bytes> {
  static constexpr std::string_view type = "blob";
  static base::Result<> bind(Statement& s, int i, const base::Bytes& v) { return s.bind_blob(i, v); }
  static base::Result<> read(const Statement& s, int c, base::Bytes& v) {
    auto blob = s.column_blob(c);
    v.assign(blob.begin(), blob.end());
    return {};
  }
};

template <typename C, typename M>
struct Column {
  using class_type = C;
  using member_type = M;
  std::string_view name;
  M C::*member;
  std::string_view default_value;
  std::string_view references;
};

template <typename C, typename M>
constexpr Column<C, M> column(std::string_view name, M C::*member, std::string_view default_value = {},
                              std::string_view references = {}) {
  return Column<C, M>{name, member, default_value, references};
}

template <typename T, typename Cols>
struct Mapping {
  TableSchema schema;
  Cols cols;

  // The column list in order, quoted and joined.
  std::string column_list(bool skip_auto_key = false) const {
    std::string out;
    base::apply_fields([&](const auto&... c) { ((append(out, c.name, skip_auto_key)), ...); }, cols);
    return out;
  }

  bool is_auto_key(std::string_view name) const {
    return schema.auto_key && schema.primary_key.size() == 1 && schema.primary_key[0] == name;
  }

  std::string select_sql() const { return "SELECT " + column_list() + " FROM " + quote_ident(schema.name); }

 private:
  void append(std::string& out, std::string_view name, bool skip_auto_key) const {
    if (skip_auto_key && is_auto_key(name)) return;
    if (!out.empty()) out += ",";
    out += quote_ident(name);
  }
};

template <typename T, typename... Cs>
Mapping<T, base::Fields<Cs...>> make_mapping(TableSchema schema, base::Fields<Cs...> cols) {
  schema.columns.clear();
  base::apply_fields(
      [&](const auto&... c) {
        ((schema.columns.push_back(ColumnSchema{
             std::string(c.name),
             std::string(ColumnTraits<typename std::decay_t<decltype(c)>::member_type>::type),
             std::string(c.default_value), std::string(c.references)})),
         ...);
      },
      cols);
  return Mapping<T, base::Fields<Cs...>>{std::move(schema), std::move(cols)};
}

// Binds the record's columns from parameter `first` on, in list order; returns the next free
// parameter number.
template <typename T, typename Cols>
base::Result<int> bind_record(const Mapping<T, Cols>& m, Statement& stmt, const T& rec, int first,
                              bool skip_auto_key) {
  int index = first;
  base::Result<> r;
  base::apply_fields(
      [&](const auto&... c) {
        (([&] {
           if (!r || (skip_auto_key && m.is_auto_key(c.name))) return;
           using M = typename std::decay_t<decltype(c)>::member_type;
           r = ColumnTraits<M>::bind(stmt, index++, rec.*(c.member));
         }()),
         ...);
      },
      m.cols);
  if (!r) return base::fail(r.error());
  return index;
}

// Reads the current row, whose columns are the record's in list order, into `rec`.
template <typename T, typename Cols>
base::Result<> read_record(const Mapping<T, Cols>& m, const Statement& stmt, T& rec) {
  int index = 0;
  base::Result<> r;
  base::apply_fields(
      [&](const auto&... c) {
        (([&] {
           if (!r) return;
           using M = typename std::decay_t<decltype(c)>::member_type;
           r = ColumnTraits<M>::read(stmt, index++, rec.*(c.member));
           if (!r) r = base::fail(base::Error::wrap(r.error(), "column " + quote_ident(c.name)));
         }()),
         ...);
      },
      m.cols);
  return r;
}

// Binds plain arguments from parameter `first` on: integers, enumerations, texts, times,
// blobs and SqlValues.
template <typename A>
base::Result<> bind_arg(Statement& stmt, int index, const A& arg) {
  if constexpr (std::is_same_v<A, SqlValue>) {
    return bind_value(stmt, index, arg);
  } else if constexpr (std::is_same_v<A, std::nullptr_t>) {
    return stmt.bind_null(index);
  } else if constexpr (std::is_convertible_v<const A&, std::string_view>) {
    return stmt.bind_text(index, std::string_view(arg));
  } else {
    return ColumnTraits<A>::bind(stmt, index, arg);
  }
}

template <typename... Args>
base::Result<> bind_args(Statement& stmt, int first, const Args&... args) {
  int index = first;
  base::Result<> r;
  ((r = r ? bind_arg(stmt, index++, args) : r), ...);
  return r;
}

// Prepares `sql`, binds `args` and runs it to the end.
template <typename... Args>
base::Result<> exec_bound(Database& db, std::string_view sql, const Args&... args) {
  auto stmt = db.prepare(sql);
  if (!stmt) return base::fail(stmt.error());
  if (auto r = bind_args(*stmt, 1, args...); !r) return r;
  return stmt->run();
}

// Every record of "SELECT <columns> FROM <table> <tail>".
template <typename T, typename Cols, typename... Args>
base::Result<std::vector<T>> find_all(Database& db, const Mapping<T, Cols>& m, std::string_view tail,
                                      const Args&... args) {
  std::string sql = m.select_sql();
  if (!tail.empty()) {
    sql += ' ';
    sql += tail;
  }
  auto stmt = db.prepare(sql);
  if (!stmt) return base::fail(stmt.error());
  if (auto r = bind_args(*stmt, 1, args...); !r) return base::fail(r.error());
  std::vector<T> out;
  for (;;) {
    auto row = stmt->step();
    if (!row) return base::fail(row.error());
    if (!*row) break;
    T rec{};
    if (auto r = read_record(m, *stmt, rec); !r) return base::fail(r.error());
    out.push_back(std::move(rec));
  }
  return out;
}

// The first record of the query with LIMIT 1 added, or record_not_found().
template <typename T, typename Cols, typename... Args>
base::Result<T> find_first(Database& db, const Mapping<T, Cols>& m, std::string_view tail, const Args&... args) {
  std::string sql(tail);
  sql += " LIMIT 1";
  auto rows = find_all(db, m, sql, args...);
  if (!rows) return base::fail(rows.error());
  if (rows->empty()) return base::fail(record_not_found());
  return std::move(rows->front());
}

// Inserts every column of `rec`; an auto key that is 0 is left to the database and the
// assigned value is written back.
template <typename T, typename Cols>
base::Result<> insert(Database& db, const Mapping<T, Cols>& m, T& rec) {
  bool skip_key = false;
  base::apply_fields(
      [&](const auto&... c) {
        (([&] {
           if (!m.is_auto_key(c.name)) return;
           using M = typename std::decay_t<decltype(c)>::member_type;
           if constexpr (std::is_integral_v<M>) skip_key = rec.*(c.member) == 0;
         }()),
         ...);
      },
      m.cols);
  std::string sql = "INSERT INTO " + quote_ident(m.schema.name) + " (" + m.column_list(skip_key) + ") VALUES (";
  const int count = static_cast<int>(Cols::size) - (skip_key ? 1 : 0);
  for (int i = 0; i < count; ++i) sql += i == 0 ? "?" : ",?";
  sql += ")";
  // The assigned key comes back from the statement itself: the connection's last rowid could
  // already belong to another thread's insert.
  if (skip_key) sql += " RETURNING " + quote_ident(m.schema.primary_key[0]);
  auto stmt = db.prepare(sql);
  if (!stmt) return base::fail(stmt.error());
  if (auto r = bind_record(m, *stmt, rec, 1, skip_key); !r) return base::fail(r.error());
  if (!skip_key) return stmt->run();
  auto row = stmt->step();
  if (!row) return base::fail(row.error());
  if (!*row) return base::fail("insert into " + quote_ident(m.schema.name) + " returned no key");
  const std::int64_t key = stmt->column_int64(0);
  if (auto r = stmt->run(); !r) return r;
  base::apply_fields(
      [&](const auto&... c) {
        (([&] {
           using M = typename std::decay_t<decltype(c)>::member_type;
           if constexpr (std::is_integral_v<M>) {
             if (m.is_auto_key(c.name)) rec.*(c.member) = static_cast<M>(key);
           }
         }()),
         ...);
      },
      m.cols);
  return {};
}

// Inserts the record, or overwrites every column of the row with the same key.
template <typename T, typename Cols>
base::Result<> upsert(Database& db, const Mapping<T, Cols>& m, const T& rec) {
  std::string sql = "INSERT INTO " + quote_ident(m.schema.name) + " (" + m.column_list() + ") VALUES (";
  for (std::size_t i = 0; i < Cols::size; ++i) sql += i == 0 ? "?" : ",?";
  sql += ") ON CONFLICT (";
  for (std::size_t i = 0; i < m.schema.primary_key.size(); ++i) {
    sql += (i == 0 ? "" : ",") + quote_ident(m.schema.primary_key[i]);
  }
  sql += ") DO UPDATE SET ";
  bool first = true;
  for (const auto& c : m.schema.columns) {
    if (!first) sql += ",";
    first = false;
    sql += quote_ident(c.name) + "=excluded." + quote_ident(c.name);
  }
  auto stmt = db.prepare(sql);
  if (!stmt) return base::fail(stmt.error());
  if (auto r = bind_record(m, *stmt, rec, 1, false); !r) return base::fail(r.error());
  return stmt->run();
}

// COUNT(*) of "<table> <tail>".
template <typename... Args>
base::Result<std::int64_t> count_rows(Database& db, const TableSchema& schema, std::string_view tail,
                                      const Args&... args) {
  std::string sql = "SELECT COUNT(*) FROM " + quote_ident(schema.name);
  if (!tail.empty()) {
    sql += ' ';
    sql += tail;
  }
  auto stmt = db.prepare(sql);
  if (!stmt) return base::fail(stmt.error());
  if (auto r = bind_args(*stmt, 1, args...); !r) return base::fail(r.error());
  auto row = stmt->step();
  if (!row) return base::fail(row.error());
  return *row ? stmt->column_int64(0) : 0;
}

}  // namespace db
