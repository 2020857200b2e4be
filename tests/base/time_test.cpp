// base::Time: calendar texts (the far ends checked with python3's datetime over 400-year cycles), saturation at
// the 64-bit ends, and the RFC 3339 JSON form.
#include "base/time.h"

#include <gtest/gtest.h>

#include <limits>

#include "base/json/json.h"

namespace {

using base::Time;
// The two ends of the 64-bit range, used below as seconds, milliseconds and nanoseconds. Each unit
// overflows at a different point, so each conversion has to clamp for itself.
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// The nanosecond part counts forward from its second, so second -1 with 999999999 prints as the
// last instant of 1969. Trailing zeros of the fraction are dropped: 500000000 prints as ".5".
TEST(Time, TextForms) {
  struct Case {
    Time t;
    std::string text;
  };
  for (const auto& c : std::vector<Case>{
           {Time(), "0001-01-01T00:00:00Z"},
           {Time::from_unix(0), "1970-01-01T00:00:00Z"},
           {Time::from_unix(1714550400, 500000000), "2024-05-01T08:00:00.5Z"},
           {Time::from_unix(-1, 999999999), "1969-12-31T23:59:59.999999999Z"},
           {Time::from_unix(951782400), "2000-02-29T00:00:00Z"},
           {Time::from_unix(253402300799), "9999-12-31T23:59:59Z"},
           {Time::from_unix(253402300800), "10000-01-01T00:00:00Z"},
           {Time::from_unix(Time::kZeroUnixSeconds - 1), "0000-12-31T23:59:59Z"},
       }) {
    EXPECT_EQ(c.t.to_string(), c.text);
  }
  // The ends of the range have a date too, and printing them does not overflow.
  EXPECT_EQ(Time::max().to_string(), "292277026596-12-04T15:30:07.999999999Z");
  EXPECT_EQ(Time::min().to_string(), "-292277022657-01-27T08:29:52Z");
}

TEST(Time, ArithmeticHoldsAtTheEnds) {
  // 2'000'000'000 ns carry two seconds past the last one, so the result stops at max() instead of
  // wrapping. The next line borrows a second below the first one in the same way.
  EXPECT_EQ(Time::from_unix(kMax, 2'000'000'000), Time::max());
  EXPECT_EQ(Time::from_unix(kMin, -1), Time::min());
  EXPECT_EQ(Time::from_unix(5, -1), Time::from_unix(4, 999999999));
  EXPECT_EQ(Time::max().add(std::chrono::nanoseconds(kMax)), Time::max());
  EXPECT_EQ(Time::min().add(std::chrono::nanoseconds(kMin)), Time::min());
  // The span between the ends is far more than 64 bits of nanoseconds can hold, so the difference
  // clamps to the sign it should have.
  EXPECT_EQ(Time::max().sub(Time::min()), std::chrono::nanoseconds(kMax));
  EXPECT_EQ(Time::min().sub(Time::max()), std::chrono::nanoseconds(kMin));
  EXPECT_EQ(Time::from_unix(10).sub(Time::from_unix(9, 500000000)), std::chrono::milliseconds(500));

  // Milliseconds must split with a floor: -1 becomes second -1 plus 999 ms, and -1000 + 999 gives
  // -1 again. For kMin the floored second times 1000 is already below the 64-bit range, so joining
  // the parts must not overflow on the way to a result that fits.
  for (std::int64_t ms : {kMin, kMin + 1, std::int64_t{-1}, std::int64_t{0}, kMax - 1, kMax}) {
    SCOPED_TRACE(ms);
    EXPECT_EQ(Time::from_unix_milli(ms).unix_milli(), ms);
  }
  EXPECT_EQ(Time::max().unix_milli(), kMax);
  EXPECT_EQ(Time::min().unix_milli(), kMin);
  // Year 1 is about 6.2e19 ns before 1970, beyond the 9.2e18 that 64 bits hold, so it saturates.
  EXPECT_EQ(Time().unix_nano(), kMin);
  EXPECT_EQ(Time::from_unix(1, 5).unix_nano(), 1'000'000'005);
  EXPECT_EQ(Time().time(), std::chrono::system_clock::time_point::min());
  EXPECT_EQ(Time::max().time(), std::chrono::system_clock::time_point::max());
  const auto now = std::chrono::system_clock::now();
  EXPECT_EQ(Time::from_time(now).time(), now);
}

TEST(Time, Json) {
  EXPECT_EQ(*base::json::encode(Time()), R"("0001-01-01T00:00:00Z")");
  EXPECT_EQ(*base::json::encode(Time::from_unix(1714550400, 500000000)), R"("2024-05-01T08:00:00.5Z")");
  // This is the first second of year 10000. to_string() prints it, but the JSON form refuses it,
  // so encoding can fail for a valid Time.
  auto big = base::json::encode(Time::from_unix(253402300800));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().text(), "json: time 10000-01-01T00:00:00Z: year outside of range [0,9999]");

  struct Case {
    std::string json;
    std::string want;  // to_string() of the result, or the error text
    bool ok;
  };
  // An offset is folded into UTC when read: 10:00 at +02:00 becomes 08:00Z. Day 29 is checked
  // against the year, and hour 24 is refused.
  for (const auto& c : std::vector<Case>{
           {R"("2024-05-01T10:00:00.5+02:00")", "2024-05-01T08:00:00.5Z", true},
           {R"("0001-01-01T00:00:00Z")", "0001-01-01T00:00:00Z", true},
           {R"("2023-02-29T00:00:00Z")", "parsing time \"2023-02-29T00:00:00Z\": day out of range", false},
           {R"("2024-02-29T24:00:00Z")", "parsing time \"2024-02-29T24:00:00Z\": hour out of range", false},
           {R"("2024-05-01T10:00:00")", "parsing time \"2024-05-01T10:00:00\": missing time zone", false},
           {"12", "json: cannot read number as a time: want an RFC 3339 text", false},
       }) {
    SCOPED_TRACE(c.json);
    Time t;
    auto r = base::json::decode(c.json, t);
    if (c.ok) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(t.to_string(), c.want);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.want);
    }
  }
  // JSON null succeeds and leaves the target as it was, so a caller can't tell it from a value by
  // the result alone.
  Time kept = Time::from_unix(7);
  ASSERT_TRUE(base::json::decode("null", kept));
  EXPECT_EQ(kept, Time::from_unix(7));
}

}  // namespace
