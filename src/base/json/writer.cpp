/*
 * Builds compact JSON by appending to one output string. Each value first passes through
 * before_value(), which writes a comma if one is due; key() writes its own comma and sets a flag
 * that the next value clears, so keys and values must alternate inside an object. Raw JSON is
 * checked and compacted into a separate string by recursive descent before it joins the output. A
 * bad number or raw text does not stop the writing: null takes its place, the first error is kept,
 * and finish() returns that instead of the text.
 */
#include "base/json/writer.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "base/base64.h"
#include "base/format.h"
#include "base/utf8.h"

namespace base::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Bytes that need no escape are copied in runs: start marks the first byte not yet copied, i the
// scan position. Each escape first appends the run before it, then moves start past the escaped
// input. For a"b the quote at i = 1 appends a, writes \" and sets start to 2; the append after the
// loop copies b.
void append_escaped(std::string& out, std::string_view s, bool escape_html) {
  out += '"';
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    const unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      const bool html = b == '<' || b == '>' || b == '&';
      if (b >= 0x20 && b != '"' && b != '\\' && !(html && escape_html)) {
        ++i;
        continue;
      }
      out.append(s, start, i - start);
      switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          out += "\\u00";
          out += kHex[b >> 4];
          out += kHex[b & 0xF];
      }
      start = ++i;
      continue;
    }
    const utf8::Decoded d = utf8::decode(s, i);
    // The width tells a bad byte from a real U+FFFD in the text, which is three bytes long and is
    // copied as it stands.
    if (d.rune == utf8::replacement && d.width == 1) {
      out.append(s, start, i - start);
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    // Valid JSON, but they end a line in JavaScript source.
    if (d.rune == 0x2028 || d.rune == 0x2029) {
      out.append(s, start, i - start);
      out += d.rune == 0x2028 ? "\\u2028" : "\\u2029";
      i += d.width;
      start = i;
      continue;
    }
    i += d.width;
  }
  out.append(s, start, s.size() - start);
  out += '"';
}

template <typename F>
void append_float(std::string& out, F v) {
  const base::detail::ShortestDecimal d = base::detail::shortest_decimal(v);
  if (d.negative) out += '-';
  const F a = std::fabs(v);
  // The limits are cast to F so that a float is compared in its own precision: the float nearest
  // 1e-6 is slightly less than the double 1e-6 and would otherwise take the exponent form. Zero is
  // below the limit too, hence the separate test.
  if (a != 0 && (a < F(1e-6) || a >= F(1e21))) {
    base::detail::append_mantissa(out, d);
    const int exp = d.point - 1;
    char buf[16];
    // Two exponent digits at least, except that "e-07" is written "e-7".
    if (exp < 0) std::snprintf(buf, sizeof buf, "e-%d", -exp);
    else std::snprintf(buf, sizeof buf, "e+%02d", exp);
    out += buf;
    return;
  }
  base::detail::append_fixed(out, d);
}

// Checks one JSON text and copies it without insignificant whitespace. Strings keep their
// escapes as written; "<", ">", "&" (when asked) and U+2028/U+2029 get escaped.
class Compactor {
 public:
  Compactor(std::string_view in, bool escape_html) : in_(in), html_(escape_html) {}

  Result<std::string> run() {
    ws();
    if (!value(0)) return error();
    ws();
    if (i_ != in_.size()) return error();
    return std::move(out_);
  }

 private:
  std::unexpected<Error> error() const {
    return fail("json: invalid raw JSON at offset " + std::to_string(i_));
  }
  bool at_end() const { return i_ >= in_.size(); }
  // The '\0' given at the end matches no token of the grammar, so callers can test the next
  // character without asking at_end() first.
  char peek() const { return at_end() ? '\0' : in_[i_]; }
  void ws() {
    while (!at_end() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) ++i_;
  }
  bool digits() {
    const std::size_t s = i_;
    while (!at_end() && peek() >= '0' && peek() <= '9') out_ += in_[i_++];
    return i_ > s;
  }
  bool value(int depth) {
    // The outermost value has depth 0, so a value inside 1000 containers passes and one inside
    // 1001 is refused. This also bounds the recursion through object() and array().
    if (depth > 1000) return false;  // as deep as the reader accepts
    switch (peek()) {
      case '{': return object(depth);
      case '[': return array(depth);
      case '"': return string();
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      default: return number();
    }
  }
  bool literal(std::string_view word) {
    // Only the prefix is compared: truex passes here, and the caller refuses the x that is left.
    if (in_.substr(i_, word.size()) != word) return false;
    out_ += word;
    i_ += word.size();
    return true;
  }
  bool number() {
    if (peek() == '-') out_ += in_[i_++];
    // A leading zero stands alone: 01 leaves the 1 unread, and the caller then refuses it.
    if (peek() == '0') {
      out_ += in_[i_++];
    } else if (!digits()) {
      return false;
    }
    if (peek() == '.') {
      out_ += in_[i_++];
      if (!digits()) return false;
    }
    if (peek() == 'e' || peek() == 'E') {
      out_ += in_[i_++];
      if (peek() == '+' || peek() == '-') out_ += in_[i_++];
      if (!digits()) return false;
    }
    return true;
  }
  bool string() {
    out_ += in_[i_++];
    while (!at_end()) {
      const unsigned char c = static_cast<unsigned char>(in_[i_]);
      if (c == '"') {
        out_ += in_[i_++];
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        if (i_ + 1 >= in_.size()) return false;
        const char e = in_[i_ + 1];
        if (e == 'u') {
          if (i_ + 6 > in_.size()) return false;
          for (std::size_t k = i_ + 2; k < i_ + 6; ++k) {
            if (!std::isxdigit(static_cast<unsigned char>(in_[k]))) return false;
          }
          out_.append(in_, i_, 6);
          i_ += 6;
          continue;
        }
        if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) return false;
        out_.append(in_, i_, 2);
        i_ += 2;
        continue;
      }
      if (html_ && (c == '<' || c == '>' || c == '&')) {
        out_ += "\\u00";
        out_ += kHex[c >> 4];
        out_ += kHex[c & 0xF];
        ++i_;
        continue;
      }
      // U+2028 and U+2029 are E2 80 A8 and E2 80 A9 in UTF-8, so the third byte decides. The size
      // test must come before that byte is read.
      if (c == 0xE2 && in_.substr(i_, 2) == "\xE2\x80" && i_ + 2 < in_.size() &&
          (in_[i_ + 2] == '\xA8' || in_[i_ + 2] == '\xA9')) {
        out_ += in_[i_ + 2] == '\xA8' ? "\\u2028" : "\\u2029";
        i_ += 3;
        continue;
      }
      out_ += in_[i_++];
    }
    return false;
  }
  bool object(int depth) {
    out_ += in_[i_++];
    ws();
    if (peek() == '}') {
      out_ += in_[i_++];
      return true;
    }
    for (;;) {
      ws();
      // After a comma the loop comes back here and demands another key, so {"a":1,} fails at the
      // closing brace.
      if (peek() != '"' || !string()) return false;
      ws();
      if (peek() != ':') return false;
      out_ += in_[i_++];
      ws();
      if (!value(depth + 1)) return false;
      ws();
      if (peek() == ',') {
        out_ += in_[i_++];
        continue;
      }
      if (peek() != '}') return false;
      out_ += in_[i_++];
      return true;
    }
  }
  bool array(int depth) {
    out_ += in_[i_++];
    ws();
    if (peek() == ']') {
      out_ += in_[i_++];
      return true;
    }
    for (;;) {
      ws();
      if (!value(depth + 1)) return false;
      ws();
      if (peek() == ',') {
        out_ += in_[i_++];
        continue;
      }
      if (peek() != ']') return false;
      out_ += in_[i_++];
      return true;
    }
  }

  std::string_view in_;
  bool html_;
  std::size_t i_ = 0;
  std::string out_;
};

}  // namespace

// The stack holds one flag per open container, true until its first member is written. For [1,2],
// the 1 finds true and clears it, and the 2 finds false and writes the comma. A value after a key
// returns early, because key() has already dealt with the comma; at the top level the stack is
// empty and none is written.
void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!first_in_container_.empty()) {
    if (!first_in_container_.back()) out_ += ',';
    first_in_container_.back() = false;
  }
}

void Writer::append_string(std::string_view s) { append_escaped(out_, s, options_.escape_html); }

void Writer::null() {
  before_value();
  out_ += "null";
}

void Writer::boolean(bool b) {
  before_value();
  out_ += b ? "true" : "false";
}

void Writer::integer(std::int64_t i) {
  before_value();
  out_ += std::to_string(i);
}

void Writer::unsigned_integer(std::uint64_t u) {
  before_value();
  out_ += std::to_string(u);
}

void Writer::number(double d) {
  before_value();
  if (!std::isfinite(d)) {
    fail(Error(std::string("json: unsupported value: ") + (std::isnan(d) ? "NaN" : d > 0 ? "+Inf" : "-Inf")));
    out_ += "null";
    return;
  }
  append_float(out_, d);
}

void Writer::number32(float f) {
  // number() calls before_value() itself, so this branch must come first, or an array would get a
  // second comma. Finite floats stay out of number() because 0.1f widened to double would print as
  // 0.10000000149011612.
  if (!std::isfinite(f)) {
    number(static_cast<double>(f));
    return;
  }
  before_value();
  append_float(out_, f);
}

void Writer::string(std::string_view s) {
  before_value();
  append_string(s);
}

void Writer::bytes(std::span<const std::uint8_t> b) {
  before_value();
  out_ += '"';
  // The standard base64 alphabet has no character that JSON must escape, so the text skips
  // append_string().
  out_ += base64_encode(b, Base64::standard);
  out_ += '"';
}

void Writer::raw(std::string_view json) {
  if (json.empty()) {
    null();
    return;
  }
  auto compact = Compactor(json, options_.escape_html).run();
  before_value();
  if (!compact) {
    fail(compact.error());
    out_ += "null";
    return;
  }
  out_ += *compact;
}

void Writer::json_value(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::null: null(); return;
    case Value::Kind::boolean: boolean(v.as_bool()); return;
    case Value::Kind::number: {
      const Value::Number& n = v.as_number();
      if (n.text.empty() || options_.float64_numbers) {
        number(n.value);
      } else {
        before_value();
        // The literal is copied unchecked, unlike in raw(), so it must already be a valid JSON
        // number.
        out_ += n.text;
      }
      return;
    }
    case Value::Kind::string: string(v.as_string()); return;
    case Value::Kind::array:
      begin_array();
      for (const Value& e : v.as_array()) json_value(e);
      end_array();
      return;
    case Value::Kind::object:
      begin_object();
      for (const auto& [k, e] : v.as_object()) {
        key(k);
        json_value(e);
      }
      end_object();
      return;
  }
}

void Writer::begin_object() {
  // This has to run before the push: it settles the comma in the enclosing container, and
  // afterwards it would clear the new container's flag and put a comma before the first member.
  before_value();
  out_ += '{';
  first_in_container_.push_back(true);
}

void Writer::key(std::string_view k) {
  if (!first_in_container_.empty()) {
    if (!first_in_container_.back()) out_ += ',';
    first_in_container_.back() = false;
  }
  append_string(k);
  out_ += ':';
  after_key_ = true;
}

void Writer::end_object() {
  out_ += '}';
  if (!first_in_container_.empty()) first_in_container_.pop_back();
}

void Writer::begin_array() {
  before_value();
  out_ += '[';
  first_in_container_.push_back(true);
}

void Writer::end_array() {
  out_ += ']';
  if (!first_in_container_.empty()) first_in_container_.pop_back();
}

void Writer::fail(Error err) {
  if (!error_) error_ = std::move(err);
}

// Open containers are not closed here, so each begin call needs its end call first. The text or
// error is moved out, which leaves the writer spent.
Result<std::string> Writer::finish() && {
  if (error_) return std::unexpected(std::move(*error_));
  if (options_.trailing_newline) out_ += '\n';
  return std::move(out_);
}

}  // namespace base::json
