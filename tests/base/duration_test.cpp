/*
 * Checks parsing durations from text and formatting them back, with nanoseconds in a signed 64-bit
 * integer as the common measure. Tables give exact values and exact error texts, with the emphasis
 * on both ends of the integer range. The formatting test also parses its own output, so the two
 * functions must agree.
 */
#include "base/duration.h"

#include <gtest/gtest.h>

namespace {

using std::chrono::nanoseconds;

TEST(Duration, Parse) {
  constexpr std::int64_t ms = 1000000, s = 1000 * ms, m = 60 * s, h = 60 * m;
  // Microseconds are accepted in three spellings: "us", the micro sign (C2 B5) and the Greek
  // letter mu (CE BC). A sign stands once in front and covers the whole text, so "-1.5h" is minus
  // 90 minutes.
  const struct {
    std::string_view in;
    std::int64_t want;
  } cases[] = {
      {"0", 0},
      {"+0", 0},
      {"-0", 0},
      {"0s", 0},
      {"300ms", 300 * ms},
      {"-1.5h", -(h + 30 * m)},
      {"2h45m", 2 * h + 45 * m},
      {"1m30s", m + 30 * s},
      {"1.5s", s + 500 * ms},
      {".5s", 500 * ms},
      {"5.s", 5 * s},
      {"10ns", 10},
      {"3us", 3000},
      {"3\xC2\xB5s", 3000},
      {"3\xCE\xBCs", 3000},
      {"1h1m1s1ms1us1ns", h + m + s + ms + 1000 + 1},
      {"0.000000001s", 1},
      {"1.0000000001s", s},  // beyond nanosecond precision
      {"9223372036854775807ns", INT64_MAX},
      {"-9223372036854775808ns", INT64_MIN},
      {"2562047h47m16.854775807s", INT64_MAX},
  };
  for (const auto& c : cases) {
    auto d = base::parse_duration(c.in);
    ASSERT_TRUE(d) << c.in << ": " << d.error().text();
    EXPECT_EQ(d->count(), c.want) << c.in;
  }
}

TEST(Duration, ParseErrors) {
  // A unit runs up to the next digit or dot, which is why "1s-2s" complains about "s-" and not
  // about the sign. Overflow is reported as an invalid duration: 3000000h would be 1.08e19 ns,
  // above the limit of about 9.22e18.
  const struct {
    std::string_view in;
    std::string_view err;
  } cases[] = {
      {"", R"(time: invalid duration "")"},
      {"abc", R"(time: invalid duration "abc")"},
      {"-", R"(time: invalid duration "-")"},
      {"1", R"(time: missing unit in duration "1")"},
      {"1.5", R"(time: missing unit in duration "1.5")"},
      {"1x", R"(time: unknown unit "x" in duration "1x")"},
      {"1s ", R"(time: unknown unit "s " in duration "1s ")"},
      {".s", R"(time: invalid duration ".s")"},
      {"1s-2s", R"(time: unknown unit "s-" in duration "1s-2s")"},
      {"1s2", R"(time: missing unit in duration "1s2")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"3000000h", R"(time: invalid duration "3000000h")"},
      {"1\xffs", R"(time: unknown unit "\xffs" in duration "1\xffs")"},
  };
  for (const auto& c : cases) {
    auto d = base::parse_duration(c.in);
    ASSERT_FALSE(d) << c.in;
    // For the input with the raw byte ff, the message holds the escape spelled out as the
    // characters \xff.
    EXPECT_EQ(d.error().text(), c.err);
  }
}

TEST(Duration, Format) {
  // Below one second a single smaller unit is used, with a fraction if needed. From a minute up,
  // the lower units stay even when zero: 9900 seconds give "2h45m0s".
  const struct {
    std::int64_t in;
    std::string_view want;
  } cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {1100, "1.1\xC2\xB5s"},
      {2200000, "2.2ms"},
      {300000000, "300ms"},
      {1500000000, "1.5s"},
      {90000000000, "1m30s"},
      {9900000000000, "2h45m0s"},
      {-1500000000, "-1.5s"},
      {INT64_MAX, "2562047h47m16.854775807s"},
      {INT64_MIN, "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::format_duration(nanoseconds(c.in)), c.want);
    // INT64_MIN is the hard case, since its magnitude does not fit in a positive 64-bit integer,
    // yet it has to survive both directions.
    auto back = base::parse_duration(base::format_duration(nanoseconds(c.in)));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->count(), c.in);
  }
}

}  // namespace
