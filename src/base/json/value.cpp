/*
 * Parses JSON text into a Value tree and answers questions about the tree. parse() repairs the
 * encoding, then lets nlohmann's SAX parser drive a Builder, which hangs each new value on the
 * innermost open container and keeps a literal beside every number. The integer accessors work
 * from that literal rather than from the double, which is what keeps large 64-bit integers exact.
 * Comparison relies on those accessors, while to_string hands the tree to the Writer.
 */
#include "base/json/value.h"

#include <charconv>
#include <nlohmann/json.hpp>

#include "base/json/writer.h"
#include "base/utf8.h"

namespace base::json {

namespace {

// "-"? digits, nothing else: the literals that name an integer exactly.
bool integer_literal(std::string_view t, bool allow_sign) {
  if (!t.empty() && t[0] == '-') {
    if (!allow_sign) return false;
    t.remove_prefix(1);
  }
  // Catches both an empty text and a lone "-".
  if (t.empty()) return false;
  for (char c : t) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Deep enough for any real document, shallow enough that the recursive walks over a Value
// (writing, reading, destruction) stay well inside a thread's stack.
constexpr int kMaxDepth = 1000;

// Builds a Value from the parser's events, keeping each number's literal.
class Builder {
 public:
  using json = nlohmann::json;
  using number_integer_t = json::number_integer_t;
  using number_unsigned_t = json::number_unsigned_t;
  using number_float_t = json::number_float_t;
  using string_t = json::string_t;
  using binary_t = json::binary_t;

  bool null() { return add(Value()); }
  bool boolean(bool b) { return add(Value(b)); }
  // Integer events bring no source text, so the literal is rebuilt from the exact integer. An
  // integer too big for 64 bits arrives as a float event with its text, and as_int64 then refuses
  // it.
  bool number_integer(number_integer_t i) { return add(Value::number_literal(std::to_string(i), static_cast<double>(i))); }
  bool number_unsigned(number_unsigned_t u) { return add(Value::number_literal(std::to_string(u), static_cast<double>(u))); }
  bool number_float(number_float_t d, const string_t& text) { return add(Value::number_literal(text, d)); }
  bool string(string_t& s) { return add(Value(std::move(s))); }
  // JSON text has no binary values, so this event is refused.
  bool binary(binary_t&) { return false; }
  bool start_object(std::size_t) { return open(Value(Object{})); }
  // Held until the value's own event arrives. A container claims its slot when it opens, so keys
  // nested inside it can overwrite this one.
  bool key(string_t& k) {
    key_ = std::move(k);
    return true;
  }
  bool end_object() {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) { return open(Value(Array{})); }
  bool end_array() {
    stack_.pop_back();
    return true;
  }
  // Returning false makes the parser stop and sax_parse report failure. `position` counts the
  // bytes read, including the offending one, so position 1 becomes offset 0.
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
    std::string what = ex.what();
    // Drop the library's "[json.exception...] " tag and "parse error at line L, column C: ".
    if (what.rfind("[json.exception.", 0) == 0) {
      if (auto end = what.find("] "); end != std::string::npos) what = what.substr(end + 2);
    }
    // Skipped for messages without a position, such as a number overflow, which keep the rest of
    // their text.
    if (auto col = what.find("column "); col != std::string::npos) {
      if (auto colon = what.find(": ", col); colon != std::string::npos) what = what.substr(colon + 2);
    }
    error_ = "json: syntax error at offset " + std::to_string(position > 0 ? position - 1 : 0) + ": " + what;
    return false;
  }

  Value root;
  std::string error_;

 private:
  // Containers on the path to the value being read. Elements are only ever added to the
  // innermost one, so the pointers stay valid.
  std::vector<Value*> stack_;
  std::string key_;
  bool has_root_ = false;

  // Stores the value where it belongs and returns its final address, which open() needs in order
  // to push a container that later events will fill.
  Value* place(Value v) {
    if (stack_.empty()) {
      root = std::move(v);
      has_root_ = true;
      return &root;
    }
    Value* top = stack_.back();
    if (top->is_array()) {
      top->as_array().push_back(std::move(v));
      return &top->as_array().back();
    }
    Value& slot = top->as_object()[key_];
    slot = std::move(v);  // a repeated key: the last one wins
    return &slot;
  }
  bool add(Value v) {
    place(std::move(v));
    return true;
  }
  bool open(Value v) {
    // The stack holds the containers already open, so the 1000th nested one is accepted and the
    // 1001st refused before it is stored.
    if (static_cast<int>(stack_.size()) >= kMaxDepth) {
      error_ = "json: exceeded max depth of " + std::to_string(kMaxDepth);
      return false;
    }
    stack_.push_back(place(std::move(v)));
    return true;
  }
};

}  // namespace

Value Value::number_literal(std::string text, double value) {
  Value v;
  v.v_ = Number{value, std::move(text)};
  return v;
}

std::optional<std::int64_t> Value::as_int64() const {
  if (!is_number()) return std::nullopt;
  const Number& n = as_number();
  if (n.text.empty()) {
    // The bounds are -2^63 and 2^63, both exact as doubles; the upper one is excluded because it
    // is one past the largest int64. They are tested before the cast, which is undefined out of
    // range and for NaN. The cast back rejects fractions: 2.5 becomes 2, which differs.
    if (n.value >= -9223372036854775808.0 && n.value < 9223372036854775808.0 &&
        static_cast<double>(static_cast<std::int64_t>(n.value)) == n.value) {
      return static_cast<std::int64_t>(n.value);
    }
    return std::nullopt;
  }
  // The spelling decides, not the value: "1.0" and "1e3" are no integers here, though both are
  // whole numbers.
  if (!integer_literal(n.text, true)) return std::nullopt;
  std::int64_t i = 0;
  auto [p, ec] = std::from_chars(n.text.data(), n.text.data() + n.text.size(), i);
  // from_chars reports a literal that does not fit through ec, for example 9223372036854775808.
  if (ec != std::errc() || p != n.text.data() + n.text.size()) return std::nullopt;
  return i;
}

std::optional<std::uint64_t> Value::as_uint64() const {
  if (!is_number()) return std::nullopt;
  const Number& n = as_number();
  if (n.text.empty()) {
    // Same test as in as_int64, with 0 and 2^64 as the bounds.
    if (n.value >= 0 && n.value < 18446744073709551616.0 &&
        static_cast<double>(static_cast<std::uint64_t>(n.value)) == n.value) {
      return static_cast<std::uint64_t>(n.value);
    }
    return std::nullopt;
  }
  // Any minus sign is refused, so a negative literal never reaches from_chars.
  if (!integer_literal(n.text, false)) return std::nullopt;
  std::uint64_t u = 0;
  auto [p, ec] = std::from_chars(n.text.data(), n.text.data() + n.text.size(), u);
  if (ec != std::errc() || p != n.text.data() + n.text.size()) return std::nullopt;
  return u;
}

const Value* Value::find(std::string_view key) const {
  if (!is_object()) return nullptr;
  const Object& o = as_object();
  auto it = o.find(key);
  return it == o.end() ? nullptr : &it->second;
}

Value& Value::operator[](std::string_view key) {
  if (is_null()) v_ = Object{};
  // Throws std::bad_variant_access when this is neither null nor an object. The reference returned
  // below stays valid while other keys are added, since map nodes do not move.
  Object& o = as_object();
  auto it = o.find(key);
  if (it == o.end()) it = o.emplace(std::string(key), Value()).first;
  return it->second;
}

std::string_view Value::kind_name() const {
  switch (kind()) {
    case Kind::null: return "null";
    case Kind::boolean: return "boolean";
    case Kind::number: return "number";
    case Kind::string: return "string";
    case Kind::array: return "array";
    case Kind::object: return "object";
  }
  return "value";
}

bool Value::operator==(const Value& other) const {
  if (kind() != other.kind()) return false;
  switch (kind()) {
    case Kind::null: return true;
    case Kind::boolean: return as_bool() == other.as_bool();
    case Kind::number: {
      // Integers are compared exactly first, because as doubles 9007199254740992 and
      // 9007199254740993 would be equal. The unsigned attempt covers values above the int64 range.
      // Everything else falls back to doubles, so the literals 1 and 1.0 are equal.
      auto a = as_int64();
      auto b = other.as_int64();
      if (a && b) return *a == *b;
      auto ua = as_uint64();
      auto ub = other.as_uint64();
      if (ua && ub) return *ua == *ub;
      return as_double() == other.as_double();
    }
    case Kind::string: return as_string() == other.as_string();
    case Kind::array: return as_array() == other.as_array();
    case Kind::object: return as_object() == other.as_object();
  }
  return false;
}

std::string Value::to_string() const {
  EncodeOptions o;
  o.escape_html = false;
  Writer w(o);
  w.json_value(*this);
  auto text = std::move(w).finish();
  return text ? *text : "null";  // only a non-finite number can fail
}

Result<Value> parse(std::string_view text) {
  // Invalid UTF-8 inside strings reads as U+FFFD rather than failing the whole text.
  std::string fixed;
  if (!utf8::valid(text)) {
    // `text` now points into `fixed`, which therefore has to outlive the parse below.
    fixed = utf8::sanitize(text);
    text = fixed;
  }
  Builder b;
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(text.begin(), text.end(), &b);
  } catch (const std::exception& e) {
    // Exceptions that escape the parser become an ordinary error, so callers have one failure
    // path.
    return fail(std::string("json: ") + e.what());
  }
  if (!ok) return fail(b.error_.empty() ? std::string("json: syntax error") : b.error_);
  // The explicit move is needed: root is a member of a local, which a plain return would copy.
  return std::move(b.root);
}

}  // namespace base::json
