#include "launcher/bundles/app_version.h"

#include <charconv>
#include <limits>
#include <optional>

namespace launcher {
namespace {

// a - b; on overflow the nearest representable value, so the sign is always right.
std::int64_t difference(std::int64_t a, std::int64_t b) {
  std::int64_t d = 0;
  if (__builtin_sub_overflow(a, b, &d)) {
    return a > b ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return d;
}

// Scans the way a "%d.%d.%d-%s" format does: white space may precede each number and the tag
// (but not a line feed), numbers may carry a sign, literals must match exactly.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}

  bool at_end() const { return pos_ >= s_.size(); }

  bool literal(char c) {
    if (at_end() || s_[pos_] != c) return false;
    ++pos_;
    return true;
  }

  std::optional<std::int64_t> integer() {
    if (!skip_space() || at_end()) return std::nullopt;
    std::size_t start = pos_;
    if (s_[pos_] == '+' || s_[pos_] == '-') ++pos_;
    std::size_t digits = pos_;
    while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
    if (pos_ == digits) return std::nullopt;
    const char* first = s_.data() + start + (s_[start] == '+' ? 1 : 0);
    std::int64_t v = 0;
    auto [end, ec] = std::from_chars(first, s_.data() + pos_, v, 10);
    if (ec != std::errc() || end != s_.data() + pos_) return std::nullopt;
    return v;
  }

  // The run of non-space characters that follows any white space.
  std::optional<std::string_view> word() {
    if (!skip_space() || at_end()) return std::nullopt;
    std::size_t start = pos_;
    while (pos_ < s_.size() && space_length(pos_) == 0) ++pos_;
    return s_.substr(start, pos_ - start);
  }

 private:
  // False on a line feed, which a scan format only matches with a line feed of its own.
  bool skip_space() {
    while (pos_ < s_.size()) {
      if (s_[pos_] == '\n') return false;
      std::size_t n = space_length(pos_);
      if (n == 0) break;
      pos_ += n;
    }
    return true;
  }

  // The byte length of the Unicode white-space character at `at`, or 0.
  std::size_t space_length(std::size_t at) const {
    auto b = [&](std::size_t i) { return at + i < s_.size() ? static_cast<unsigned char>(s_[at + i]) : 0u; };
    unsigned c0 = b(0);
    if ((c0 >= 0x09 && c0 <= 0x0d) || c0 == 0x20) return 1;
    if (c0 == 0xc2 && (b(1) == 0x85 || b(1) == 0xa0)) return 2;  // U+0085, U+00A0
    if (c0 == 0xe1 && b(1) == 0x9a && b(2) == 0x80) return 3;    // U+1680
    if (c0 == 0xe2 && b(1) == 0x80) {
      unsigned c2 = b(2);  // U+2000..U+200A, U+2028, U+2029, U+202F
      if ((c2 >= 0x80 && c2 <= 0x8a) || c2 == 0xa8 || c2 == 0xa9 || c2 == 0xaf) return 3;
    }
    if (c0 == 0xe2 && b(1) == 0x81 && b(2) == 0x9f) return 3;  // U+205F
    if (c0 == 0xe3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
    return 0;
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

}  // namespace

std::int64_t IVersion::compare(const IVersion& o) const {
  if (major != o.major) return difference(major, o.major);
  if (minor != o.minor) return difference(minor, o.minor);
  if (patch != o.patch) return difference(patch, o.patch);
  if (release.empty() && o.release.empty()) return 0;
  if (release.empty()) return 1;
  // The same tag is the same version: ordering it before itself would make an update check
  // install the version it already has.
  if (release == o.release) return 0;
  return -1;
}

IVersion IVersion::unmarshal_text(std::string_view text) {
  Scanner sc(text);
  IVersion v;
  auto major = sc.integer();
  if (!major || !sc.literal('.')) return {};
  auto minor = sc.integer();
  if (!minor || !sc.literal('.')) return {};
  auto patch = sc.integer();
  if (!patch) return {};
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  // A plain "4.2.1" is a release without a tag, not an unreadable text.
  if (sc.at_end()) return v;
  if (!sc.literal('-')) return {};
  auto tag = sc.word();
  if (!tag) return {};
  v.release = std::string(*tag);
  return v;
}

std::string IVersion::to_string() const {
  std::string text = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  return release.empty() ? text : text + "-" + release;
}

std::string IVersion::log_text() const {
  std::string out = "{";
  for (std::int64_t n : {major, minor, patch}) {
    if (out.size() > 1) out += ' ';
    out += std::to_string(n);
  }
  if (!release.empty()) {
    out += ' ';
    out += release;
  }
  out += '}';
  return out;
}

}  // namespace launcher
