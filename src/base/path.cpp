/*
 * Cleans and joins paths purely as text, with a stack of elements from which ".." removes the
 * last. The relative functions build on clean_path() and then strip whatever would lead above the
 * base.
 */
#include "base/path.h"

#include <vector>

namespace base {

std::string clean_path(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t dotdots = 0;  // leading ".." kept in a relative path
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // Kept ".." elements sit at the bottom of the stack and must not be popped: a/../../b pops
      // a, keeps one ".." and gives ../b.
      if (parts.size() > dotdots) {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
        ++dotdots;
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.push_back('/');
    out.append(parts[k]);
  }
  if (out.empty()) return ".";
  return out;
}

std::string clean_relative_path(std::string_view p) {
  std::string c = clean_path(p);
  if (!c.empty() && c.front() == '/') c.erase(0, 1);
  while (c == ".." || c.starts_with("../")) c.erase(0, c == ".." ? 2 : 3);
  return c;
}

std::string join_relative_path(std::string_view base, std::string_view rel) {
  if (base.empty() && rel.empty()) return "";
  // Cleaning rel before joining keeps it under base: with base a, ../x becomes x and the result is
  // a/x.
  const std::string r = clean_relative_path(rel);
  std::string joined;
  if (!base.empty()) joined = std::string(base);
  if (!r.empty()) {
    if (!joined.empty()) joined += '/';
    joined += r;
  }
  if (joined.empty()) return "";
  return clean_path(joined);
}

}  // namespace base
