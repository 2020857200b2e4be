// The version of the program itself ("v4.0.16", "4.1.0-beta2"): the version of a self-update
// download and the auto-updated version kept in the cache. Written to and read from JSON as its
// text form. Application bundles use IVersion instead, which orders differently.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base::json {
class Value;
class Writer;
}  // namespace base::json

namespace launcher {

struct SemVer {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint32_t patch = 0;
  std::string tag;     // with its leading "-", lower case ("-beta2"); empty when none
  std::string prefix;  // letters before the first number, as written ("v")

  // Accepts, as a whole: letters, then three dot-separated decimal numbers of at most 32 bits,
  // then optionally "-" and letters or digits. On failure the version is left unchanged:
  // "Invalid semver: %s", or "Invalid major|minor|patch version number '%s': ...".
  base::Result<void> unmarshal_text(std::string_view text);
  // prefix, "major.minor.patch", Tag.
  std::string to_string() const;
  std::string marshal_text() const { return to_string(); }

  // By the numbers, then the tags byte-wise (no tag orders first); the prefix takes no part.
  // Only the sign of the result has meaning.
  std::int64_t compare(const SemVer& other) const;
  // The one ordering and equality of versions, both by compare(): "v1.2.3" == "1.2.3".
  std::strong_ordering operator<=>(const SemVer& o) const { return compare(o) <=> 0; }
  bool operator==(const SemVer& o) const { return compare(o) == 0; }

  // JSON: the text form as a string. Reading null leaves the version as it is.
  void json_write(base::json::Writer& w) const;
  base::Result<void> json_read(const base::json::Value& v);
};

}  // namespace launcher
