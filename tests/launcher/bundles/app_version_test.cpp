/*
 * Checks how versions are ordered, read from text and turned into JSON and back, mostly through
 * tables of inputs and expected results. Each test calls IVersion directly and shares no state
 * with the others. Between them they fix the rule that an empty tag means a plain release: it
 * ranks above a tagged one, comes from text without a hyphen, and is left out of the JSON.
 */
#include "launcher/bundles/app_version.h"

#include <gtest/gtest.h>

#include <limits>

#include "base/json/json.h"

namespace launcher {
namespace {

TEST(IVersion, Compare) {
  struct Case {
    IVersion a, b;
    std::int64_t want;
  };
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  // The result is the difference of the first numbers that differ, so callers may rely on more
  // than -1, 0 and 1: 3.0.0 against 1.0.0 gives 2. 1.3.0 against 1.2.9 gives 1, since the patch is
  // not reached. Tags count only when all three numbers are equal, so 1.2.10-rc1 is 7 above 1.2.3.
  const std::vector<Case> cases = {
      {{1, 2, 3, ""}, {1, 2, 3, ""}, 0},
      {{1, 2, 3, "beta"}, {1, 2, 3, "beta"}, 0},  // the same version, either way round
      {{1, 2, 3, ""}, {1, 2, 3, "beta"}, 1},
      {{1, 2, 3, "beta"}, {1, 2, 3, ""}, -1},
      {{1, 2, 3, "alpha"}, {1, 2, 3, "beta"}, -1},  // tags are never ordered: -1 both ways
      {{1, 2, 3, "beta"}, {1, 2, 3, "alpha"}, -1},
      {{1, 3, 0, ""}, {1, 2, 9, ""}, 1},
      {{3, 0, 0, ""}, {1, 0, 0, ""}, 2},
      {{1, 0, 0, ""}, {4, 0, 0, ""}, -3},
      {{1, 2, 10, "rc1"}, {1, 2, 3, ""}, 7},
      {{kMax, 0, 0, ""}, {-1, 0, 0, ""}, kMax},  // would overflow: the sign stays right
      {{kMin, 0, 0, ""}, {1, 0, 0, ""}, kMin},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.a.major << "." << c.a.minor << "." << c.a.patch << "-" << c.a.release
                                    << " vs " << c.b.major << "." << c.b.minor << "." << c.b.patch << "-"
                                    << c.b.release);
    EXPECT_EQ(c.a.compare(c.b), c.want);
  }
}

TEST(IVersion, UnmarshalText) {
  struct Case {
    std::string text;
    IVersion want;
  };
  // Text that does not match gives an empty version and no error. White space may follow a tag but
  // not a bare number, so "4.2.1 " is refused. Only the first hyphen after the patch separates, so
  // "beta-2" stays whole.
  const std::vector<Case> cases = {
      {"4.2.1-rc1", {4, 2, 1, "rc1"}},
      {"4.2.1", {4, 2, 1, ""}},  // no tag: a plain release
      {"4.2.1-", {}},
      {"", {}},
      {"4.2.1-rc1 and more", {4, 2, 1, "rc1"}},  // the tag runs to the first white space
      {"4.2.1-rc1\tx", {4, 2, 1, "rc1"}},
      {"4.2.1-rc_2.x/y", {4, 2, 1, "rc_2.x/y"}},
      {"10.20.30-beta-2", {10, 20, 30, "beta-2"}},
      {"4.2.1-\n", {}},
      {"4.2.1 ", {}},
      {"4.2.1x", {}},
      {"4.2", {}},
      {"4.2.-rc1", {}},
      {"v4.2.1-rc1", {}},
      {"4.2.1.0", {}},
      {"-1.2.3-x", {-1, 2, 3, "x"}},
      {"99999999999999999999.0.0-x", {}},  // does not fit 64 bits
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    IVersion v = IVersion::unmarshal_text(c.text);
    // The fields are compared one by one, so a failure names the part that was misread.
    EXPECT_EQ(v.major, c.want.major);
    EXPECT_EQ(v.minor, c.want.minor);
    EXPECT_EQ(v.patch, c.want.patch);
    EXPECT_EQ(v.release, c.want.release);
  }
}

TEST(IVersion, Json) {
  auto plain = base::json::encode(IVersion{4, 2, 1, ""});
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(*plain, R"({"maj":4,"min":2,"pat":1})");
  auto tagged = base::json::encode(IVersion{4, 2, 1, "rc<1>"});
  ASSERT_TRUE(tagged.has_value());
  EXPECT_EQ(*tagged, R"({"maj":4,"min":2,"pat":1,"rel":"rc\u003c1\u003e"})");

  IVersion v;
  ASSERT_TRUE(base::json::decode(R"({"maj":1,"min":2,"pat":3,"rel":"beta"})", v).has_value());
  EXPECT_EQ(v, (IVersion{1, 2, 3, "beta"}));
}

}  // namespace
}  // namespace launcher
