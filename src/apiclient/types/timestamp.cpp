#include "apiclient/types/timestamp.h"

#include <charconv>
#include <cstdio>
#include <limits>

#include "base/format.h"

namespace apiclient {

namespace {

using std::chrono::days;
using std::chrono::sys_days;

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

base::Error time_error(std::string_view text, std::string_view reason) {
  return base::Error("parsing time " + base::quote(text) + ": " + std::string(reason));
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

}  // namespace

Timestamp Timestamp::from_unix(std::int64_t seconds, std::int64_t nanos) {
  Timestamp t;
  seconds += floor_div(nanos, kNanosPerSecond);
  nanos -= floor_div(nanos, kNanosPerSecond) * kNanosPerSecond;
  t.seconds_ = seconds;
  t.nanos_ = static_cast<std::int32_t>(nanos);
  return t;
}

Timestamp Timestamp::from_unix_milli(std::int64_t milliseconds) {
  return from_unix(floor_div(milliseconds, 1000), (milliseconds - floor_div(milliseconds, 1000) * 1000) * 1'000'000);
}

Timestamp Timestamp::from_time(std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  return from_unix(floor_div(ns, kNanosPerSecond), ns - floor_div(ns, kNanosPerSecond) * kNanosPerSecond);
}

Timestamp Timestamp::now() { return from_time(std::chrono::system_clock::now()); }

std::int64_t Timestamp::unix_milli() const { return seconds_ * 1000 + nanos_ / 1'000'000; }

std::chrono::system_clock::time_point Timestamp::time() const {
  using Clock = std::chrono::system_clock;
  constexpr std::int64_t kMaxSeconds = std::numeric_limits<std::int64_t>::max() / kNanosPerSecond - 1;
  if (seconds_ > kMaxSeconds) return Clock::time_point::max();
  if (seconds_ < -kMaxSeconds) return Clock::time_point::min();
  auto d = std::chrono::seconds(seconds_) + std::chrono::nanoseconds(nanos_);
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(d));
}

Timestamp Timestamp::add(std::chrono::nanoseconds d) const {
  std::int64_t ns = d.count();
  return from_unix(seconds_ + floor_div(ns, kNanosPerSecond),
                   nanos_ + (ns - floor_div(ns, kNanosPerSecond) * kNanosPerSecond));
}

std::string Timestamp::to_string() const {
  std::int64_t day = floor_div(seconds_, 86400);
  std::int64_t sod = seconds_ - day * 86400;
  std::chrono::year_month_day ymd{sys_days(days(day))};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), static_cast<int>(sod / 3600),
                static_cast<int>(sod / 60 % 60), static_cast<int>(sod % 60));
  std::string out = buf;
  if (nanos_ != 0) {
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%09d", nanos_);
    std::string f = frac;
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  out += 'Z';
  return out;
}

void Timestamp::json_write(base::json::Writer& w) const { w.integer(unix_milli()); }

base::Result<void> Timestamp::json_read(const base::json::Value& v) {
  if (v.is_number()) {
    const std::string& text = v.as_number().text;
    std::int64_t ms = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), ms);
    if (ec == std::errc::result_out_of_range) {
      return base::fail("parsing " + base::quote(text) + ": value out of range");
    }
    if (ec != std::errc() || end != text.data() + text.size()) {
      return base::fail("parsing " + base::quote(text) + ": invalid syntax");
    }
    *this = from_unix_milli(ms);
    return {};
  }
  if (v.is_string()) {
    auto t = parse_rfc3339(v.as_string());
    if (!t) return std::unexpected(t.error());
    *this = *t;
    return {};
  }
  return base::fail("varnic: invalid timestamp: " + v.to_string());
}

base::Result<Timestamp> parse_rfc3339(std::string_view s) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!digits(s, 0, 4, year) || s.size() < 5 || s[4] != '-' || !digits(s, 5, 2, month) || s.size() < 8 || s[7] != '-' ||
      !digits(s, 8, 2, day) || s.size() < 11 || s[10] != 'T' || !digits(s, 11, 2, hour) || s.size() < 14 ||
      s[13] != ':' || !digits(s, 14, 2, minute) || s.size() < 17 || s[16] != ':' || !digits(s, 17, 2, second)) {
    return base::fail(time_error(s, "not an RFC 3339 date-time"));
  }
  std::size_t pos = 19;
  std::int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    std::size_t start = pos;
    std::int64_t scale = 100'000'000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      nanos += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return base::fail(time_error(s, "missing fractional digits"));
  }
  std::int64_t offset = 0;
  if (pos < s.size() && s[pos] == 'Z') {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh = 0, om = 0;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(s, pos + 4, 2, om)) {
      return base::fail(time_error(s, "bad time zone offset"));
    }
    if (oh > 23 || om > 59) return base::fail(time_error(s, "time zone offset out of range"));
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return base::fail(time_error(s, "missing time zone"));
  }
  if (pos != s.size()) return base::fail(time_error(s, "extra text after the date-time"));

  std::chrono::year_month_day ymd{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                                  std::chrono::day(static_cast<unsigned>(day))};
  if (month < 1 || month > 12) return base::fail(time_error(s, "month out of range"));
  if (!ymd.ok()) return base::fail(time_error(s, "day out of range"));
  if (hour > 23) return base::fail(time_error(s, "hour out of range"));
  if (minute > 59) return base::fail(time_error(s, "minute out of range"));
  if (second > 59) return base::fail(time_error(s, "second out of range"));
  std::int64_t day_number = sys_days(ymd).time_since_epoch().count();
  std::int64_t secs = day_number * 86400 + hour * 3600 + minute * 60 + second - offset;
  return Timestamp::from_unix(secs, nanos);
}

}  // namespace apiclient
