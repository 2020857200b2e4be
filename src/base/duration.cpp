/*
 * Converts between nanosecond counts and texts such as "1h30m0s". Parsing strips one sign, then
 * adds up number-and-unit pairs in unsigned arithmetic and applies the sign last. Formatting works
 * from the right: it takes the fraction off the count first, then puts larger units in front. Both
 * directions use the unsigned magnitude because the most negative count has no positive
 * counterpart in 64 signed bits.
 */
#include "base/duration.h"

#include <cstdint>

#include "base/quote.h"

namespace base {

namespace {

constexpr std::uint64_t kMax = std::uint64_t{1} << 63;  // one past the largest positive value

// Every byte outside printable ASCII as \xNN, which is how these errors read.
std::string quote_bytes(std::string_view s) { return quote(s, QuoteStyle::bytes); }

std::unexpected<Error> invalid(std::string_view orig) {
  return fail("time: invalid duration " + quote_bytes(orig));
}

bool digit(char c) { return c >= '0' && c <= '9'; }

// Gives the nanoseconds in one unit, or 0 for an unknown one, which the caller must reject before
// dividing by it.
std::uint64_t unit_of(std::string_view u) {
  if (u == "ns") return 1;
  if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs") return 1000;  // micro sign or Greek mu
  if (u == "ms") return 1000000;
  if (u == "s") return 1000000000;
  if (u == "m") return 60ull * 1000000000;
  if (u == "h") return 3600ull * 1000000000;
  return 0;
}

}  // namespace

Result<std::chrono::nanoseconds> parse_duration(std::string_view text) {
  const std::string_view orig = text;
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number accepted without a unit, also after a sign.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return invalid(orig);
  std::uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || digit(s[0]))) return invalid(orig);
    // Integer part.
    std::uint64_t v = 0;
    std::size_t i = 0;
    for (; i < s.size() && digit(s[i]); ++i) {
      // Tested before multiplying, so the product cannot wrap; the test after it catches a last
      // digit that passes the limit.
      if (v > kMax / 10) return invalid(orig);
      v = v * 10 + static_cast<std::uint64_t>(s[i] - '0');
      if (v > kMax) return invalid(orig);
    }
    const bool pre = i > 0;
    s.remove_prefix(i);
    // Fraction: digits beyond what fits are ignored rather than overflowing.
    std::uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      std::size_t j = 0;
      bool overflow = false;
      for (; j < s.size() && digit(s[j]); ++j) {
        // Surplus digits are still consumed, so the unit scan starts after them; f and scale both
        // stop, which keeps their ratio right.
        if (overflow) continue;
        if (f > (kMax - 1) / 10) {
          overflow = true;
          continue;
        }
        const std::uint64_t y = f * 10 + static_cast<std::uint64_t>(s[j] - '0');
        if (y > kMax) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    if (!pre && !post) return invalid(orig);
    // The unit runs up to the next digit or point, so "1h30m" splits into "1h" and "30m".
    std::size_t k = 0;
    while (k < s.size() && s[k] != '.' && !digit(s[k])) ++k;
    if (k == 0) return fail("time: missing unit in duration " + quote_bytes(orig));
    const std::string_view u = s.substr(0, k);
    s.remove_prefix(k);
    const std::uint64_t unit = unit_of(u);
    if (unit == 0) return fail("time: unknown unit " + quote_bytes(u) + " in duration " + quote_bytes(orig));
    if (v > kMax / unit) return invalid(orig);
    v *= unit;
    if (f > 0) {
      // For "1.5h", f is 5 and scale is 10, adding 1800000000000 to 3600000000000. The cast drops
      // any part of a nanosecond.
      v += static_cast<std::uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kMax) return invalid(orig);
    }
    total += v;
    if (total > kMax) return invalid(orig);
  }
  // A negative total may reach 2^63, the lowest signed value; a positive one must stay below it,
  // hence the extra test that follows.
  if (neg) return std::chrono::nanoseconds(static_cast<std::int64_t>(0 - total));
  if (total > kMax - 1) return invalid(orig);
  return std::chrono::nanoseconds(static_cast<std::int64_t>(total));
}

namespace {

// Writes the fraction v / 10^prec (without trailing zeros, and without the point when it is
// zero) in front of `tail`; returns the integer part.
std::uint64_t prepend_frac(std::string& tail, std::uint64_t v, int prec) {
  std::string frac;
  bool print = false;
  // Digits come off lowest first, and zeros are skipped until a nonzero one appears: 1500000 with
  // prec 6 turns "ms" into ".5ms" and returns 1.
  for (int i = 0; i < prec; ++i) {
    const char d = static_cast<char>('0' + v % 10);
    print = print || d != '0';
    if (print) frac.insert(frac.begin(), d);
    v /= 10;
  }
  if (print) tail = "." + frac + tail;
  return v;
}

}  // namespace

std::string format_duration(std::chrono::nanoseconds d) {
  const std::int64_t n = d.count();
  const bool neg = n < 0;
  // Negating after the cast to unsigned keeps the lowest value from overflowing.
  std::uint64_t u = neg ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
  if (u == 0) return "0s";
  std::string out;
  if (u < 1000000000) {
    std::string tail;
    int prec;
    if (u < 1000) {
      prec = 0;
      tail = "ns";
    } else if (u < 1000000) {
      prec = 3;
      tail = "\xC2\xB5s";
    } else {
      prec = 6;
      tail = "ms";
    }
    u = prepend_frac(tail, u, prec);
    out = std::to_string(u) + tail;
  } else {
    std::string tail = "s";
    u = prepend_frac(tail, u, 9);
    // With u at 5400 seconds this gives "0s", then "30m0s", then "1h30m0s"; smaller units are kept
    // even when zero.
    out = std::to_string(u % 60) + tail;
    u /= 60;
    if (u > 0) {
      out = std::to_string(u % 60) + "m" + out;
      u /= 60;
      if (u > 0) out = std::to_string(u) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

}  // namespace base
