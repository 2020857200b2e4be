// A point in time: whole seconds since 1970-01-01T00:00:00Z and nanoseconds within the second.
// The zero value is 0001-01-01T00:00:00Z. Every instant whose seconds fit in 64 bits is held
// exactly; arithmetic that would leave that range stops at its ends instead of wrapping, so no
// input (the 64-bit extremes included) can make a calculation overflow.
//
// JSON form: an RFC 3339 text with the fractional seconds that are not zero
// ("2024-05-01T08:00:00.5Z", the zero time as "0001-01-01T00:00:00Z"). Types that travel in
// another form (milliseconds, a MessagePack extension) wrap or read this one.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base::json {
class Writer;
class Value;
}  // namespace base::json

namespace base {

class Time {
 public:
  // Seconds from 1970-01-01T00:00:00Z back to 0001-01-01T00:00:00Z.
  static constexpr std::int64_t kZeroUnixSeconds = -62135596800;

  // The zero time.
  Time() = default;

  // `seconds` since 1970 plus `nanos`; nanos outside 0..999999999 carry into the seconds.
  static Time from_unix(std::int64_t seconds, std::int64_t nanos = 0);
  static Time from_unix_milli(std::int64_t milliseconds);
  static Time from_time(std::chrono::system_clock::time_point t);
  static Time now();
  // The earliest and latest instants held.
  static Time min();
  static Time max();

  bool is_zero() const { return seconds_ == kZeroUnixSeconds && nanos_ == 0; }
  std::int64_t unix_seconds() const { return seconds_; }
  // 0..999999999.
  std::int32_t nanos() const { return nanos_; }
  // Milliseconds since 1970, rounded toward the past; beyond the 64-bit range, its nearest end.
  std::int64_t unix_milli() const;
  // Nanoseconds since 1970; beyond the 64-bit range (about 1678 to 2262), its nearest end.
  std::int64_t unix_nano() const;
  // The instant as a clock value; instants outside the clock's range (the zero time among
  // them) come out as the nearest end of that range.
  std::chrono::system_clock::time_point time() const;

  // This instant plus `d`, held at min() or max() when it would go beyond them.
  Time add(std::chrono::nanoseconds d) const;
  // This instant minus `other`, held at the ends of the nanosecond range.
  std::chrono::nanoseconds sub(const Time& other) const;

  // RFC 3339 in UTC with the fractional seconds that are not zero; also the %v text. Years
  // beyond 9999 or before 1 are written with as many digits as they need (and a "-").
  std::string to_string() const;

  // JSON hooks: the RFC 3339 text. Writing a year outside 0..9999 fails (no RFC 3339 text can
  // hold it); reading takes an RFC 3339 text, leaves the value unchanged for null, and refuses
  // anything else.
  void json_write(json::Writer& w) const;
  Result<void> json_read(const json::Value& v);

  friend auto operator<=>(const Time&, const Time&) = default;

 private:
  std::int64_t seconds_ = kZeroUnixSeconds;
  std::int32_t nanos_ = 0;
};

// Parses an RFC 3339 date-time ("2024-05-01T10:00:00.5+02:00", "2024-05-01T08:00:00Z").
// Failures read "parsing time "<text>": <reason>".
Result<Time> parse_rfc3339(std::string_view text);

}  // namespace base
