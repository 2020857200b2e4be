/*
 * Turns strings, floating-point numbers and printf arguments into text. The plain quote decodes
 * UTF-8 rune by rune, while the bytes and script styles work on single bytes and are chosen
 * through the overload that takes a style. Numbers first become a ShortestDecimal, digits plus a
 * point position, which append_fixed or append_mantissa then lays out; float_text picks one of the
 * two by the decimal exponent.
 */
#include "base/format.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "base/quote.h"
#include "base/utf8.h"

namespace base {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Runes that print as themselves inside a quoted text. Without the full Unicode tables this
// keeps every assigned-looking rune and escapes the invisible ones a reader would miss:
// C1 controls, spaces other than the ASCII blank, line and paragraph separators, format
// characters, private use and non-characters.
bool printable(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  if (r < 0xA1) return false;  // C1 controls and U+00A0
  if (r == 0xAD) return false;
  if (r == 0x1680 || (r >= 0x2000 && r <= 0x200F) || (r >= 0x2028 && r <= 0x202F)) return false;
  if ((r >= 0x205F && r <= 0x206F) || r == 0x3000 || r == 0xFEFF) return false;
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  // The mask matches the last two code points of every plane, such as U+FFFE and U+1FFFF.
  if ((r & 0xFFFE) == 0xFFFE || (r >= 0xFDD0 && r <= 0xFDEF)) return false;
  if ((r >= 0xE000 && r <= 0xF8FF) || r >= 0xF0000) return false;
  if (r >= 0xE0000 && r <= 0xE007F) return false;
  return true;
}

void append_hex(std::string& out, char32_t r, int digits) {
  // Highest hex digit first: for 0x2028 and 4 digits the shifts are 12, 8, 4 and 0, giving 2028.
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(r >> shift) & 0xF];
}

std::string quote_bytes(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c >= 0x80 || c < 0x20) {
      out += "\\x";
      append_hex(out, c, 2);
    } else {
      if (c == '"' || c == '\\') out += '\\';
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string quote_script(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    bool plain = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                 std::string_view(":/.?=_-%#~@!$*+,;()[]").find(static_cast<char>(c)) != std::string_view::npos;
    // E2 80 A8 and E2 80 A9 are the UTF-8 forms of U+2028 and U+2029, which JavaScript counts as
    // line terminators. They are escaped as a whole, while other bytes from 0x80 up pass through
    // unchanged.
    if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      i += 2;
    } else if (plain || c >= 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      out += "\\x";
      append_hex(out, c, 2);
    }
  }
  return out + "\"";
}

}  // namespace

std::optional<std::string> vformat(const char* format, va_list args) {
  va_list copy;
  // vsnprintf uses up the va_list it is given, so measuring runs on a copy and args stays good for
  // the call that writes.
  va_copy(copy, args);
  const int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (n < 0) return std::nullopt;
  // One byte more than the text, for the terminating zero vsnprintf writes; the resize takes it
  // off again.
  std::string text(static_cast<std::size_t>(n) + 1, '\0');
  std::vsnprintf(text.data(), text.size(), format, args);
  text.resize(static_cast<std::size_t>(n));
  return text;
}

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    const utf8::Decoded d = utf8::decode(s, i);
    const char32_t r = d.rune;
    // Width 1 tells a byte that did not decode from a real U+FFFD in the text, which takes three
    // bytes and is kept as printable.
    if (r == utf8::replacement && d.width == 1) {
      out += "\\x";
      append_hex(out, static_cast<unsigned char>(s[i]), 2);
      i += 1;
      continue;
    }
    i += d.width;
    switch (r) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    if (printable(r)) {
      utf8::append(out, r);
    } else if (r < 0x20 || r == 0x7F) {
      out += "\\x";
      append_hex(out, r, 2);
    } else if (r < 0x10000) {
      out += "\\u";
      append_hex(out, r, 4);
    } else {
      out += "\\U";
      append_hex(out, r, 8);
    }
  }
  out += '"';
  return out;
}

std::string quote(std::string_view s, QuoteStyle style) {
  switch (style) {
    case QuoteStyle::bytes: return quote_bytes(s);
    case QuoteStyle::script: return quote_script(s);
    case QuoteStyle::text: break;
  }
  return quote(s);
}

std::string_view bool_text(bool b) { return b ? "true" : "false"; }

namespace detail {

namespace {

template <typename F>
ShortestDecimal shortest_of(F v) {
  ShortestDecimal d;
  // signbit also sees the sign of -0.0, which a comparison with zero would miss; float_text
  // therefore gives "-0" for it.
  d.negative = std::signbit(v);
  const F a = std::fabs(v);
  if (a == 0) {
    d.digits.assign(1, '0');
    d.point = 1;
    return d;
  }
  char buf[64];
  // Without a precision, to_chars gives the fewest digits that read back as the same F, so a float
  // keeps its own short form. 1234.5 comes as 1.2345e+03: digits 12345, exponent 3, point 4.
  auto res = std::to_chars(buf, buf + sizeof buf, a, std::chars_format::scientific);
  std::string_view t(buf, static_cast<std::size_t>(res.ptr - buf));
  const std::size_t e = t.find('e');
  for (char c : t.substr(0, e)) {
    if (c != '.') d.digits += c;
  }
  d.point = std::atoi(std::string(t.substr(e + 1)).c_str()) + 1;
  while (d.digits.size() > 1 && d.digits.back() == '0') d.digits.pop_back();
  return d;
}

}  // namespace

ShortestDecimal shortest_decimal(double v) { return shortest_of(v); }
ShortestDecimal shortest_decimal(float v) { return shortest_of(v); }

void append_fixed(std::string& out, const ShortestDecimal& d) {
  const int n = static_cast<int>(d.digits.size());
  // For digits 123, point -3 gives 0.000123, point 5 gives 12300 and point 2 gives 12.3.
  if (d.point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-d.point), '0');
    out += d.digits;
  } else if (d.point >= n) {
    out += d.digits;
    out.append(static_cast<std::size_t>(d.point - n), '0');
  } else {
    out.append(d.digits, 0, static_cast<std::size_t>(d.point));
    out += '.';
    out.append(d.digits, static_cast<std::size_t>(d.point));
  }
}

void append_mantissa(std::string& out, const ShortestDecimal& d) {
  out += d.digits[0];
  if (d.digits.size() > 1) {
    out += '.';
    out.append(d.digits, 1);
  }
}

}  // namespace detail

namespace {

template <typename F>
std::string float_text_of(F v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  const detail::ShortestDecimal d = detail::shortest_decimal(v);
  std::string out = d.negative ? "-" : "";
  // The exponent form has one digit before its dot where point assumes none, hence one less. 1e6
  // has point 7 and exp 6 and prints as 1e+06; 100000 has exp 5 and stays plain.
  const int exp = d.point - 1;
  if (v != 0 && (exp < -4 || exp >= 6)) {
    detail::append_mantissa(out, d);
    char buf[16];
    std::snprintf(buf, sizeof buf, "e%c%02d", exp < 0 ? '-' : '+', std::abs(exp));
    out += buf;
    return out;
  }
  detail::append_fixed(out, d);
  return out;
}

}  // namespace

std::string float_text(double v) { return float_text_of(v); }
std::string float_text(float v) { return float_text_of(v); }

}  // namespace base
