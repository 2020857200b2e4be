// The JSON writer: compact output, fields in listed order, "<" ">" "&" escaped as \u003c \u003e
// \u0026 (by default), U+2028 and U+2029 always escaped, invalid UTF-8 written as \ufffd, map
// keys in sorted byte order, byte strings as padded standard base64, and floating-point numbers
// in the shortest form that reads back the same (exponent form only from 1e21 and below 1e-6).
//
// What each C++ type becomes:
//   bool -> true/false; integers -> decimal; float/double -> number (NaN and infinities fail);
//   std::string, std::string_view, const char* -> string; base::Bytes -> base64 string;
//   std::optional, std::shared_ptr, std::unique_ptr -> null when absent, else the value;
//   std::vector, std::array -> array; std::map/std::unordered_map with text or integer keys ->
//   object; std::chrono durations -> integer nanoseconds; Value -> itself; Raw -> its text;
//   a Record (json_fields()) -> object; a type with a hook -> whatever the hook writes.
//
// Hooks: a member `void json_write(base::json::Writer&) const`, or a free function
// `void json_write(base::json::Writer&, const T&)` found by argument-dependent lookup (for
// enums). A hook writes exactly one value.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/json/field.h"
#include "base/json/value.h"
#include "base/type_traits.h"

namespace base::json {

struct EncodeOptions {
  // "<", ">" and "&" inside strings as \u003c, \u003e and \u0026.
  bool escape_html = true;
  // One line feed after the value.
  bool trailing_newline = false;
  // Numbers held in a Value are written from their 64-bit floating-point value in the shortest
  // form instead of from the literal they were read from ("1.0" -> "1", "1e2" -> "100").
  bool float64_numbers = false;
};

class Writer {
 public:
  explicit Writer(EncodeOptions options = {}) : options_(options) {}
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  void null();
  void boolean(bool b);
  void integer(std::int64_t i);
  void unsigned_integer(std::uint64_t u);
  // NaN and infinities record the error "json: unsupported value: NaN" (or "+Inf", "-Inf").
  void number(double d);
  // A 32-bit value, with the shortest digits that read back as the same float.
  void number32(float f);
  void string(std::string_view s);
  void bytes(std::span<const std::uint8_t> b);
  // One JSON text, checked and compacted (strings keep their escapes; escape_html applies).
  // Invalid text records an error.
  void raw(std::string_view json);
  void json_value(const Value& v);

  void begin_object();
  void key(std::string_view k);
  void end_object();
  void begin_array();
  void end_array();

  // Any supported type (see the table above).
  template <typename T>
  void value(const T& v);

  // Records a failure; the first one is what finish() reports.
  void fail(Error err);
  bool failed() const { return error_.has_value(); }
  const EncodeOptions& options() const { return options_; }

  // The text written so far plus the trailing line feed when asked for, or the first failure.
  Result<std::string> finish() &&;

 private:
  void before_value();
  void append_string(std::string_view s);

  EncodeOptions options_;
  std::string out_;
  std::vector<bool> first_in_container_;
  bool after_key_ = false;
  std::optional<Error> error_;
};

namespace detail {

template <typename T>
concept MemberWriteHook = requires(const T& t, Writer& w) { t.json_write(w); };
template <typename T>
concept FreeWriteHook = requires(const T& t, Writer& w) { json_write(w, t); };
template <typename T>
concept WriteHook = MemberWriteHook<T> || FreeWriteHook<T>;

template <typename T>
concept TextLike = std::is_convertible_v<const T&, std::string_view> && !std::is_same_v<T, std::nullptr_t>;

template <typename T>
bool is_empty(const T& v) {
  using U = std::remove_cvref_t<T>;
  if constexpr (Record<U> || WriteHook<U>) {
    return false;
  } else if constexpr (std::is_same_v<U, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<U>) {
    return v == 0;
  } else if constexpr (TextLike<U>) {
    return std::string_view(v).empty();
  } else if constexpr (is_optional<U>::value || is_smart_ptr<U>::value) {
    return !v;
  } else if constexpr (is_duration<U>::value) {
    return v.count() == 0;
  } else if constexpr (std::is_same_v<U, Raw>) {
    return v.text.empty();
  } else if constexpr (std::is_same_v<U, Value>) {
    return v.is_null();
  } else if constexpr (is_vector<U>::value || is_std_array<U>::value || is_map<U>::value) {
    return v.size() == 0;
  } else {
    return false;
  }
}

template <typename K>
std::string map_key_text(const K& k) {
  if constexpr (TextLike<K>) {
    return std::string(std::string_view(k));
  } else {
    static_assert(std::is_integral_v<K> && !std::is_same_v<K, bool>, "json: map keys must be texts or integers");
    return std::to_string(k);
  }
}

template <typename T>
void write(Writer& w, const T& v);

template <typename T, typename F>
void write_field(Writer& w, const T& obj, const F& f) {
  const auto& member = obj.*(f.member);
  if (f.flags.has(omit_empty) && is_empty(member)) return;
  w.key(f.key);
  write(w, member);
}

template <typename T>
void write(Writer& w, const T& v) {
  using U = std::remove_cvref_t<T>;
  if constexpr (MemberWriteHook<U>) {
    v.json_write(w);
  } else if constexpr (FreeWriteHook<U>) {
    json_write(w, v);
  } else if constexpr (std::is_same_v<U, bool>) {
    w.boolean(v);
  } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
    w.integer(v);
  } else if constexpr (std::is_integral_v<U>) {
    w.unsigned_integer(v);
  } else if constexpr (std::is_same_v<U, float>) {
    w.number32(v);
  } else if constexpr (std::is_floating_point_v<U>) {
    w.number(static_cast<double>(v));
  } else if constexpr (TextLike<U>) {
    w.string(std::string_view(v));
  } else if constexpr (std::is_same_v<U, Bytes>) {
    w.bytes(v);
  } else if constexpr (is_optional<U>::value || is_smart_ptr<U>::value) {
    if (v) write(w, *v);
    else w.null();
  } else if constexpr (is_duration<U>::value) {
    w.integer(std::chrono::duration_cast<std::chrono::nanoseconds>(v).count());
  } else if constexpr (std::is_same_v<U, Value>) {
    w.json_value(v);
  } else if constexpr (std::is_same_v<U, Raw>) {
    w.raw(v.text);
  } else if constexpr (Record<U>) {
    w.begin_object();
    base::apply_fields([&](const auto&... f) { (write_field(w, v, f), ...); }, U::json_fields());
    w.end_object();
  } else if constexpr (is_map<U>::value) {
    std::vector<std::pair<std::string, const typename U::mapped_type*>> items;
    items.reserve(v.size());
    for (const auto& [k, val] : v) items.emplace_back(map_key_text(k), &val);
    std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    w.begin_object();
    for (const auto& [k, val] : items) {
      w.key(k);
      write(w, *val);
    }
    w.end_object();
  } else if constexpr (is_vector<U>::value || is_std_array<U>::value) {
    w.begin_array();
    for (const auto& e : v) write(w, e);
    w.end_array();
  } else {
    static_assert(sizeof(U) == 0, "json: no JSON form for this type (add json_fields() or a json_write hook)");
  }
}

}  // namespace detail

template <typename T>
void Writer::value(const T& v) {
  detail::write(*this, v);
}

// Compact JSON text of `v`.
template <typename T>
Result<std::string> encode(const T& v, const EncodeOptions& options = {}) {
  Writer w(options);
  w.value(v);
  return std::move(w).finish();
}

}  // namespace base::json
