/*
 * Parses, prints and orders version texts made of an optional letter prefix, three numbers and an
 * optional tag. unmarshal_text first has match_semver split the text into views, then converts the
 * numbers, and changes the object last. The JSON functions go through the same text form, so both
 * routes accept the same versions.
 */
#include "launcher/bundles/semver.h"

#include <charconv>
#include <optional>

#include "base/json/json.h"

namespace launcher {
namespace {

bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Views into the matched text, valid only as long as it is. The tag includes its leading "-":
// "v1.2.3-RC1" splits into "v", "1", "2", "3" and "-RC1".
struct SemverMatch {
  std::string_view prefix, major, minor, patch, tag;
};

// Matches "^([a-zA-Z]*)([0-9]+)\.([0-9]+)\.([0-9]+)(-[a-zA-Z0-9]+)?$" as a whole. Each part
// is told by the class of its first character, so one left-to-right pass decides the match.
std::optional<SemverMatch> match_semver(std::string_view s) {
  SemverMatch p;
  std::size_t pos = 0;
  while (pos < s.size() && is_letter(s[pos])) ++pos;
  p.prefix = s.substr(0, pos);
  std::string_view* numbers[] = {&p.major, &p.minor, &p.patch};
  for (int i = 0; i < 3; ++i) {
    if (i > 0) {
      if (pos >= s.size() || s[pos] != '.') return std::nullopt;
      ++pos;
    }
    std::size_t start = pos;
    while (pos < s.size() && is_digit(s[pos])) ++pos;
    // Rejects a missing number, as in "1..3" or "v".
    if (pos == start) return std::nullopt;
    *numbers[i] = s.substr(start, pos - start);
  }
  if (pos == s.size()) return p;
  // After the third number only a tag may follow, and a lone "-" is not one.
  if (s[pos] != '-' || pos + 1 == s.size()) return std::nullopt;
  for (std::size_t i = pos + 1; i < s.size(); ++i) {
    if (!is_letter(s[i]) && !is_digit(s[i])) return std::nullopt;
  }
  p.tag = s.substr(pos);
  return p;
}

// The matcher guarantees at least one digit and nothing else, so what can fail here is the range:
// 4294967295 passes, 4294967296 does not. The which argument only names the number in the error
// text.
base::Result<std::uint32_t> parse_u32(std::string_view digits, std::string_view which) {
  std::uint32_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, 10);
  if (ec == std::errc() && end == digits.data() + digits.size()) return v;
  std::string why = ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax";
  return base::fail("Invalid " + std::string(which) + " version number '" + std::string(digits) + "': parsing \"" +
                    std::string(digits) + "\": " + why);
}

}  // namespace

base::Result<void> SemVer::unmarshal_text(std::string_view text) {
  auto m = match_semver(text);
  if (!m) return base::fail("Invalid semver: " + std::string(text));
  auto major_number = parse_u32(m->major, "major");
  if (!major_number) return base::fail(major_number.error());
  auto minor_number = parse_u32(m->minor, "minor");
  if (!minor_number) return base::fail(minor_number.error());
  auto patch_number = parse_u32(m->patch, "patch");
  if (!patch_number) return base::fail(patch_number.error());

  // Fields are assigned only after all three numbers have parsed, so a failed call leaves the old
  // version intact.
  prefix = std::string(m->prefix);
  major = *major_number;
  minor = *minor_number;
  patch = *patch_number;
  tag = std::string(m->tag);
  // Lowercasing makes "-RC1" and "-rc1" the same tag for compare; to_string then prints the
  // lowercase form. The prefix keeps its case.
  for (char& c : tag) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return {};
}

std::string SemVer::to_string() const {
  return prefix + std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch) + tag;
}

std::int64_t SemVer::compare(const SemVer& o) const {
  // Signed 64-bit differences of the unsigned fields, so 1 against 3 is -2 and never wraps.
  if (major != o.major) return static_cast<std::int64_t>(major) - static_cast<std::int64_t>(o.major);
  if (minor != o.minor) return static_cast<std::int64_t>(minor) - static_cast<std::int64_t>(o.minor);
  if (patch != o.patch) return static_cast<std::int64_t>(patch) - static_cast<std::int64_t>(o.patch);
  // Tags compare as plain text, character by character: "-rc10" orders before "-rc2", and no tag
  // orders before any tag. The prefix takes no part.
  int c = tag.compare(o.tag);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

void SemVer::json_write(base::json::Writer& w) const { w.string(to_string()); }

base::Result<void> SemVer::json_read(const base::json::Value& v) {
  // A JSON null counts as success and leaves the current value unchanged.
  if (v.is_null()) return {};
  if (!v.is_string()) {
    return base::fail("json: cannot unmarshal " + std::string(v.kind_name()) + " into a version of type string");
  }
  return unmarshal_text(v.as_string());
}

}  // namespace launcher
