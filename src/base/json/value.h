// A JSON value held in memory: the carrier for fields of any JSON value and the reader's input.
// Objects keep their keys in a std::map, so a Value writes its keys in sorted byte order.
// Numbers keep the text they were read from, so 64-bit integers survive a round trip.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/error.h"

namespace base::json {

class Value;
using Array = std::vector<Value>;
using Object = std::map<std::string, Value, std::less<>>;

// Pre-encoded JSON text, written as it is (compacted and validated). An empty text is written
// as null. When read, a Raw receives the compact text of the value found.
struct Raw {
  std::string text;
  bool operator==(const Raw&) const = default;
  // The %v text: the JSON text itself.
  std::string to_string() const { return text.empty() ? "null" : text; }
};

class Value {
 public:
  enum class Kind { null, boolean, number, string, array, object };

  struct Number {
    double value = 0;
    // The literal as read or as made from an integer; empty for a number made from a double,
    // which is then written in the shortest form.
    std::string text;
  };

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  template <typename I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>)
  Value(I i) : v_(Number{static_cast<double>(i), std::to_string(i)}) {}
  Value(double d) : v_(Number{d, {}}) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(Array a) : v_(std::move(a)) {}
  Value(Object o) : v_(std::move(o)) {}
  // A number from its literal; the text must be a valid JSON number.
  static Value number_literal(std::string text, double value);

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::null; }
  bool is_bool() const { return kind() == Kind::boolean; }
  bool is_number() const { return kind() == Kind::number; }
  bool is_string() const { return kind() == Kind::string; }
  bool is_array() const { return kind() == Kind::array; }
  bool is_object() const { return kind() == Kind::object; }

  // These require the matching kind.
  bool as_bool() const { return std::get<bool>(v_); }
  double as_double() const { return std::get<Number>(v_).value; }
  const Number& as_number() const { return std::get<Number>(v_); }
  const std::string& as_string() const { return std::get<std::string>(v_); }
  const Array& as_array() const { return std::get<Array>(v_); }
  Array& as_array() { return std::get<Array>(v_); }
  const Object& as_object() const { return std::get<Object>(v_); }
  Object& as_object() { return std::get<Object>(v_); }

  // The number as an integer when its literal is one (no fraction or exponent) and fits.
  std::optional<std::int64_t> as_int64() const;
  std::optional<std::uint64_t> as_uint64() const;

  // The member `key` of an object, or nullptr (also when this is not an object).
  const Value* find(std::string_view key) const;
  // Makes this an object when it is null, then returns the member (created null if missing).
  Value& operator[](std::string_view key);

  // "null", "boolean", "number", "string", "array", "object".
  std::string_view kind_name() const;

  // The compact JSON text (HTML characters not escaped); also the %v text.
  std::string to_string() const;

  // Numbers compare by value; objects by keys and values.
  bool operator==(const Value& other) const;

 private:
  std::variant<std::nullptr_t, bool, Number, std::string, Array, Object> v_{nullptr};
};

// Reads one JSON text (surrounding whitespace allowed, nothing else after it). Syntax errors
// read "json: syntax error at offset N: <detail>", N being the byte at which the text stopped
// making sense. Duplicate keys: the last one wins. Invalid
// UTF-8 inside strings becomes U+FFFD. Nesting deeper than 1000 levels is refused, and so are
// numbers too large for a double (such as 1e400).
Result<Value> parse(std::string_view text);

}  // namespace base::json
