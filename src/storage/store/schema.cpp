#include "storage/store/schema.h"

#include "base/json/json.h"
#include "vmcontrol/wire/any_json.h"

namespace db {

using vmcontrol::wire::Any;
using vmcontrol::wire::from_json_value;
using vmcontrol::wire::to_json_value;

base::Result<> ColumnTraits<Any>::bind(Statement& s, int i, const Any& v) {
  if (v.is_nil()) return s.bind_null(i);
  auto text = base::json::encode(to_json_value(v));
  if (!text) return base::fail(text.error());
  return s.bind_text(i, *text);
}

base::Result<> ColumnTraits<Any>::read(const Statement& s, int c, Any& v) {
  if (s.column_is_null(c)) {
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
  if (v.empty()) return s.bind_null(i);
  auto text = base::json::encode(v);
  if (!text) return base::fail(text.error());
  return s.bind_text(i, *text);
}

base::Result<> ColumnTraits<std::map<std::string, std::string>>::read(const Statement& s, int c,
                                                                      std::map<std::string, std::string>& v) {
  v.clear();
  if (s.column_is_null(c)) return {};
  auto r = base::json::decode(s.column_text(c), v);
  if (!r) return base::fail(base::Error::wrap(r.error(), "stored value is not a JSON map of texts"));
  return {};
}

}  // namespace db

namespace storage::schema {

const db::TableSpec& access_directories_spec() { return kAccessDirectories.spec; }
const db::TableSpec& acls_spec() { return kAcls.spec; }
const db::TableSpec& entries_spec() { return kEntries.spec; }

std::vector<const db::TableSpec*> temp_tables() {
  return {&kDrives.spec,         &kLogEntries.spec,    &kCommandLogs.spec,         &kCompletedEvents.spec,
          &kServerConfigs.spec,  &kClientConfigs.spec, &kMonitorToVMRecords.spec, &kMonitorToWorkers.spec};
}

std::vector<const db::TableSpec*> persist_tables() {
  return {&kUserInfos.spec,         &kGroups.spec,  &kGroupMembership.spec, &access_directories_spec(),
          &acls_spec(),             &entries_spec(), &kWorkers.spec,        &kWorkerAuthRecords.spec};
}

}  // namespace storage::schema
