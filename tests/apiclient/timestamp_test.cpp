// Timestamp's millisecond JSON form at the ends of the 64-bit range: reading and writing never
// overflows, and every integer reads back as itself.
#include "apiclient/types/timestamp.h"

#include <gtest/gtest.h>

#include <limits>

#include "base/json/json.h"

namespace {

using apiclient::Timestamp;

// Decodes the smallest and largest 64-bit millisecond counts and the millisecond before year 1,
// then checks the written number and the date text. Seconds round down, so the smallest count ends
// in .192, not .808.
TEST(TimestampRange, Int64ExtremesRoundTrip) {
  struct Case {
    std::string json;
    std::string text;
  };
  for (const auto& c : std::vector<Case>{
           {"-9223372036854775808", "-292275055-05-16T16:47:04.192Z"},
           {"-9223372036854775807", "-292275055-05-16T16:47:04.193Z"},
           {"9223372036854775807", "292278994-08-17T07:12:55.807Z"},
           {"-62135596800001", "0000-12-31T23:59:59.999Z"},
       }) {
    SCOPED_TRACE(c.json);
    Timestamp t;
    auto r = base::json::decode(c.json, t);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*base::json::encode(t), c.json);
    EXPECT_EQ(t.to_string(), c.text);
  }
  // Sums past either end stop at the end instead of wrapping round. Converting to a system_clock
  // time does the same, as its finer ticks cannot reach the year 292278994.
  Timestamp past;
  ASSERT_TRUE(base::json::decode("-9223372036854775808", past));
  EXPECT_EQ(past.add(std::chrono::nanoseconds(std::numeric_limits<std::int64_t>::min())).unix_milli(),
            std::numeric_limits<std::int64_t>::min());
  Timestamp future;
  ASSERT_TRUE(base::json::decode("9223372036854775807", future));
  EXPECT_EQ(future.add(std::chrono::hours(24 * 365)).unix_milli(), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(future.time(), std::chrono::system_clock::time_point::max());
}

}  // namespace
