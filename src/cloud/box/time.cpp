/*
 * Converts between instants and RFC 3339 text, and carries them in and out of JSON. An instant is
 * held as UTC seconds plus nanoseconds; the offset is added only to work out calendar fields, and
 * parse_time subtracts it before storing. The text writers and year() share civil_of, so
 * json_write checks the same year that format prints. now and parse_time both build their result
 * through from_unix, which brings the nanoseconds into range.
 */
#include "cloud/box/time.h"

#include <cstdio>

namespace box {

namespace {

using std::chrono::days;
using std::chrono::sys_days;

// Rounds down where C++ division rounds toward zero, so that times before 1970 fall on the right
// day: -1 over 86400 gives -1, not 0. b must not be zero.
std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

struct Civil {
  std::int64_t year;
  unsigned month, day, hour, minute, second;
};

// Because the day is rounded down, rem stays within 0 to 86399 for negative input too: -1 gives
// day -1 and rem 86399, which is 1969-12-31 23:59:59.
Civil civil_of(std::int64_t local_seconds) {
  std::int64_t day = floor_div(local_seconds, 86400);
  std::int64_t rem = local_seconds - day * 86400;
  std::chrono::year_month_day ymd{sys_days(days(day))};
  return {static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
          static_cast<unsigned>(rem / 3600), static_cast<unsigned>(rem / 60 % 60), static_cast<unsigned>(rem % 60)};
}

std::string format(const Time& t, bool fraction) {
  Civil c = civil_of(t.unix_seconds() + std::int64_t{t.offset_minutes()} * 60);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02u:%02u:%02u", static_cast<long long>(c.year), c.month, c.day,
                c.hour, c.minute, c.second);
  std::string out = buf;
  // A nonzero nanos has a nonzero digit, so the trimming stops before it reaches the point:
  // 500000000 is printed as .500000000 and cut to .5.
  if (fraction && t.nanos() != 0) {
    std::snprintf(buf, sizeof buf, ".%09d", t.nanos());
    std::string frac = buf;
    while (frac.back() == '0') frac.pop_back();
    out += frac;
  }
  if (t.offset_minutes() == 0) {
    out += 'Z';
  } else {
    int off = t.offset_minutes();
    // The sign is kept apart from the hours because -30 / 60 is 0 and would lose it; an offset of
    // -30 is written -00:30.
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    std::snprintf(buf, sizeof buf, "%c%02d:%02d", sign, off / 60, off % 60);
    out += buf;
  }
  return out;
}

// Checks the length before reading, so callers may ask for digits past the end. After a failure
// out may hold part of a number and must not be used.
bool digits(std::string_view s, std::size_t pos, std::size_t n, unsigned& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + static_cast<unsigned>(s[i] - '0');
  }
  return true;
}

}  // namespace

Time Time::from_unix(std::int64_t seconds, std::int32_t nanos, std::int32_t offset_minutes) {
  Time t;
  // Nanoseconds outside 0 to 999999999 carry into the seconds: 5 seconds and -1 nanoseconds become
  // 4 and 999999999. operator== compares the stored fields directly, so equal instants need this
  // one form.
  t.seconds_ = seconds + floor_div(nanos, 1000000000);
  t.nanos_ = static_cast<std::int32_t>(nanos - floor_div(nanos, 1000000000) * 1000000000);
  t.offset_minutes_ = offset_minutes;
  return t;
}

Time Time::now() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
  // Before 1970 the remainder is zero or negative; from_unix turns it into a nonnegative one.
  return from_unix(ns.count() / 1000000000, static_cast<std::int32_t>(ns.count() % 1000000000));
}

Time Time::add_seconds(std::int64_t s) const {
  Time t = *this;
  t.seconds_ += s;
  return t;
}

std::string Time::rfc3339() const { return format(*this, true); }
std::string Time::rfc3339_seconds() const { return format(*this, false); }
std::int64_t Time::year() const { return civil_of(seconds_ + std::int64_t{offset_minutes_} * 60).year; }

void Time::json_write(base::json::Writer& w) const {
  std::int64_t y = year();
  if (y < 0 || y > 9999) {
    w.fail(base::Error("Time.MarshalJSON: year outside of range [0,9999]"));
    return;
  }
  w.string(rfc3339());
}

base::Result<void> Time::json_read(const base::json::Value& v) {
  // A null leaves the time as it was, and so does a failure, since *this is assigned only after
  // parsing has succeeded.
  if (v.is_null()) return {};
  if (!v.is_string()) return base::fail("Time.UnmarshalJSON: input is not a JSON string");
  auto t = parse_time(v.as_string());
  if (!t) return std::unexpected(t.error());
  *this = *t;
  return {};
}

base::Result<Time> parse_time(std::string_view s) {
  auto bad = [&] { return base::fail("parsing time \"" + std::string(s) + "\": not an RFC 3339 time"); };
  unsigned year, month, day, hour, minute, second;
  // The size test has to come before the first s[...]: 19 characters of date and time plus at
  // least one for the zone make 20.
  if (!digits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, month) || s[7] != '-' ||
      !digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, hour) || s[13] != ':' ||
      !digits(s, 14, 2, minute) || s[16] != ':' || !digits(s, 17, 2, second)) {
    return bad();
  }
  std::chrono::year_month_day ymd{std::chrono::year(static_cast<int>(year)), std::chrono::month(month),
                                  std::chrono::day(day)};
  // ok() knows month lengths and leap years, so 2023-02-29 is refused. A leap second written as 60
  // is refused too.
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 59) return bad();
  std::size_t pos = 19;
  std::int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    std::size_t start = pos;
    // The first digit counts hundreds of millions of nanoseconds, so .5 gives 500000000. After
    // nine digits scale is 0, and further digits are accepted but add nothing.
    std::int64_t scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      nanos += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return bad();
  }
  int offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    unsigned oh, om;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(s, pos + 4, 2, om) ||
        oh > 23 || om > 59) {
      return bad();
    }
    offset = static_cast<int>(oh * 60 + om) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  std::int64_t day_number = sys_days(ymd).time_since_epoch().count();
  std::int64_t local = day_number * 86400 + hour * 3600 + minute * 60 + second;
  // The offset is taken off to reach UTC: 10:00 at +02:00 has offset 120, so 7200 seconds are
  // subtracted and 08:00 is stored.
  return Time::from_unix(local - std::int64_t{offset} * 60, static_cast<std::int32_t>(nanos), offset);
}

}  // namespace box
