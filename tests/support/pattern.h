// Shape checks for tests: POSIX extended regular expressions through the C library's regcomp,
// which costs a test file nothing to compile (std::regex costs seconds per file). The syntax is
// POSIX's: no \d or \w (write [0-9], [A-Za-z0-9_]) and no (?:...) groups.
#pragma once

#include <regex.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace test_support {

// The groups of `pattern`'s first (leftmost, longest) match in `text`, [0] the whole match; a
// group that took no part is "". nullopt when nothing matches, or when `whole` is asked and the
// match is not all of `text`. `text` may hold NUL bytes.
inline std::optional<std::vector<std::string>> regex_groups(std::string_view text, const std::string& pattern,
                                                            bool whole) {
  regex_t re;
  if (::regcomp(&re, pattern.c_str(), REG_EXTENDED) != 0) return std::nullopt;
  std::vector<regmatch_t> m(re.re_nsub + 1);
  const std::string copy(text);
  m[0].rm_so = 0;
  m[0].rm_eo = static_cast<regoff_t>(copy.size());
  const bool found = ::regexec(&re, copy.c_str(), m.size(), m.data(), REG_STARTEND) == 0;
  ::regfree(&re);
  if (!found) return std::nullopt;
  if (whole && (m[0].rm_so != 0 || m[0].rm_eo != static_cast<regoff_t>(copy.size()))) return std::nullopt;
  std::vector<std::string> groups;
  for (const regmatch_t& g : m) groups.push_back(g.rm_so < 0 ? "" : copy.substr(g.rm_so, g.rm_eo - g.rm_so));
  return groups;
}

// Whether `pattern` matches all of `text`.
inline bool full_match(std::string_view text, const std::string& pattern) {
  return regex_groups(text, pattern, true).has_value();
}
// Whether `pattern` matches somewhere in `text`.
inline bool search(std::string_view text, const std::string& pattern) {
  return regex_groups(text, pattern, false).has_value();
}

}  // namespace test_support
