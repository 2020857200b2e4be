// A point in time with the zone offset it was given in, as Box writes times ("2024-05-01T10:00:00-07:00").
// Whole seconds since 1970 and nanoseconds are kept apart, so every instant from year 1 on is
// exact; the zero value is 0001-01-01T00:00:00Z, the time of "no grant yet".
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json/value.h"
#include "base/json/writer.h"

namespace box {

class Time {
 public:
  static constexpr std::int64_t kZeroUnixSeconds = -62135596800;

  Time() = default;
  // `offset_minutes` east of UTC is only the zone the time is shown in.
  static Time from_unix(std::int64_t seconds, std::int32_t nanos = 0, std::int32_t offset_minutes = 0);
  static Time now();

  bool is_zero() const { return seconds_ == kZeroUnixSeconds && nanos_ == 0; }
  std::int64_t unix_seconds() const { return seconds_; }
  std::int32_t nanos() const { return nanos_; }
  std::int32_t offset_minutes() const { return offset_minutes_; }
  Time add_seconds(std::int64_t s) const;

  // RFC 3339 with the fractional seconds that are not zero; "Z" for offset 0.
  std::string rfc3339() const;
  // RFC 3339 in whole seconds.
  std::string rfc3339_seconds() const;
  // The year in the time's own zone.
  std::int64_t year() const;

  // JSON: an RFC 3339 text. Writing a year outside 0..9999 fails the writing.
  void json_write(base::json::Writer& w) const;
  base::Result<void> json_read(const base::json::Value& v);
  std::string to_string() const { return rfc3339(); }

  // Instants compare equal whatever their zones.
  friend bool operator==(const Time& a, const Time& b) { return a.seconds_ == b.seconds_ && a.nanos_ == b.nanos_; }

 private:
  std::int64_t seconds_ = kZeroUnixSeconds;
  std::int32_t nanos_ = 0;
  std::int32_t offset_minutes_ = 0;
};

// "2024-05-01T10:00:00.5+02:00", "2024-05-01T08:00:00Z".
base::Result<Time> parse_time(std::string_view text);

}  // namespace box
