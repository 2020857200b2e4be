// Bytes as hexadecimal text, the one encoder every layer uses (digests, random names, tokens).
// Inline: the window module, which resolves base's symbols against the program, uses it too.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace base {

// `bytes` as lower-case hexadecimal, two digits a byte ("00ff1a").
inline std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * bytes.size());
  for (std::uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

}  // namespace base
