// The version of an application bundle, from its header token ("portal_4_2_1_rc2") or from a
// text ("4.2.1-rc2"). Orders differently from SemVer: a release without a tag orders after the
// same numbers with one, and tags are never compared with each other.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "base/json/field.h"

namespace launcher {

struct IVersion {
  std::int64_t Major = 0;
  std::int64_t Minor = 0;
  std::int64_t Patch = 0;
  std::string Release;

  // The numbers' difference (first that differs), whose sign orders the two; when the numbers
  // are equal: 0 if the tags are equal, 1 if only the other has a tag, else -1.
  std::int64_t compare(const IVersion& other) const;

  // Reads "major.minor.patch" optionally followed by "-" and a tag that runs to the first
  // white space (the rest is ignored). Anything else, "4.2.1-" and "" included, gives the zero
  // version; there is no error.
  static IVersion unmarshal_text(std::string_view text);

  static constexpr auto json_fields() {
    return std::tuple{base::json::field("maj", &IVersion::Major), base::json::field("min", &IVersion::Minor),
                      base::json::field("pat", &IVersion::Patch),
                      base::json::field("rel", &IVersion::Release, base::json::omit_empty)};
  }

  bool operator==(const IVersion&) const = default;
};

}  // namespace launcher
