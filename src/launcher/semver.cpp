/*
 * Parses version text such as "v1.2.3-rc1" into a SemVer, writes it back as text and orders two
 * versions. JSON reading and writing go through the same parser and formatter as plain text, so
 * both forms follow one grammar. Ordering works on the parsed numbers, which puts 1.10.0 above
 * 1.9.0.
 */
#include "launcher/semver.h"

#include <charconv>
#include <regex>

#include "base/json/json.h"

namespace launcher {
namespace {

// Compiled once, at start-up; shared read-only by every thread.
const std::regex kSemVerPattern(R"(^([a-zA-Z]*)([0-9]+)\.([0-9]+)\.([0-9]+)(-[a-zA-Z0-9]+)?$)");

// The pattern has already limited the input to digits, so a call from unmarshal_text can fail only
// on range: 4294967295 fits, 4294967296 is refused.
base::Result<std::uint32_t> parse_u32(const std::string& digits, std::string_view which) {
  std::uint32_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, 10);
  if (ec == std::errc() && end == digits.data() + digits.size()) return v;
  std::string why = ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax";
  return base::fail("Invalid " + std::string(which) + " version number '" + digits + "': parsing \"" +
                    digits + "\": " + why);
}

}  // namespace

base::Result<void> SemVer::unmarshal_text(std::string_view text) {
  std::match_results<std::string_view::const_iterator> m;
  if (!std::regex_match(text.begin(), text.end(), m, kSemVerPattern)) {
    return base::fail("Invalid semver: " + std::string(text));
  }
  auto major = parse_u32(m[2].str(), "major");
  if (!major) return base::fail(major.error());
  auto minor = parse_u32(m[3].str(), "minor");
  if (!minor) return base::fail(minor.error());
  auto patch = parse_u32(m[4].str(), "patch");
  if (!patch) return base::fail(patch.error());

  // The fields are assigned only once all three numbers have parsed; a failed call leaves the
  // earlier version untouched.
  Prefix = m[1].str();
  Major = *major;
  Minor = *minor;
  Patch = *patch;
  Tag = m[5].matched ? m[5].str() : std::string();
  // Lower case makes tags compare without regard to case. The tag keeps its hyphen, so
  // "v1.2.3-RC1" stores "-rc1" and to_string adds no separator.
  for (char& c : Tag) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return {};
}

std::string SemVer::to_string() const {
  return Prefix + std::to_string(Major) + "." + std::to_string(Minor) + "." + std::to_string(Patch) + Tag;
}

std::int64_t SemVer::compare(const SemVer& o) const {
  // Signed 64-bit differences of the unsigned fields, so 1 against 3 is -2 and never wraps.
  if (Major != o.Major) return static_cast<std::int64_t>(Major) - static_cast<std::int64_t>(o.Major);
  if (Minor != o.Minor) return static_cast<std::int64_t>(Minor) - static_cast<std::int64_t>(o.Minor);
  if (Patch != o.Patch) return static_cast<std::int64_t>(Patch) - static_cast<std::int64_t>(o.Patch);
  // Prefix takes no part in the order: "v1.2.3" and "1.2.3" compare equal.
  int c = Tag.compare(o.Tag);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

void SemVer::json_write(base::json::Writer& w) const { w.string(to_string()); }

base::Result<void> SemVer::json_read(const base::json::Value& v) {
  // A JSON null succeeds and keeps the present value.
  if (v.is_null()) return {};
  if (!v.is_string()) {
    return base::fail("json: cannot unmarshal " + std::string(v.kind_name()) + " into a version of type string");
  }
  return unmarshal_text(v.as_string());
}

}  // namespace launcher
