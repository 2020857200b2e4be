/*
 * Supplies an empty rule where an update carries none, and rewrites paths so that they can be
 * compared by prefix.
 */
#include "storage/accessdirs/records.h"

namespace storage {

const ACL& UpdateAccessDirectoryParams::rule() const {
  static const ACL kNoRule;
  return acl ? *acl : kNoRule;
}

std::string normalize_path(std::string_view path) {
  std::string out(path);
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  if (out.empty()) return "/";
  // Without the closing slash, "/ab" would pass for something below "/a".
  if (out.back() != '/') out += '/';
  if (out.front() != '/') out.insert(out.begin(), '/');
  return out;
}

}  // namespace storage
