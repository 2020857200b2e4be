/*
 * Cuts the first JSON value out of a longer text without parsing it. Containers and strings are
 * followed by bracket depth and string state, anything else runs to the next delimiter, and the
 * result is a view into the caller's text, valid no longer than that text.
 */
#include "base/json/reader.h"

namespace base::json {

base::Result<std::string_view> first_value(std::string_view text) {
  std::size_t i = 0;
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (i < text.size() && blank(text[i])) ++i;
  if (i == text.size()) return base::fail("EOF");
  const std::size_t start = i;
  const char first = text[i];
  if (first == '{' || first == '[' || first == '"') {
    int depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (; i < text.size(); ++i) {
      char c = text[i];
      if (in_string) {
        if (escaped)
          escaped = false;
        else if (c == '\\')
          escaped = true;
        else if (c == '"') {
          in_string = false;
          if (depth == 0) return text.substr(start, i + 1 - start);
        }
        continue;
      }
      if (c == '"') {
        in_string = true;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        // Bracket kinds are not matched against each other: "[}" ends here as a value, and the
        // parser refuses it later.
        if (--depth == 0) return text.substr(start, i + 1 - start);
      }
    }
    return base::fail("unexpected EOF");
  }
  // A number or a literal ends at the first byte that cannot continue it; the parser judges it.
  while (i < text.size() && !blank(text[i]) && text[i] != ',' && text[i] != ']' && text[i] != '}' && text[i] != '[' &&
         text[i] != '{' && text[i] != '"') {
    ++i;
  }
  // A stray "," or "]" stops the loop at once; taking that one byte keeps the result from being
  // empty.
  if (i == start) ++i;
  return text.substr(start, i - start);
}

}  // namespace base::json
