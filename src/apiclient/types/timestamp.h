// A point in time as the platform exchanges it: a JSON integer of milliseconds since
// 1970-01-01T00:00:00Z. Reading also takes an RFC 3339 text, which some replies carry.
//
// The instant itself and its arithmetic are base::Time's (seconds and nanoseconds, exact from
// year 1 on, no overflow at the 64-bit ends); this type adds the platform's JSON form. The zero
// value is 0001-01-01T00:00:00Z and is written as -62135596800000.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>

#include "base/error.h"
#include "base/json/value.h"
#include "base/json/writer.h"
#include "base/time.h"

namespace apiclient {

class Timestamp {
 public:
  static constexpr std::int64_t kZeroUnixSeconds = base::Time::kZeroUnixSeconds;

  // The zero time.
  Timestamp() = default;
  explicit Timestamp(base::Time t) : t_(t) {}

  // `seconds` since 1970 plus `nanos`; nanos outside 0..999999999 carry into the seconds.
  static Timestamp from_unix(std::int64_t seconds, std::int64_t nanos = 0) {
    return Timestamp(base::Time::from_unix(seconds, nanos));
  }
  static Timestamp from_unix_milli(std::int64_t milliseconds) {
    return Timestamp(base::Time::from_unix_milli(milliseconds));
  }
  static Timestamp from_time(std::chrono::system_clock::time_point t) { return Timestamp(base::Time::from_time(t)); }
  static Timestamp now() { return Timestamp(base::Time::now()); }

  bool is_zero() const { return t_.is_zero(); }
  std::int64_t unix_seconds() const { return t_.unix_seconds(); }
  // 0..999999999.
  std::int32_t nanos() const { return t_.nanos(); }
  // Milliseconds since 1970 rounded toward the past; beyond the 64-bit range, its nearest end.
  std::int64_t unix_milli() const { return t_.unix_milli(); }
  // The instant as a clock value; instants outside the clock's range (the zero time among
  // them) come out as the nearest end of that range.
  std::chrono::system_clock::time_point time() const { return t_.time(); }
  const base::Time& base_time() const { return t_; }

  // This instant plus `d`, held at the ends of the range instead of overflowing.
  Timestamp add(std::chrono::nanoseconds d) const { return Timestamp(t_.add(d)); }

  // RFC 3339 in UTC with the fractional seconds that are not zero ("2024-05-01T08:00:00.5Z");
  // also the %v text.
  std::string to_string() const { return t_.to_string(); }

  // JSON hooks: a number of milliseconds. Reading takes an integer literal (a fraction,
  // an exponent or a value out of the 64-bit range fails with the integer parser's text) or an
  // RFC 3339 text (with optional fractional seconds and "Z" or a numeric offset); anything else,
  // null included, fails with "varnic: invalid timestamp: <the value's JSON text>".
  void json_write(base::json::Writer& w) const;
  base::Result<void> json_read(const base::json::Value& v);

  friend auto operator<=>(const Timestamp&, const Timestamp&) = default;

 private:
  base::Time t_;
};

// Parses an RFC 3339 date-time ("2024-05-01T10:00:00.5+02:00", "2024-05-01T08:00:00Z").
base::Result<Timestamp> parse_rfc3339(std::string_view text);

}  // namespace apiclient
