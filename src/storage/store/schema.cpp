/*
 * Converts two C++ value types to and from JSON text columns, and lists which tables belong to
 * each of the store's two databases. A value goes through bind on its way into a statement and
 * through read on its way out, and SQL NULL stands for a nil value or an empty map in both
 * directions. The table lists hold pointers to the mappings' own schemas, and the code that opens
 * a database walks its list in order.
 */
#include "storage/store/schema.h"

#include "base/json/json.h"
#include "vmcontrol/wire/any_json.h"

namespace db {

using vmcontrol::wire::Any;
using vmcontrol::wire::from_json_value;
using vmcontrol::wire::to_json_value;

// Nil is tested before encoding, so it becomes SQL NULL. An encoding failure is returned before
// anything is bound.
base::Result<> ColumnTraits<Any>::bind(Statement& s, int i, const Any& v) {
  if (v.is_nil()) return s.bind_null(i);
  auto text = base::json::encode(to_json_value(v));
  if (!text) return base::fail(text.error());
  return s.bind_text(i, *text);
}

// The value is replaced only after parsing succeeds, so text that fails to parse leaves v as it
// was.
base::Result<> ColumnTraits<Any>::read(const Statement& s, int c, Any& v) {
  if (s.column_is_null(c)) {
    // Assigning a fresh value drops what a reused object held from an earlier row.
    v = Any();
    return {};
  }
  auto value = base::json::parse(s.column_text(c));
  if (!value) return base::fail(base::Error::wrap(value.error(), "stored value is not JSON"));
  v = from_json_value(*value);
  return {};
}

base::Result<> ColumnTraits<std::map<std::string, std::string>>::bind(Statement& s, int i,
                                                                      const std::map<std::string, std::string>& v) {
  // An empty map and NULL are the same thing in storage: {} is bound as NULL, and read turns NULL
  // back into {}.
  if (v.empty()) return s.bind_null(i);
  auto text = base::json::encode(v);
  if (!text) return base::fail(text.error());
  return s.bind_text(i, *text);
}

base::Result<> ColumnTraits<std::map<std::string, std::string>>::read(const Statement& s, int c,
                                                                      std::map<std::string, std::string>& v) {
  // Cleared before the NULL test, so a reused map keeps no keys from an earlier row. After a
  // failed decode the old contents are gone as well.
  v.clear();
  if (s.column_is_null(c)) return {};
  auto r = base::json::decode(s.column_text(c), v);
  if (!r) return base::fail(base::Error::wrap(r.error(), "stored value is not a JSON map of texts"));
  return {};
}

}  // namespace db

namespace storage::schema {

const db::TableSchema& access_directories_schema() { return kAccessDirectories.schema; }
const db::TableSchema& acls_schema() { return kAcls.schema; }
const db::TableSchema& entries_schema() { return kEntries.schema; }

// The pointers refer to namespace-scope constants, so they stay valid after the vector is
// destroyed.
std::vector<const db::TableSchema*> temp_tables() {
  return {&kDrives.schema,         &kLogEntries.schema,    &kCommandLogs.schema,         &kCompletedEvents.schema,
          &kServerConfigs.schema,  &kClientConfigs.schema, &kMonitorToVMRecords.schema, &kMonitorToWorkers.schema};
}

// A mapping declared in the header gets its table only by being named in one of these two lists.
// Here group_membership follows user_infos and groups, the two tables it refers to.
std::vector<const db::TableSchema*> persist_tables() {
  return {&kUserInfos.schema,         &kGroups.schema,  &kGroupMembership.schema, &access_directories_schema(),
          &acls_schema(),             &entries_schema(), &kWorkers.schema,        &kWorkerAuthRecords.schema};
}

}  // namespace storage::schema
