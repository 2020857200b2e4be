// Text forms used in log and reply formats: %q (quote), %t (bool_text) and %v (vtext).
#pragma once

#include <algorithm>
#include <chrono>
#include <concepts>
#include <cstdarg>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/fields.h"
#include "base/type_traits.h"

namespace base {

// Double quotes with backslash escapes: \a \b \f \n \r \t \v \\ \", other control bytes and
// invalid UTF-8 bytes as \xNN, non-printable runes as \uNNNN or \UNNNNNNNN; printable UTF-8 kept.
std::string quote(std::string_view s);

// "true" or "false".
std::string_view bool_text(bool b);

// The text printf would write for `format` and `args` (the loggers' one formatter); nothing when
// the C library cannot form it (a wide argument it cannot convert).
std::optional<std::string> vformat(const char* format, va_list args) __attribute__((format(printf, 1, 0)));

// The %v text of a floating-point number: the shortest digits that read back the same, in
// exponent form with at least two exponent digits when the decimal exponent is below -4 or at
// least 6 ("100000", "1e+06", "0.0001", "1e-05", "1.5"); "NaN", "+Inf", "-Inf".
std::string float_text(double v);
// As above with the shortest digits of a 32-bit value (0.1f gives "0.1").
std::string float_text(float v);

namespace detail {

// The shortest decimal digits of |v| that read back as v, with the position of the decimal
// point: v = 0.DIGITS * 10^point. Zero gives digits "0" and point 1. v must be finite.
struct ShortestDecimal {
  std::string digits;
  int point = 0;
  bool negative = false;
};
ShortestDecimal shortest_decimal(double v);
ShortestDecimal shortest_decimal(float v);
// The digits without exponent: "0.000123", "1200", "12.5" (no sign).
void append_fixed(std::string& out, const ShortestDecimal& d);
// The digits as the mantissa of an exponent form: "1.25" (no sign, no exponent).
void append_mantissa(std::string& out, const ShortestDecimal& d);

template <typename T>
concept HasFieldList = requires { T::json_fields(); };
template <typename T>
concept HasToString = requires(const T& t) { { t.to_string() } -> std::convertible_to<std::string>; };

template <typename T> void append_v(std::string& out, const T& v);

template <typename K>
std::string key_text(const K& k) {
  std::string s;
  append_v(s, k);
  return s;
}

template <typename T>
void append_v(std::string& out, const T& v) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, Error>) {
    out += v.text();
  } else if constexpr (std::is_same_v<U, bool>) {
    out += bool_text(v);
  } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
    out += std::string_view(v);
  } else if constexpr (std::is_integral_v<U>) {
    out += std::to_string(v);
  } else if constexpr (std::is_enum_v<U>) {
    out += std::to_string(static_cast<std::underlying_type_t<U>>(v));
  } else if constexpr (std::is_floating_point_v<U>) {
    if constexpr (std::is_same_v<U, float>) out += float_text(v);
    else out += float_text(static_cast<double>(v));
  } else if constexpr (is_duration<U>::value) {
    out += format_duration(std::chrono::duration_cast<std::chrono::nanoseconds>(v));
  } else if constexpr (HasToString<U>) {
    out += v.to_string();
  } else if constexpr (is_optional<U>::value || is_smart_ptr<U>::value || std::is_pointer_v<U>) {
    if (v) append_v(out, *v);
    else out += "<nil>";
  } else if constexpr (HasFieldList<U>) {
    out += '{';
    bool first = true;
    base::apply_fields([&](const auto&... f) {
      ((out += (first ? "" : " "), first = false, append_v(out, v.*(f.member))), ...);
    }, U::json_fields());
    out += '}';
  } else if constexpr (is_map<U>::value) {
    // Keys in sorted order so the text does not depend on the container.
    std::vector<std::pair<std::string, const typename U::mapped_type*>> items;
    for (const auto& [k, val] : v) items.emplace_back(key_text(k), &val);
    std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    out += "map[";
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i > 0) out += ' ';
      out += items[i].first;
      out += ':';
      append_v(out, *items[i].second);
    }
    out += ']';
  } else if constexpr (requires { v.begin(); v.end(); }) {
    out += '[';
    bool first = true;
    for (const auto& e : v) {
      if (!first) out += ' ';
      first = false;
      append_v(out, e);
    }
    out += ']';
  } else {
    static_assert(sizeof(U) == 0, "vtext: no text form for this type");
  }
}

}  // namespace detail

// The %v text: numbers and texts plainly, a record (a type with json_fields()) as its field
// values between braces separated by blanks ("{1 abc}"), an error as its text, an absent
// optional or null pointer as "<nil>", a list as "[a b]", a map as "map[k:v]", a duration as
// format_duration gives it, a type with to_string() through that.
template <typename T>
std::string vtext(const T& v) {
  std::string out;
  detail::append_v(out, v);
  return out;
}

}  // namespace base
