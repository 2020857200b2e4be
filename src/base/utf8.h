// Minimal UTF-8 decoding shared by the text writers.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace base::utf8 {

inline constexpr char32_t replacement = 0xFFFD;

struct Decoded {
  char32_t rune;  // `replacement` with width 1 for every byte that starts no valid sequence
  std::size_t width;
};

// Decodes the rune at s[i] (i < s.size()). Overlong forms, surrogates and values above U+10FFFF
// are invalid; each invalid byte decodes on its own as (replacement, 1).
Decoded decode(std::string_view s, std::size_t i);

bool valid(std::string_view s);

// Appends the UTF-8 form of `r` (invalid runes as U+FFFD).
void append(std::string& out, char32_t r);

// `s` with every invalid byte replaced by U+FFFD.
std::string sanitize(std::string_view s);

}  // namespace base::utf8
