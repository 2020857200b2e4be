/*
 * Converts between UTF-8 bytes and code points. The decoder picks the sequence length from the
 * lead byte and checks the bytes that follow; the validity check and the clean-up both walk a
 * string by the width it returns. That width is at least 1, so both loops end on any input, and an
 * empty string passes through untouched.
 */
#include "base/utf8.h"

namespace base::utf8 {

namespace {
bool cont(unsigned char c) { return c >= 0x80 && c <= 0xBF; }
}  // namespace

Decoded decode(std::string_view s, std::size_t i) {
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const std::size_t left = s.size() - i;
  const unsigned char b0 = at(0);
  if (b0 < 0x80) return {b0, 1};
  const Decoded bad{replacement, 1};
  // 0xC0 and 0xC1 are left out because they could only spell values below 0x80, which have a
  // one-byte form.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (left < 2 || !cont(at(1))) return bad;
    return {static_cast<char32_t>((b0 & 0x1F) << 6 | (at(1) & 0x3F)), 2};
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (left < 3) return bad;
    const unsigned char b1 = at(1);
    // The second byte carries the range check: E0 80 80 would be an overlong U+0000, so 0xE0 needs
    // at least 0xA0 next.
    const unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = b0 == 0xED ? 0x9F : 0xBF;  // no surrogates
    if (b1 < lo || b1 > hi || !cont(at(2))) return bad;
    return {static_cast<char32_t>((b0 & 0x0F) << 12 | (b1 & 0x3F) << 6 | (at(2) & 0x3F)), 3};
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (left < 4) return bad;
    const unsigned char b1 = at(1);
    const unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = b0 == 0xF4 ? 0x8F : 0xBF;  // nothing above U+10FFFF
    if (b1 < lo || b1 > hi || !cont(at(2)) || !cont(at(3))) return bad;
    return {static_cast<char32_t>((b0 & 0x07) << 18 | (b1 & 0x3F) << 12 | (at(2) & 0x3F) << 6 | (at(3) & 0x3F)), 4};
  }
  return bad;
}

bool valid(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const Decoded d = decode(s, i);
    // The width tells an error from a real U+FFFD in the text, which is EF BF BD and decodes with
    // width 3.
    if (d.rune == replacement && d.width == 1) return false;
    i += d.width;
  }
  return true;
}

void append(std::string& out, char32_t r) {
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = replacement;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    // For example U+00E9: 0xE9 >> 6 is 3, giving C3, and the low six bits 0x29 give A9.
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

std::string sanitize(std::string_view s) {
  std::string out;
  // A starting size only: an invalid byte grows to three bytes in the output.
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const Decoded d = decode(s, i);
    if (d.rune == replacement && d.width == 1) append(out, replacement);
    else out.append(s.substr(i, d.width));
    i += d.width;
  }
  return out;
}

}  // namespace base::utf8
