/*
 * Builds the errors of the box client and finds their records again. A refused answer is decoded,
 * stamped with the place in the code that reported it, and stored in a base::Error twice: as
 * readable text and as JSON in the extra part. The lookups walk the cause chain, pick an error by
 * its code and decode that JSON back into a struct. The codes and the JSON field names therefore
 * have to agree between the two directions.
 */
#include "cloud/box/errors.h"

#include <algorithm>
#include <vector>

#include "base/format.h"
#include "base/json/json.h"

namespace box {

namespace {

constexpr std::string_view kStatusCode = "box-status";
constexpr std::string_view kOtherCode = "box-other";

std::string place_of(const std::source_location& where) {
  return std::string(where.function_name()) + " " + where.file_name() + ":" + std::to_string(where.line());
}

// The error JSON as it is carried inside the base::Error (and the decoding target of bodies).

struct StatusJson {
  std::string type;
  std::int64_t status = 0;
  std::string code;
  std::map<std::string, base::json::Value> context_info;
  std::string help_url;
  std::string message;
  std::string request_id;
  std::string place;
  static constexpr auto json_fields() {
    using base::json::field;
    return base::Fields{field("type", &StatusJson::type),
                        field("status", &StatusJson::status),
                        field("code", &StatusJson::code),
                        field("context_info", &StatusJson::context_info),
                        field("help_url", &StatusJson::help_url),
                        field("message", &StatusJson::message),
                        field("request_id", &StatusJson::request_id),
                        field("place", &StatusJson::place)};
  }
};

struct OtherJson {
  std::string msg;
  std::string place;
  static constexpr auto json_fields() {
    using base::json::field;
    return base::Fields{field("msg", &OtherJson::msg), field("place", &OtherJson::place)};
  }
};

// A decoded JSON value as a general value form prints it: texts plainly, numbers as 64-bit
// floats, objects as map[k:v] in key order, arrays as [a b], null as <nil>.
void append_value(std::string& out, const base::json::Value& v) {
  using K = base::json::Value::Kind;
  // Arrays and objects recurse, so {"a":["x","y"],"b":true} comes out as map[a:[x y] b:true].
  switch (v.kind()) {
    case K::null: out += "<nil>"; break;
    case K::boolean: out += v.as_bool() ? "true" : "false"; break;
    case K::number: out += base::float_text(v.as_double()); break;
    case K::string: out += v.as_string(); break;
    case K::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v.as_array()) {
        if (!first) out += ' ';
        first = false;
        append_value(out, e);
      }
      out += ']';
      break;
    }
    case K::object: {
      out += "map[";
      bool first = true;
      for (const auto& [k, e] : v.as_object()) {  // std::map: key order
        if (!first) out += ' ';
        first = false;
        out += k;
        out += ':';
        append_value(out, e);
      }
      out += ']';
      break;
    }
  }
}

}  // namespace

std::string ApiStatusError::error_text() const {
  // An empty context_info still prints as map[], so the text keeps the same shape with or without
  // details.
  base::json::Object info(context_info.begin(), context_info.end());
  std::string ctx;
  append_value(ctx, base::json::Value(std::move(info)));
  return "HTTP status code: [" + std::to_string(status) + "], Message: [" + message + "], RequestId: [" +
         request_id + "], ContextInfo: [" + ctx + "]";
}

std::string chain_text(const base::Error& err) {
  // A box-other error over a cause x with no attached text has the text "x\n", and gives "x\n: x"
  // here. The recursion stops at the first error that has another code or no cause.
  if (err.code() == kOtherCode && err.cause() != nullptr) return err.text() + ": " + chain_text(*err.cause());
  return err.text();
}

base::Error wrap(const base::Error& cause, std::string_view context) {
  // The chain is flattened into the text now, and the cause is attached as well so that the
  // lookups can still reach its record.
  return base::Error(std::string(context) + ": " + chain_text(cause)).with_cause(cause);
}

base::Error wrap_inside(const base::Error& cause, std::string_view before) {
  // With before "bad: " and a cause whose text and chain text are both x, this gives "bad: x: x".
  return base::Error(std::string(before) + cause.text() + ": " + chain_text(cause)).with_cause(cause);
}

base::Error new_api_other_error(const base::Error& cause, std::string msg, std::source_location where) {
  std::string cause_text = chain_text(cause);
  // The text has to be built before msg is moved into the record below.
  std::string text = msg.empty() ? cause_text + "\n"
                                 : cause_text + "\nbox api response:\n-----\n" + msg + "\n-----\n";
  OtherJson record{std::move(msg), place_of(where)};
  auto extra = base::json::encode(record);
  // If the encoding fails, the error keeps its text but has no extra JSON, and api_other_error()
  // then passes over it.
  return base::Error::status(0, std::string(kOtherCode), std::move(text),
                             extra ? std::optional<std::string>(*extra) : std::nullopt)
      .with_cause(cause);
}

base::Error new_api_status_error(std::string_view body, std::source_location where) {
  StatusJson rec;
  auto ok = base::json::decode(body, rec);
  if (!ok) {
    // Handing where on keeps the recorded place at the original caller instead of this line.
    return new_api_other_error(wrap(ok.error(), "response json marshaling error"), std::string(body), where);
  }
  // Has to follow the decode, which could otherwise replace it with a place field from the body.
  rec.place = place_of(where);
  ApiStatusError e{rec.type, rec.status, rec.code, rec.context_info, rec.help_url, rec.message, rec.request_id,
                   rec.place};
  auto extra = base::json::encode(rec);
  return base::Error::status(0, std::string(kStatusCode), e.error_text(),
                             extra ? std::optional<std::string>(*extra) : std::nullopt);
}

std::optional<ApiStatusError> api_status_error(const base::Error& err) {
  for (const base::Error* e = &err; e != nullptr; e = e->cause()) {
    if (e->code() != kStatusCode || !e->extra_json()) continue;
    StatusJson rec;
    // A matching error whose JSON does not decode ends the search; causes further down are not
    // tried.
    if (!base::json::decode(*e->extra_json(), rec)) return std::nullopt;
    return ApiStatusError{rec.type, rec.status, rec.code, rec.context_info, rec.help_url,
                          rec.message, rec.request_id, rec.place};
  }
  return std::nullopt;
}

std::optional<ApiOtherError> api_other_error(const base::Error& err) {
  for (const base::Error* e = &err; e != nullptr; e = e->cause()) {
    // An error with a matching code but no extra JSON is skipped, and the search goes on to its
    // cause.
    if ((e->code() != kOtherCode && e->code() != "file-not-ready") || !e->extra_json()) continue;
    OtherJson rec;
    if (!base::json::decode(*e->extra_json(), rec)) return std::nullopt;
    return ApiOtherError{rec.msg, rec.place};
  }
  return std::nullopt;
}

}  // namespace box
