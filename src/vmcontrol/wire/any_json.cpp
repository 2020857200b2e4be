/*
 * Converts Any values to and from JSON trees by recursion over arrays and maps; json_write and
 * json_read wrap the two converters. The trip loses kinds: a time comes back as a string, an Ext
 * as nil, and an attached live object is dropped.
 */
#include "vmcontrol/wire/any_json.h"

#include "base/json/json.h"

namespace vmcontrol::wire {

base::json::Value to_json_value(const Any& v) {
  switch (v.kind()) {
    case Any::Kind::nil: return nullptr;
    case Any::Kind::boolean: return v.as_bool();
    case Any::Kind::int64: return v.as_int64();
    case Any::Kind::uint64: return v.as_uint64();
    case Any::Kind::float64: return v.as_double();
    case Any::Kind::str: return v.as_string();
    case Any::Kind::bin: {
      // Bytes take whatever JSON form the base encoder gives them, obtained by encoding to text
      // and parsing that back; a failed parse yields null.
      auto text = base::json::encode(v.as_bytes());
      return text ? base::json::parse(*text).value_or(nullptr) : base::json::Value();
    }
    case Any::Kind::array: {
      base::json::Array out;
      for (const auto& e : v.as_array()) out.push_back(to_json_value(e));
      return out;
    }
    case Any::Kind::map: {
      base::json::Object out;
      for (const auto& [k, e] : v.as_map()) out.emplace(k, to_json_value(e));
      return out;
    }
    case Any::Kind::time: return v.as_time().to_string();
    case Any::Kind::ext: break;
  }
  return nullptr;
}

Any from_json_value(const base::json::Value& v) {
  using K = base::json::Value::Kind;
  switch (v.kind()) {
    case K::null: return Any();
    case K::boolean: return Any(v.as_bool());
    case K::number:
      // Signed is tried first, so a uint64 of 5 returns as int64, while 2^63 exceeds that range
      // and falls to uint64.
      if (auto i = v.as_int64()) return Any(*i);
      if (auto u = v.as_uint64()) return Any(*u);
      return Any(v.as_double());
    case K::string: return Any(v.as_string());
    case K::array: {
      AnyArray out;
      for (const auto& e : v.as_array()) out.push_back(from_json_value(e));
      return Any(std::move(out));
    }
    case K::object: {
      AnyMap out;
      for (const auto& [k, e] : v.as_object()) out.emplace(k, from_json_value(e));
      return Any(std::move(out));
    }
  }
  return Any();
}

void json_write(base::json::Writer& w, const Any& v) { w.json_value(to_json_value(v)); }

base::Result<void> json_read(const base::json::Value& v, Any& out) {
  // Replaces the whole of `out`, its attached object included; no JSON kind is refused.
  out = from_json_value(v);
  return {};
}

}  // namespace vmcontrol::wire
