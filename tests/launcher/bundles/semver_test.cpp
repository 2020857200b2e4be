/*
 * Tests a version type that is read from text, written back, compared and carried in JSON. Tables
 * of cases fix the accepted texts, the error messages and the exact comparison results. A random
 * test then holds the hand-written matcher to a regular expression, and the JSON test goes through
 * the same text form in both directions. Two rules run through the tests: a failed read leaves the
 * old value alone, and the prefix does not count in comparisons.
 */
#include "launcher/bundles/semver.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>

#include "base/json/json.h"
#include "base/strings.h"
#include "pattern.h"

namespace launcher {
namespace {

// One text and what reading it must give. When error is set, the fields after it are not looked
// at.
struct ParseCase {
  std::string text;
  std::string error;  // empty when the text reads
  std::string prefix;
  std::uint32_t major = 0, minor = 0, patch = 0;
  std::string tag;
  std::string written;
};

// Shortens the rows for refused texts, leaving the expected parts at their defaults.
ParseCase bad(std::string text, std::string error) {
  ParseCase c;
  c.text = std::move(text);
  c.error = std::move(error);
  return c;
}

TEST(SemVer, ReadsAndWritesItsText) {
  // Leading zeros are dropped, so 007 is written as 7, and the tag is put in lower case while the
  // prefix keeps its case. 4294967295 is the largest 32-bit number, and one more is out of range.
  // With two numbers too large, the leftmost is reported: in "1.4294967296.99999999999" that is
  // the minor one.
  const std::vector<ParseCase> cases = {
      {"v4.0.16", "", "v", 4, 0, 16, "", "v4.0.16"},
      {"4.1.0-Beta2", "", "", 4, 1, 0, "-beta2", "4.1.0-beta2"},
      {"007.1.2", "", "", 7, 1, 2, "", "7.1.2"},
      {"1.2.4294967295", "", "", 1, 2, 4294967295u, "", "1.2.4294967295"},
      {"Release1.0.0-RC1", "", "Release", 1, 0, 0, "-rc1", "Release1.0.0-rc1"},
      {"0.0.0", "", "", 0, 0, 0, "", "0.0.0"},
      bad("4.1", "Invalid semver: 4.1"),
      bad("4.1.0-", "Invalid semver: 4.1.0-"),
      bad("4.1.0-rc.1", "Invalid semver: 4.1.0-rc.1"),
      bad("v 4.1.0", "Invalid semver: v 4.1.0"),
      bad("4.1.0 ", "Invalid semver: 4.1.0 "),
      bad("4.1.0\n", "Invalid semver: 4.1.0\n"),
      bad("v1.2.3.4", "Invalid semver: v1.2.3.4"),
      bad("", "Invalid semver: "),
      bad("1.2.4294967296",
           "Invalid patch version number '4294967296': parsing \"4294967296\": value out of range"),
      bad("99999999999.2.3",
           "Invalid major version number '99999999999': parsing \"99999999999\": value out of range"),
      bad("1.4294967296.99999999999",
           "Invalid minor version number '4294967296': parsing \"4294967296\": value out of range"),
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Starts from odd values in all fields. A successful read must clear the old prefix and tag,
    // and a failed one must keep them.
    SemVer v{9, 9, 9, "-old", "p"};
    auto r = v.unmarshal_text(c.text);
    if (!c.error.empty()) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().text(), c.error);
      EXPECT_EQ(v, (SemVer{9, 9, 9, "-old", "p"}));  // left unchanged
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(v.prefix, c.prefix);
    EXPECT_EQ(v.major, c.major);
    EXPECT_EQ(v.minor, c.minor);
    EXPECT_EQ(v.patch, c.patch);
    EXPECT_EQ(v.tag, c.tag);
    EXPECT_EQ(v.to_string(), c.written);
    EXPECT_EQ(v.marshal_text(), c.written);
  }
}

// Reads a version that is expected to be valid. If it is not, the test is marked as failed and a
// default version is returned, so the caller still runs on.
SemVer sv(const std::string& text) {
  SemVer v;
  auto r = v.unmarshal_text(text);
  EXPECT_TRUE(r.has_value()) << text;
  return v;
}

TEST(SemVer, Compare) {
  struct Case {
    std::string a, b;
    std::int64_t want;  // exact value, or only its sign when `sign_only`
    bool sign_only = false;
  };
  // The result is the difference of the first number that differs: 1.0.0 against 3.0.0 gives -2,
  // and later numbers are not reached. The extreme rows need 64 bits, as ±4294967295 does not fit
  // a signed 32-bit number. With equal numbers the tags decide, and a version without a tag sorts
  // below the same version with one.
  const std::vector<Case> cases = {
      {"1.0.0", "3.0.0", -2},
      {"2.5.0", "2.4.9", 1},
      {"1.2.3", "1.2.3-rc1", -1, true},
      {"1.2.3-rc1", "1.2.3", 1, true},
      {"1.2.3-alpha", "1.2.3-beta", -1, true},
      {"v1.2.3", "1.2.3", 0},
      {"1.2.3-RC1", "1.2.3-rc1", 0},
      {"0.0.0", "4294967295.0.0", -4294967295LL},
      {"4294967295.0.0", "0.0.0", 4294967295LL},
      {"1.0.4294967295", "1.0.0", 4294967295LL},
      {"1.9.0", "1.10.0", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + " vs " + c.b);
    SemVer a = sv(c.a), b = sv(c.b);
    std::int64_t got = a.compare(b);
    if (c.sign_only) {
      // Reduces the result to -1, 0 or 1, because for tags just the sign is fixed.
      EXPECT_EQ((got > 0) - (got < 0), c.want);
    } else {
      EXPECT_EQ(got, c.want);
    }
    // The six operators must agree with the sign of compare().
    EXPECT_EQ(a > b, got > 0);
    EXPECT_EQ(a >= b, got >= 0);
    EXPECT_EQ(a < b, got < 0);
    EXPECT_EQ(a <= b, got <= 0);
    EXPECT_EQ(a == b, got == 0);
    EXPECT_EQ(a != b, got != 0);
  }
}

TEST(SemVer, EqualityIgnoresThePrefixAsOrderingDoes) {
  EXPECT_EQ(sv("v1.2.3"), sv("1.2.3"));
  EXPECT_FALSE(sv("v1.2.3") < sv("1.2.3"));
  EXPECT_NE(sv("1.2.3"), sv("1.2.3-rc1"));
  EXPECT_EQ(sv("1.2.3-RC1"), sv("1.2.3-rc1"));
}

// The matcher accepts exactly the language of the pattern it replaced: random texts over the
// characters that matter are judged by both.
TEST(SemVer, AcceptsTheSameTextsAsTheRegularExpression) {
  const std::string pattern = R"(^([a-zA-Z]*)([0-9]+)\.([0-9]+)\.([0-9]+)(-[a-zA-Z0-9]+)?$)";
  const std::string alphabet = "v0123.-aZ9_ ";
  // A fixed seed gives the same texts on each run, so a failure can be repeated.
  std::mt19937 rng(20261215);
  for (int i = 0; i < 20000; ++i) {
    std::string text;
    std::size_t len = rng() % 12;
    for (std::size_t j = 0; j < len; ++j) text += alphabet[rng() % alphabet.size()];
    // Random texts are seldom close to a version, so every third one gets a valid beginning. A
    // text of "2-a" may become "v3.17.2-a", which both sides accept.
    if (i % 3 == 0) text = "v" + std::to_string(rng() % 20) + "." + std::to_string(rng() % 20) + "." + text;
    SemVer v;
    auto groups = test_support::regex_groups(text, pattern, true);
    bool want = groups.has_value();
    bool got = v.unmarshal_text(text).has_value();
    // Numbers over 32 bits match the pattern but are refused afterwards.
    if (want && !got) {
      EXPECT_NE(v.unmarshal_text(text).error().text().find("version number"), std::string::npos) << text;
      continue;
    }
    ASSERT_EQ(got, want) << text;
    if (got) {
      const std::vector<std::string>& m = *groups;
      EXPECT_EQ(v.prefix, m[1]) << text;
      // Groups 1 to 5 are prefix, major, minor, patch and tag. The tag group includes its dash and
      // still has the case of the input, hence the lowering.
      EXPECT_EQ(v.tag, base::to_lower(m[5])) << text;
      EXPECT_EQ(v.major, std::stoul(m[2])) << text;
    }
  }
}

// Holds a required and an optional version, to test the type as a member of a JSON object.
struct Holder {
  SemVer version;
  std::optional<SemVer> maybe;
  static constexpr auto json_fields() {
    return base::Fields{base::json::field("version", &Holder::version),
                        base::json::field("maybe", &Holder::maybe, base::json::omit_empty)};
  }
};

TEST(SemVer, JsonIsTheTextForm) {
  Holder h{sv("v4.1.0-Beta2"), std::nullopt};
  auto text = base::json::encode(h);
  ASSERT_TRUE(text.has_value());
  // The empty optional leaves no "maybe" key behind, and the tag comes out in lower case.
  EXPECT_EQ(*text, R"({"version":"v4.1.0-beta2"})");

  Holder back;
  ASSERT_TRUE(base::json::decode(R"({"version":"v4.0.16","maybe":"1.2.3"})", back).has_value());
  EXPECT_EQ(back.version, sv("v4.0.16"));
  ASSERT_TRUE(back.maybe.has_value());
  EXPECT_EQ(back.maybe->to_string(), "1.2.3");

  // Decodes into the object filled above, so that the last check can show the failed reads kept
  // v4.0.16. The message of the version reader arrives unchanged, and a JSON number is refused
  // where text is expected.
  auto bad = base::json::decode(R"({"version":"4.1"})", back);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text(), "Invalid semver: 4.1");
  EXPECT_FALSE(base::json::decode(R"({"version":4})", back).has_value());
  EXPECT_EQ(back.version, sv("v4.0.16"));
}

}  // namespace
}  // namespace launcher
