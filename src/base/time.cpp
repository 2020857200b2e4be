/*
 * Converts instants between seconds with nanoseconds, clock values, integer counts and RFC 3339
 * text. Arithmetic goes through a 128-bit count of nanoseconds, which is clamped to the range a
 * Time holds and split again by floor division, so the nanoseconds stay within 0..999999999 before
 * 1970 too. Text output cuts the seconds into a day number and a second of the day and turns the
 * day into a date; parsing checks the fields first and then runs the same mapping backwards.
 */
#include "base/time.h"

#include <cstdio>
#include <limits>

#include "base/format.h"
#include "base/json/value.h"
#include "base/json/writer.h"

namespace base {

namespace {

using Wide = __int128;

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
constexpr std::int64_t kMin64 = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax64 = std::numeric_limits<std::int64_t>::max();

// Division in C++ truncates toward zero; this rounds down: -1 / 1000000000 gives 0 with a
// remainder, so the quotient becomes -1.
Wide floor_div(Wide a, Wide b) {
  Wide q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

std::int64_t clamp64(Wide v) {
  if (v < kMin64) return kMin64;
  if (v > kMax64) return kMax64;
  return static_cast<std::int64_t>(v);
}

// The instant `total` nanoseconds after 1970, held within the range a Time can hold.
Time from_wide_nanos(Wide total) {
  const Wide lo = Wide(kMin64) * kNanosPerSecond;
  const Wide hi = Wide(kMax64) * kNanosPerSecond + (kNanosPerSecond - 1);
  if (total < lo) total = lo;
  if (total > hi) total = hi;
  Wide secs = floor_div(total, kNanosPerSecond);
  // For -1 ns, secs is -1 and the rest 999999999. The rest is in range here, so from_unix takes
  // its direct branch and does not call back.
  return Time::from_unix(static_cast<std::int64_t>(secs), static_cast<std::int64_t>(total - secs * kNanosPerSecond));
}

Wide wide_nanos(const Time& t) { return Wide(t.unix_seconds()) * kNanosPerSecond + t.nanos(); }

Error time_error(std::string_view text, std::string_view reason) {
  return Error("parsing time " + quote(text) + ": " + std::string(reason));
}

// Reads exactly `width` decimal digits at `pos`.
bool digits(std::string_view s, std::size_t pos, std::size_t width, int& out) {
  if (pos + width > s.size()) return false;
  int v = 0;
  for (std::size_t i = pos; i < pos + width; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

// Days since 1970-01-01 of a proleptic Gregorian date, and back (H. Hinnant's algorithms, in
// 64 bits so every day a Time can hold has a date).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day last. For 1970-01-01, y is 1969, era 4,
  // yoe 369, doy 306 and doe 135080, so 4 * 146097 + 135080 - 719468 = 0.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // The 153/5 slope gives the days before each month, counted from March: 0, 31, 61 and so on.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

Civil civil_from_days(std::int64_t z) {
  z += 719468;
  // Subtracting 146096 makes the truncating division round down: a shifted day of -1 falls in era
  // -1, not 0.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // The corrections take out leap days, so the last day of an era stays in its last year: doe
  // 146096 gives 145999 / 365 = 399.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return Civil{y + (m <= 2), m, d};
}

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// `m` indexes the table and must be within 1..12; the parser checks the month before calling.
unsigned days_in_month(int y, int m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : kDays[m - 1];
}

}  // namespace

Time Time::from_unix(std::int64_t seconds, std::int64_t nanos) {
  Time t;
  if (nanos >= 0 && nanos < kNanosPerSecond) {
    t.seconds_ = seconds;
    t.nanos_ = static_cast<std::int32_t>(nanos);
    return t;
  }
  return from_wide_nanos(Wide(seconds) * kNanosPerSecond + nanos);
}

Time Time::from_unix_milli(std::int64_t milliseconds) { return from_wide_nanos(Wide(milliseconds) * 1'000'000); }

Time Time::from_time(std::chrono::system_clock::time_point t) {
  return from_wide_nanos(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
}

Time Time::now() { return from_time(std::chrono::system_clock::now()); }

Time Time::min() { return from_unix(kMin64, 0); }
Time Time::max() { return from_unix(kMax64, kNanosPerSecond - 1); }

// Since nanos_ counts forward even before 1970, dropping its remainder rounds toward the past: -1
// s with 999999999 ns gives -1000 + 999 = -1.
std::int64_t Time::unix_milli() const { return clamp64(Wide(seconds_) * 1000 + nanos_ / 1'000'000); }

std::int64_t Time::unix_nano() const { return clamp64(wide_nanos(*this)); }

std::chrono::system_clock::time_point Time::time() const {
  using Clock = std::chrono::system_clock;
  // Multiplying before dividing keeps the precision, and 128 bits hold the product; the range is
  // tested before the narrowing cast.
  const Wide ticks = floor_div(wide_nanos(*this) * Clock::period::den, Wide(kNanosPerSecond) * Clock::period::num);
  using Rep = Clock::duration::rep;
  if (ticks > std::numeric_limits<Rep>::max()) return Clock::time_point::max();
  if (ticks < std::numeric_limits<Rep>::min()) return Clock::time_point::min();
  return Clock::time_point(Clock::duration(static_cast<Rep>(ticks)));
}

Time Time::add(std::chrono::nanoseconds d) const { return from_wide_nanos(wide_nanos(*this) + d.count()); }

std::chrono::nanoseconds Time::sub(const Time& other) const {
  return std::chrono::nanoseconds(clamp64(wide_nanos(*this) - wide_nanos(other)));
}

std::string Time::to_string() const {
  const std::int64_t day = static_cast<std::int64_t>(floor_div(seconds_, 86400));
  // Done in 128 bits because, at the earliest instant, day * 86400 lies below the 64-bit range.
  const auto sod = static_cast<std::int64_t>(Wide(seconds_) - Wide(day) * 86400);
  const Civil c = civil_from_days(day);
  char buf[96];
  // The sign is written apart since %04lld would count it in the width: year -5 is "-0005", not
  // "-005".
  std::snprintf(buf, sizeof buf, "%s%04lld-%02u-%02uT%02d:%02d:%02d", c.year < 0 ? "-" : "",
                static_cast<long long>(c.year < 0 ? -c.year : c.year), c.month, c.day, static_cast<int>(sod / 3600),
                static_cast<int>(sod / 60 % 60), static_cast<int>(sod % 60));
  std::string out = buf;
  if (nanos_ != 0) {
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%09d", nanos_);
    // 500000000 becomes ".500000000" and then ".5"; a nonzero digit is present, so the trimming
    // stops before the point.
    std::string f = frac;
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  out += 'Z';
  return out;
}

void Time::json_write(json::Writer& w) const {
  const Civil c = civil_from_days(static_cast<std::int64_t>(floor_div(seconds_, 86400)));
  if (c.year < 0 || c.year > 9999) {
    w.fail(Error("json: time " + to_string() + ": year outside of range [0,9999]"));
    return;
  }
  w.string(to_string());
}

Result<void> Time::json_read(const json::Value& v) {
  if (v.is_null()) return {};
  if (!v.is_string()) return fail("json: cannot read " + std::string(v.kind_name()) + " as a time: want an RFC 3339 text");
  // The value is replaced only after the whole text has parsed, so a failure leaves it as it was.
  auto t = parse_rfc3339(v.as_string());
  if (!t) return std::unexpected(t.error());
  *this = *t;
  return {};
}

Result<Time> parse_rfc3339(std::string_view s) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // Each size test comes before the character it protects, and digits() checks its own bounds, so
  // a short text fails without reading past its end.
  if (!digits(s, 0, 4, year) || s.size() < 5 || s[4] != '-' || !digits(s, 5, 2, month) || s.size() < 8 || s[7] != '-' ||
      !digits(s, 8, 2, day) || s.size() < 11 || s[10] != 'T' || !digits(s, 11, 2, hour) || s.size() < 14 ||
      s[13] != ':' || !digits(s, 14, 2, minute) || s.size() < 17 || s[16] != ':' || !digits(s, 17, 2, second)) {
    return fail(time_error(s, "not an RFC 3339 date-time"));
  }
  std::size_t pos = 19;
  std::int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    const std::size_t start = pos;
    std::int64_t scale = 100'000'000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      nanos += (s[pos] - '0') * scale;
      // After nine digits the scale is 0, so further digits are accepted and add nothing.
      scale /= 10;
      ++pos;
    }
    if (pos == start) return fail(time_error(s, "missing fractional digits"));
  }
  std::int64_t offset = 0;
  if (pos < s.size() && s[pos] == 'Z') {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh = 0, om = 0;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(s, pos + 4, 2, om)) {
      return fail(time_error(s, "bad time zone offset"));
    }
    if (oh > 23 || om > 59) return fail(time_error(s, "time zone offset out of range"));
    // A zone ahead of UTC is subtracted below: 10:00 at +02:00 has offset 7200 and is 08:00 UTC.
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return fail(time_error(s, "missing time zone"));
  }
  if (pos != s.size()) return fail(time_error(s, "extra text after the date-time"));
  if (month < 1 || month > 12) return fail(time_error(s, "month out of range"));
  if (day < 1 || static_cast<unsigned>(day) > days_in_month(year, month)) return fail(time_error(s, "day out of range"));
  if (hour > 23) return fail(time_error(s, "hour out of range"));
  if (minute > 59) return fail(time_error(s, "minute out of range"));
  if (second > 59) return fail(time_error(s, "second out of range"));
  const std::int64_t day_number = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  const std::int64_t secs = day_number * 86400 + hour * 3600 + minute * 60 + second - offset;
  return Time::from_unix(secs, nanos);
}

}  // namespace base
