/*
 * Converts between time points and HTTP date text, in GMT and without the locale. Parsing tries
 * three layouts in turn, each with its own Scanner and std::tm, so a half-matched layout leaves
 * nothing behind for the next. A layout must match to the last character, and its fields are
 * range-checked before conversion; the weekday must be a known name but is not compared with the
 * date.
 */
#include "net/http/http_date.h"

#include <cstdio>
#include <ctime>

namespace http {

namespace {

// Fixed English names: the locale's (which a desktop toolkit may set) must not leak in.
constexpr std::string_view kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::string_view kLongDays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                          "Thursday", "Friday", "Saturday"};
// The index is the month counted from 0, as tm_mon wants it; formatting subtracts 1 because chrono
// counts from 1.
constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Eats text from the front of a view it does not own. Steps answer false on a mismatch, so they
// chain with &&, but a broken chain has already eaten part of the text and cannot be resumed.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}
  bool done() const { return s_.empty(); }
  bool lit(std::string_view t) {
    if (!s_.starts_with(t)) return false;
    s_.remove_prefix(t.size());
    return true;
  }
  bool blanks() {
    if (s_.empty() || s_.front() != ' ') return false;
    while (!s_.empty() && s_.front() == ' ') s_.remove_prefix(1);
    return true;
  }
  // Takes at most digits_max digits and leaves the rest: with 2 and 2, "123" gives 12, and the
  // next step meets the "3". With too few digits nothing is eaten and `out` is untouched.
  bool number(int digits_min, int digits_max, int& out) {
    int n = 0;
    int v = 0;
    while (n < digits_max && n < static_cast<int>(s_.size()) && s_[n] >= '0' && s_[n] <= '9') {
      v = v * 10 + (s_[n] - '0');
      ++n;
    }
    if (n < digits_min) return false;
    s_.remove_prefix(n);
    out = v;
    return true;
  }
  template <std::size_t N>
  bool name(const std::string_view (&names)[N], int& index) {
    for (std::size_t i = 0; i < N; ++i) {
      if (lit(names[i])) {
        index = static_cast<int>(i);
        return true;
      }
    }
    return false;
  }
  bool clock(std::tm& tm) {
    return number(2, 2, tm.tm_hour) && lit(":") && number(2, 2, tm.tm_min) && lit(":") &&
           number(2, 2, tm.tm_sec);
  }

 private:
  std::string_view s_;
};

// Hours, minutes and seconds need no lower bound, since number() reads digits only. Second 60
// admits a leap second.
bool valid(const std::tm& tm) {
  return tm.tm_mday >= 1 && tm.tm_mday <= 31 && tm.tm_hour <= 23 && tm.tm_min <= 59 &&
         tm.tm_sec <= 60;
}

}  // namespace

std::string format_http_date(std::chrono::system_clock::time_point t) {
  // Calendar arithmetic rather than gmtime_r, which takes the C library's time zone lock: every
  // reply has a Date.
  using namespace std::chrono;
  // Floor rounds down before 1970 too, so the time of day is never negative: one second before the
  // epoch is 23:59:59 on 31 December 1969.
  const sys_days day = floor<days>(t);
  const year_month_day date(day);
  const hh_mm_ss clock(floor<seconds>(t) - day);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02u %s %04d %02d:%02d:%02d GMT",
                kDays[weekday(day).c_encoding()].data(), static_cast<unsigned>(date.day()),
                kMonths[static_cast<unsigned>(date.month()) - 1].data(), static_cast<int>(date.year()),
                static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                static_cast<int>(clock.seconds().count()));
  return buf;
}

std::optional<std::chrono::system_clock::time_point> parse_http_date(std::string_view text) {
  auto finish = [](std::tm tm) -> std::optional<std::chrono::system_clock::time_point> {
    if (!valid(tm)) return std::nullopt;
    // timegm reads the fields as UTC, where mktime would use the local zone. It carries a second
    // of 60 into the next minute.
    return std::chrono::system_clock::from_time_t(timegm(&tm));
  };
  int ignored = 0;
  {  // "Mon, 02 Jan 2006 15:04:05 GMT"
    Scanner s(text);
    std::tm tm{};
    int year = 0;
    if (s.name(kDays, ignored) && s.lit(", ") && s.number(2, 2, tm.tm_mday) && s.lit(" ") &&
        s.name(kMonths, tm.tm_mon) && s.lit(" ") && s.number(4, 4, year) && s.lit(" ") &&
        s.clock(tm) && s.lit(" GMT") && s.done()) {
      tm.tm_year = year - 1900;
      return finish(tm);
    }
  }
  {  // "Monday, 02-Jan-06 15:04:05 GMT"
    Scanner s(text);
    std::tm tm{};
    int year = 0;
    if (s.name(kLongDays, ignored) && s.lit(", ") && s.number(2, 2, tm.tm_mday) && s.lit("-") &&
        s.name(kMonths, tm.tm_mon) && s.lit("-") && s.number(2, 2, year) && s.lit(" ") &&
        s.clock(tm) && s.lit(" GMT") && s.done()) {
      // tm_year counts from 1900: "06" becomes 106, which is 2006, while "94" stays 94, which is
      // 1994.
      tm.tm_year = year < 69 ? year + 100 : year;
      return finish(tm);
    }
  }
  {  // "Mon Jan  2 15:04:05 2006"
    Scanner s(text);
    std::tm tm{};
    int year = 0;
    // This layout pads a one-digit day with a second space, so a run of blanks and one or two
    // digits are accepted.
    if (s.name(kDays, ignored) && s.lit(" ") && s.name(kMonths, tm.tm_mon) && s.blanks() &&
        s.number(1, 2, tm.tm_mday) && s.lit(" ") && s.clock(tm) && s.lit(" ") &&
        s.number(4, 4, year) && s.done()) {
      tm.tm_year = year - 1900;
      return finish(tm);
    }
  }
  return std::nullopt;
}

}  // namespace http
