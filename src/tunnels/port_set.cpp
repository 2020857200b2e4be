/*
 * Keeps a set of ports as bits in 64-bit words and converts it from and to text, JSON and TOML
 * values. Both unmarshal paths hand a lone value or an array's elements to a single-value decoder,
 * which ends in checked_set64 or, for a range text, in set_range_inclusive. Range checks or clamps
 * come before set_bit, so bit 0 stays clear. Operations that can empty the top word end in trim(),
 * because len() reads that word and equality compares the vectors. Listing and writing members
 * walk upwards through next().
 */
#include "tunnels/port_set.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

#include "base/json/value.h"

namespace tunnels {

namespace {

// The exclusive bound must reach 65536, or a half-open range could not contain port 65535.
constexpr int kMaxPortExcl = MaxPort + 1;

int clamp_port(int p, int hi) { return std::clamp(p, MinPort, hi); }

// The integer parser's errors, in the words of the texts around them.
base::Error syntax_error(std::string_view text) {
  return base::Error("parsing \"" + std::string(text) + "\": invalid syntax");
}
base::Error range_error(std::string_view text) {
  return base::Error("parsing \"" + std::string(text) + "\": value out of range");
}

// A decimal integer (optional sign) that fits in `bits` signed bits.
base::Result<std::int64_t> parse_int(std::string_view text, int bits) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return base::fail(syntax_error(text));
  }
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // The magnitude of the lowest value, 2^(bits-1), which is allowed with a minus sign but is one
  // too many without.
  const std::uint64_t limit = std::uint64_t{1} << (bits - 1);
  if (ec != std::errc() || end != digits.data() + digits.size() || v > limit || (!negative && v == limit)) {
    return base::fail(range_error(text));
  }
  // Negating in unsigned arithmetic avoids signed overflow when v is 2^63.
  return negative ? static_cast<std::int64_t>(0 - v) : static_cast<std::int64_t>(v);
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "%f" as the error texts print it.
std::string float_f(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // Room for the largest double: 309 digits, a sign, the point and six decimals.
  char buf[400];
  std::snprintf(buf, sizeof buf, "%f", v);
  return buf;
}

base::Result<void> decode_text(PortSet& set, const std::string& text) {
  if (all_digits(text)) {
    auto port = parse_int(text, 32);
    if (!port) return base::fail(base::Error::wrap(port.error(), "invalid port (" + text + ")"));
    return set.checked_set64(*port);
  }
  std::size_t dash = text.find('-');
  // Both sides must be plain digits, so "-5" (nothing before the dash) and "1-2-3" (a second dash
  // on the right) fall through to the general error at the end.
  if (dash != std::string::npos && all_digits(std::string_view(text).substr(0, dash)) &&
      all_digits(std::string_view(text).substr(dash + 1))) {
    std::string_view lo_text = std::string_view(text).substr(0, dash);
    std::string_view hi_text = std::string_view(text).substr(dash + 1);
    auto lo = parse_int(lo_text, 32);
    if (!lo) return base::fail(base::Error::wrap(lo.error(), "invalid number in port range (" + std::string(lo_text) + ")"));
    auto hi = parse_int(hi_text, 32);
    if (!hi) return base::fail(base::Error::wrap(hi.error(), "invalid number in port range (" + std::string(hi_text) + ")"));
    // Order is checked before the port limits, so "70000-80" is reported as reversed rather than
    // as out of range.
    if (*hi < *lo) return base::fail("in port range (" + text + ") min port greater than max port");
    // Both bounds must be checked here because set_range_inclusive clamps: "0-70000" would
    // otherwise quietly become 1..65535.
    if (*lo < MinPort || *lo > MaxPort) return base::fail("min port in port range (" + text + ") out of range");
    if (*hi < MinPort || *hi > MaxPort) return base::fail("max port in port range (" + text + ") out of range");
    set.set_range_inclusive(static_cast<int>(*lo), static_cast<int>(*hi));
    return {};
  }
  return base::fail("invalid port (" + text + ")");
}

base::Result<void> decode_float(PortSet& set, double v) {
  if (std::isnan(v) || std::isinf(v)) return base::fail("invalid number: " + float_f(v));
  if (v != std::trunc(v)) return base::fail("cannot specify fractional number as port: " + float_f(v));
  // Whole numbers beyond the 64-bit range are out of the port range all the same.
  constexpr double kLimit = 9.2e18;
  // Converting a double outside the int64 range is undefined, so such values are pinned to an
  // extreme that checked_set64 then rejects. The limit lies a little below 2^63, about 9.223e18,
  // which keeps the cast valid.
  std::int64_t port = v > kLimit    ? std::numeric_limits<std::int64_t>::max()
                      : v < -kLimit ? std::numeric_limits<std::int64_t>::min()
                                    : static_cast<std::int64_t>(v);
  return set.checked_set64(port);
}

base::Result<void> decode_json_single(PortSet& set, const base::json::Value& v) {
  using Kind = base::json::Value::Kind;
  switch (v.kind()) {
    case Kind::number: {
      const std::string& text = v.as_number().text;
      // The number is read from its source text, so no precision is lost, but 80.0 and 8e1 are
      // refused as syntax errors even though they are whole.
      auto port = parse_int(text, 64);
      if (!port) return base::fail(base::Error::wrap(port.error(), "invalid port (" + text + ")"));
      return set.checked_set64(*port);
    }
    case Kind::string:
      return decode_text(set, v.as_string());
    // Arrays and nulls inside an array land here too, since json_read unpacks one level.
    default:
      return base::fail("expected integer, string, or array, got " + std::string(v.kind_name()));
  }
}

std::string json_element_text(const base::json::Value& v) {
  if (v.is_string()) return v.as_string();
  if (v.is_number()) return v.as_number().text;
  return v.to_string();
}

base::Result<void> decode_toml_single(PortSet& set, const TomlValue& v) {
  if (const auto* i = std::get_if<std::int64_t>(&v.value)) return set.checked_set64(*i);
  if (const auto* d = std::get_if<double>(&v.value)) return decode_float(set, *d);
  if (const auto* s = std::get_if<std::string>(&v.value)) return decode_text(set, *s);
  return base::fail("expected integer, string, or array, got array");
}

std::string toml_element_text(const TomlValue& v) {
  if (const auto* i = std::get_if<std::int64_t>(&v.value)) return std::to_string(*i);
  if (const auto* d = std::get_if<double>(&v.value)) return float_f(*d);
  if (const auto* s = std::get_if<std::string>(&v.value)) return *s;
  return "[...]";
}

// The index counts from 0, and the cause stays wrapped inside the new error.
base::Error bad_element(std::size_t index, const std::string& text, const base::Error& cause) {
  return base::Error::wrap(cause, "bad port value at index " + std::to_string(index) + " (" + text + ")");
}

}  // namespace

base::Error ErrPortOutOfRange() {
  return base::Error::coded("port-out-of-range", "port must be within range [1, 65535]");
}

base::Result<void> PortSet::checked_set(int port) { return checked_set64(port); }

// The check is made on the full 64 bits before narrowing: 4294967318 is 2^32 + 22 and could
// otherwise pass as port 22.
base::Result<void> PortSet::checked_set64(std::int64_t port) {
  if (port < MinPort || port > MaxPort) {
    return base::fail(base::Error::wrap(ErrPortOutOfRange(), "invalid port (" + std::to_string(port) + ")"));
  }
  set_bit(static_cast<int>(port));
  return {};
}

void PortSet::set(int port) {
  if (port >= MinPort && port <= MaxPort) set_bit(port);
}

void PortSet::set_range_inclusive(int min, int max) {
  min = clamp_port(min, MaxPort);
  max = clamp_port(max, MaxPort);
  for (int p = min; p <= max; ++p) set_bit(p);
}

void PortSet::set_range_half_open(int min, int max_excl) {
  min = clamp_port(min, MaxPort);
  max_excl = clamp_port(max_excl, kMaxPortExcl);
  for (int p = min; p < max_excl; ++p) set_bit(p);
}

void PortSet::set_all() { set_range_inclusive(MinPort, MaxPort); }

void PortSet::clear(int port) {
  if (port >= MinPort && port <= MaxPort) clear_bit(port);
}

void PortSet::clear_range_inclusive(int min, int max) {
  // Must come before clamping: 70000 and 69999 would both clamp to 65535 and remove that port.
  if (max < min) return;
  min = clamp_port(min, MaxPort);
  max = clamp_port(max, MaxPort);
  for (int p = min; p <= max; ++p) clear_bit(p);
  trim();
}

void PortSet::clear_range_half_open(int min, int max_excl) {
  // Returning here also keeps the subtraction below from overflowing, since max_excl is then above
  // some int.
  if (max_excl <= min) return;
  clear_range_inclusive(min, max_excl - 1);
}

void PortSet::clear_all() { b_.clear(); }

bool PortSet::get(int port) const {
  if (port < 0) return false;
  std::size_t w = static_cast<std::size_t>(port) / 64;
  return w < b_.size() && (b_[w] >> (port % 64) & 1) != 0;
}

void PortSet::intersect(const PortSet& other) {
  // Words past the shorter set have no counterpart, so their members drop out.
  b_.resize(std::min(b_.size(), other.b_.size()));
  for (std::size_t i = 0; i < b_.size(); ++i) b_[i] &= other.b_[i];
  trim();
}

// No trim is needed: OR never clears a bit, so the top word stays nonzero.
void PortSet::union_with(const PortSet& other) {
  if (b_.size() < other.b_.size()) b_.resize(other.b_.size());
  for (std::size_t i = 0; i < other.b_.size(); ++i) b_[i] |= other.b_[i];
}

void PortSet::difference(const PortSet& other) {
  // Words beyond the other set's end have nothing to remove and stay as they are.
  for (std::size_t i = 0; i < std::min(b_.size(), other.b_.size()); ++i) b_[i] &= ~other.b_[i];
  trim();
}

int PortSet::cardinality() const {
  int n = 0;
  for (auto w : b_) n += std::popcount(w);
  return n;
}

int PortSet::len() const {
  if (b_.empty()) return 0;
  // For {22,443} there are 7 words and the top one has bit 59 highest, so 6 * 64 + (64 - 4) = 444.
  // An untrimmed zero word would give a wrong length.
  return static_cast<int>((b_.size() - 1) * 64) + (64 - std::countl_zero(b_.back()));
}

int PortSet::next(int port) const {
  int from = port < 0 ? 0 : port + 1;
  for (std::size_t w = static_cast<std::size_t>(from) / 64; w < b_.size(); ++w) {
    std::uint64_t word = b_[w];
    // Masks off the bits below the start, in the first word alone. With {22,443}, next(22) starts
    // at 23, finds word 0 empty after masking, and reaches word 6, bit 59: 384 + 59 = 443.
    if (w == static_cast<std::size_t>(from) / 64) word &= ~std::uint64_t{0} << (from % 64);
    if (word != 0) return static_cast<int>(w * 64) + std::countr_zero(word);
  }
  return -1;
}

std::vector<std::uint16_t> PortSet::as_slice_u16() const {
  std::vector<std::uint16_t> out;
  out.reserve(static_cast<std::size_t>(cardinality()));
  for (int p = next(-1); p >= 0; p = next(p)) out.push_back(static_cast<std::uint16_t>(p));
  return out;
}

std::string PortSet::to_string() const {
  std::string out(static_cast<std::size_t>(len()), '0');
  for (int p = next(-1); p >= 0; p = next(p)) out[static_cast<std::size_t>(p)] = '1';
  return out;
}

base::Result<void> PortSet::unmarshal_json(std::string_view text) {
  auto value = base::json::parse(text);
  if (!value) return base::fail(value.error());
  return json_read(*value);
}

base::Result<void> PortSet::json_read(const base::json::Value& value) {
  // A null leaves the set as it was and succeeds; existing members are not cleared.
  if (value.is_null()) return {};
  if (!value.is_array()) return decode_json_single(*this, value);
  const auto& items = value.as_array();
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (auto r = decode_json_single(*this, items[i]); !r) {
      return base::fail(bad_element(i, json_element_text(items[i]), r.error()));
    }
  }
  return {};
}

base::Result<void> PortSet::unmarshal_toml(const TomlValue& value) {
  const auto* items = std::get_if<std::vector<TomlValue>>(&value.value);
  if (items == nullptr) return decode_toml_single(*this, value);
  for (std::size_t i = 0; i < items->size(); ++i) {
    if (auto r = decode_toml_single(*this, (*items)[i]); !r) {
      return base::fail(bad_element(i, toml_element_text((*items)[i]), r.error()));
    }
  }
  return {};
}

std::string PortSet::marshal_toml() const {
  std::string out = "[";
  for (int p = next(-1); p >= 0; p = next(p)) {
    // A size above 1 means a port already follows the bracket, so a comma is due.
    if (out.size() > 1) out += ',';
    out += std::to_string(p);
  }
  out += ']';
  return out;
}

// The caller must have checked or clamped i: a negative value would turn into a huge word index.
// Missing words are added as zeros.
void PortSet::set_bit(int i) {
  std::size_t w = static_cast<std::size_t>(i) / 64;
  if (w >= b_.size()) b_.resize(w + 1);
  b_[w] |= std::uint64_t{1} << (i % 64);
}

void PortSet::clear_bit(int i) {
  std::size_t w = static_cast<std::size_t>(i) / 64;
  // A port past the stored words is not a member, so the vector need not grow.
  if (w >= b_.size()) return;
  b_[w] &= ~(std::uint64_t{1} << (i % 64));
  trim();
}

void PortSet::trim() {
  while (!b_.empty() && b_.back() == 0) b_.pop_back();
}

}  // namespace tunnels
