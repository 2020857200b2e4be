// The version of an application bundle, from its header token ("portal_4_2_1_rc2") or from a
// text ("4.2.1-rc2"). Orders differently from SemVer: a release without a tag orders after the
// same numbers with one, and tags are never compared with each other.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/json/field.h"

namespace launcher {

struct IVersion {
  std::int64_t major = 0;
  std::int64_t minor = 0;
  std::int64_t patch = 0;
  std::string release;

  // The numbers' difference (first that differs), whose sign orders the two; when the numbers
  // are equal: 0 if the tags are equal, 1 if only the other has a tag, else -1.
  std::int64_t compare(const IVersion& other) const;

  // Reads "major.minor.patch" optionally followed by "-" and a tag that runs to the first
  // white space (the rest is ignored). Anything else, "4.2.1-" and "" included, gives the zero
  // version; there is no error.
  static IVersion unmarshal_text(std::string_view text);
  // "major.minor.patch", with "-" and the tag when there is one: the text unmarshal_text reads.
  std::string to_string() const;
  // "{major minor patch}", or "{major minor patch tag}": the form the launcher's log uses.
  std::string log_text() const;

  static constexpr auto json_fields() {
    return base::Fields{base::json::field("maj", &IVersion::major), base::json::field("min", &IVersion::minor),
                        base::json::field("pat", &IVersion::patch),
                        base::json::field("rel", &IVersion::release, base::json::omit_empty)};
  }

  bool operator==(const IVersion&) const = default;
};

}  // namespace launcher
