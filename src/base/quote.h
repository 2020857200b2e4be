// The other styles of base::quote, the one byte-quoter of every layer: format.h declares its
// text style, the %q of the log and reply formats.
#pragma once

#include <string>
#include <string_view>

namespace base {

enum class QuoteStyle {
  // quote(s) of format.h: backslash escapes, invalid UTF-8 bytes as \xNN, printable UTF-8 kept.
  text,
  // Every byte outside printable ASCII (below 0x20 or from 0x80 on) as \xNN, a quote and a
  // backslash behind a backslash (the duration parser's errors).
  bytes,
  // A JavaScript string literal that can stand inside an HTML script element: only letters,
  // digits and ":/.?=_-%#~@!$*+,;()[]" stay among the ASCII bytes, every other one becomes \xNN,
  // the line and paragraph separators U+2028 and U+2029 become \u escapes, and other UTF-8
  // passes unchanged.
  script,
};

// `s` between double quotes in `style`.
std::string quote(std::string_view s, QuoteStyle style);

}  // namespace base
