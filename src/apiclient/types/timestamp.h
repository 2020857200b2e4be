// A point in time as the platform exchanges it: a JSON integer of milliseconds since
// 1970-01-01T00:00:00Z. Reading also takes an RFC 3339 text, which some replies carry.
//
// The value keeps whole seconds and nanoseconds separately, so every instant from year 1 on is
// held exactly; the zero value is 0001-01-01T00:00:00Z and is written as -62135596800000.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>

#include "base/error.h"
#include "base/json/value.h"
#include "base/json/writer.h"

namespace apiclient {

class Timestamp {
 public:
  // Seconds from 0001-01-01T00:00:00Z to 1970-01-01T00:00:00Z, negated.
  static constexpr std::int64_t kZeroUnixSeconds = -62135596800;

  // The zero time.
  Timestamp() = default;

  // `seconds` since 1970 plus `nanos`; nanos outside 0..999999999 carry into the seconds.
  static Timestamp from_unix(std::int64_t seconds, std::int64_t nanos = 0);
  static Timestamp from_unix_milli(std::int64_t milliseconds);
  static Timestamp from_time(std::chrono::system_clock::time_point t);
  static Timestamp now();

  bool is_zero() const { return seconds_ == kZeroUnixSeconds && nanos_ == 0; }
  std::int64_t unix_seconds() const { return seconds_; }
  // 0..999999999.
  std::int32_t nanos() const { return nanos_; }
  // Whole seconds times 1000 plus the nanoseconds within the second divided by 10^6 (rounded
  // down), so an instant before 1970 rounds toward the past.
  std::int64_t unix_milli() const;
  // The instant as a clock value. The clock reaches from about 1678 to 2262; instants outside
  // that (the zero time among them) come out as the nearest end of its range.
  std::chrono::system_clock::time_point time() const;

  // This instant plus `d`.
  Timestamp add(std::chrono::nanoseconds d) const;

  // RFC 3339 in UTC with the fractional seconds that are not zero ("2024-05-01T08:00:00.5Z");
  // also the %v text.
  std::string to_string() const;

  // JSON hooks: a number of milliseconds. Reading takes an integer literal (a fraction,
  // an exponent or a value out of the 64-bit range fails with the integer parser's text) or an
  // RFC 3339 text (with optional fractional seconds and "Z" or a numeric offset); anything else,
  // null included, fails with "varnic: invalid timestamp: <the value's JSON text>".
  void json_write(base::json::Writer& w) const;
  base::Result<void> json_read(const base::json::Value& v);

  friend auto operator<=>(const Timestamp&, const Timestamp&) = default;

 private:
  std::int64_t seconds_ = kZeroUnixSeconds;
  std::int32_t nanos_ = 0;
};

// Parses an RFC 3339 date-time ("2024-05-01T10:00:00.5+02:00", "2024-05-01T08:00:00Z").
base::Result<Timestamp> parse_rfc3339(std::string_view text);

}  // namespace apiclient
