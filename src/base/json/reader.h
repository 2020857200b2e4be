// The JSON reader: parses the text into a Value, then fills a C++ value of any type the writer
// supports.
//
// Rules: an object key matches a record field whatever its case, an exact match winning (unless
// DecodeOptions::case_insensitive is off); unknown keys are ignored; a missing key leaves the
// field as it is; null leaves a plain field unchanged, makes an optional or pointer absent and
// a list or map empty, makes a Value null and a Raw "null", and is handed to hooks like any
// other value. A list is replaced by the array read; a map gains (or replaces) the keys read.
// Integers must be integer literals that fit the target type. Byte strings are read from
// padded standard base64.
//
// Errors name the key path and the expected type:
//   json: cannot unmarshal string into field "applicationPort" of type integer
//   json: cannot unmarshal number 300 into field "a.b" of type unsigned 8-bit integer
// Errors returned by hooks are passed on unchanged.
//
// Hooks: a member `base::Result<void> json_read(const base::json::Value&)`, or a free function
// `base::Result<void> json_read(const base::json::Value&, T&)` found by argument-dependent lookup.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/json/field.h"
#include "base/json/value.h"
#include "base/json/writer.h"

namespace base::json {

struct DecodeOptions {
  bool case_insensitive = true;
};

namespace detail {

// Where the reader is, for error texts.
struct ReadState {
  const DecodeOptions& options;
  std::vector<std::string_view> path;
};

Error type_error(const Value& got, std::string_view expected, const ReadState& st);
Result<void> read_signed(const Value& v, std::int64_t& out, int bits, const ReadState& st);
Result<void> read_unsigned(const Value& v, std::uint64_t& out, int bits, const ReadState& st);
Result<void> read_float(const Value& v, double& out, int bits, const ReadState& st);
Result<void> read_bytes(const Value& v, Bytes& out, const ReadState& st);
Result<void> read_raw(const Value& v, Raw& out);
Result<std::int64_t> read_integer_key(std::string_view key, bool is_signed, int bits, const ReadState& st);
// For each field name, the member of `obj` that feeds it (or nullptr): an exact key first,
// else (when allowed) a key equal but for ASCII case that no field matches exactly, given to
// the first such field in list order.
void match_fields(const Object& obj, std::span<const std::string_view> names, bool case_insensitive,
                  std::span<const Value*> out);

template <typename T>
concept MemberReadHook = requires(T& t, const Value& v) {
  { t.json_read(v) } -> std::same_as<Result<void>>;
};
template <typename T>
concept FreeReadHook = requires(T& t, const Value& v) {
  { json_read(v, t) } -> std::same_as<Result<void>>;
};

template <typename T>
Result<void> read(const Value& v, T& out, ReadState& st);

template <typename T, std::size_t N, typename List, std::size_t... I>
Result<void> read_fields(const std::array<const Value*, N>& found, T& out, const List& fields, ReadState& st,
                         std::index_sequence<I...>) {
  Result<void> r;
  auto one = [&](const auto& f, const Value* v) {
    if (!r || v == nullptr) return;
    st.path.push_back(f.key);
    r = read(*v, out.*(f.member), st);
    st.path.pop_back();
  };
  (one(base::get<I>(fields), found[I]), ...);
  return r;
}

template <typename T>
Result<void> read(const Value& v, T& out, ReadState& st) {
  using U = std::remove_cvref_t<T>;
  if constexpr (MemberReadHook<U>) {
    return out.json_read(v);
  } else if constexpr (FreeReadHook<U>) {
    return json_read(v, out);
  } else if constexpr (std::is_same_v<U, Value>) {
    out = v;
    return {};
  } else if constexpr (std::is_same_v<U, Raw>) {
    return read_raw(v, out);
  } else if constexpr (is_optional<U>::value) {
    if (v.is_null()) {
      out.reset();
      return {};
    }
    if (!out) out.emplace();
    return read(v, *out, st);
  } else if constexpr (is_smart_ptr<U>::value) {
    if (v.is_null()) {
      out.reset();
      return {};
    }
    if (!out) out.reset(new typename U::element_type());
    return read(v, *out, st);
  } else {
    if (v.is_null()) {
      if constexpr (is_vector<U>::value || is_map<U>::value) out.clear();
      return {};
    }
    if constexpr (std::is_same_v<U, bool>) {
      if (!v.is_bool()) return std::unexpected(type_error(v, "boolean", st));
      out = v.as_bool();
      return {};
    } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
      std::int64_t i = 0;
      auto r = read_signed(v, i, static_cast<int>(sizeof(U) * 8), st);
      if (r) out = static_cast<U>(i);
      return r;
    } else if constexpr (std::is_integral_v<U>) {
      std::uint64_t u = 0;
      auto r = read_unsigned(v, u, static_cast<int>(sizeof(U) * 8), st);
      if (r) out = static_cast<U>(u);
      return r;
    } else if constexpr (std::is_floating_point_v<U>) {
      double d = 0;
      auto r = read_float(v, d, static_cast<int>(sizeof(U) * 8), st);
      if (r) out = static_cast<U>(d);
      return r;
    } else if constexpr (std::is_same_v<U, std::string>) {
      if (!v.is_string()) return std::unexpected(type_error(v, "string", st));
      out = v.as_string();
      return {};
    } else if constexpr (std::is_same_v<U, Bytes>) {
      return read_bytes(v, out, st);
    } else if constexpr (is_duration<U>::value) {
      std::int64_t ns = 0;
      auto r = read_signed(v, ns, 64, st);
      if (r) out = std::chrono::duration_cast<U>(std::chrono::nanoseconds(ns));
      return r;
    } else if constexpr (Record<U>) {
      if (!v.is_object()) return std::unexpected(type_error(v, "object", st));
      constexpr auto fields = U::json_fields();
      constexpr std::size_t n = std::remove_cvref_t<decltype(fields)>::size;
      std::array<std::string_view, n> names{};
      base::apply_fields([&](const auto&... f) {
        std::size_t i = 0;
        ((names[i++] = f.key), ...);
      }, fields);
      std::array<const Value*, n> found{};
      match_fields(v.as_object(), names, st.options.case_insensitive, found);
      return read_fields(found, out, fields, st, std::make_index_sequence<n>{});
    } else if constexpr (is_vector<U>::value) {
      if (!v.is_array()) return std::unexpected(type_error(v, "array", st));
      out.clear();
      out.reserve(v.as_array().size());
      for (const Value& e : v.as_array()) {
        typename U::value_type item{};
        auto r = read(e, item, st);
        if (!r) return r;
        out.push_back(std::move(item));
      }
      return {};
    } else if constexpr (is_std_array<U>::value) {
      if (!v.is_array()) return std::unexpected(type_error(v, "array", st));
      const auto& a = v.as_array();
      for (std::size_t i = 0; i < out.size(); ++i) {
        out[i] = typename U::value_type{};
        if (i < a.size()) {
          auto r = read(a[i], out[i], st);
          if (!r) return r;
        }
      }
      return {};
    } else if constexpr (is_map<U>::value) {
      using K = typename U::key_type;
      if (!v.is_object()) return std::unexpected(type_error(v, "object", st));
      for (const auto& [k, e] : v.as_object()) {
        typename U::mapped_type item{};
        st.path.push_back(k);
        auto r = read(e, item, st);
        st.path.pop_back();
        if (!r) return r;
        if constexpr (std::is_same_v<K, std::string>) {
          out.insert_or_assign(k, std::move(item));
        } else {
          static_assert(std::is_integral_v<K> && !std::is_same_v<K, bool>, "json: map keys must be texts or integers");
          auto key = read_integer_key(k, std::is_signed_v<K>, static_cast<int>(sizeof(K) * 8), st);
          if (!key) return std::unexpected(key.error());
          out.insert_or_assign(static_cast<K>(*key), std::move(item));
        }
      }
      return {};
    } else {
      static_assert(sizeof(U) == 0, "json: no JSON form for this type (add json_fields() or a json_read hook)");
      return {};
    }
  }
}

}  // namespace detail

// Fills `out` from an already parsed value.
template <typename T>
Result<void> decode_value(const Value& v, T& out, const DecodeOptions& options = {}) {
  detail::ReadState st{options, {}};
  return detail::read(v, out, st);
}

// Parses `text` and fills `out`. A syntax error leaves `out` untouched.
template <typename T>
Result<void> decode(std::string_view text, T& out, const DecodeOptions& options = {}) {
  auto v = parse(text);
  if (!v) return std::unexpected(v.error());
  return decode_value(*v, out, options);
}

// The text of the first JSON value of `text`: leading blanks skipped, anything after the value
// ignored, as a stream decoder reads one value. Fails with "EOF" when there is no value and
// "unexpected EOF" when the text ends inside one; the value itself is judged by the parser.
Result<std::string_view> first_value(std::string_view text);

}  // namespace base::json
