#include "storage/store/schema.h"

#include "base/json/json.h"

namespace db {

namespace {

using vmcontrol::wire::Any;

base::json::Value to_json(const Any& v) {
  switch (v.kind()) {
    case Any::Kind::nil: return nullptr;
    case Any::Kind::boolean: return v.as_bool();
    case Any::Kind::int64: return v.as_int64();
    case Any::Kind::uint64: return v.as_uint64();
    case Any::Kind::float64: return v.as_double();
    case Any::Kind::str: return v.as_string();
    case Any::Kind::bin: {
      auto text = base::json::encode(v.as_bytes());
      return text ? base::json::parse(*text).value_or(nullptr) : base::json::Value();
    }
    case Any::Kind::array: {
      base::json::Array out;
      for (const auto& e : v.as_array()) out.push_back(to_json(e));
      return out;
    }
    case Any::Kind::map: {
      base::json::Object out;
      for (const auto& [k, e] : v.as_map()) out.emplace(k, to_json(e));
      return out;
    }
    case Any::Kind::time: return v.as_time().to_string();
    case Any::Kind::ext: break;
  }
  return nullptr;
}

Any from_json(const base::json::Value& v) {
  using K = base::json::Value::Kind;
  switch (v.kind()) {
    case K::null: return Any();
    case K::boolean: return Any(v.as_bool());
    case K::number:
      if (auto i = v.as_int64()) return Any(*i);
      if (auto u = v.as_uint64()) return Any(*u);
      return Any(v.as_double());
    case K::string: return Any(v.as_string());
    case K::array: {
      vmcontrol::wire::AnyArray out;
      for (const auto& e : v.as_array()) out.push_back(from_json(e));
      return Any(std::move(out));
    }
    case K::object: {
      vmcontrol::wire::AnyMap out;
      for (const auto& [k, e] : v.as_object()) out.emplace(k, from_json(e));
      return Any(std::move(out));
    }
  }
  return Any();
}

}  // namespace

base::Result<> ColumnTraits<Any>::bind(Statement& s, int i, const Any& v) {
  if (v.is_nil()) return s.bind_null(i);
  auto text = base::json::encode(to_json(v));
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
  v = from_json(*value);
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
