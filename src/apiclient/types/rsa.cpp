/*
 * Converts RSA public keys between crypto-library keys, DER, signed hexadecimal JSON and an
 * SSH-style fingerprint. A modulus is held as big-endian magnitude bytes with its sign apart, and
 * the exponent as a signed 64-bit number. DER input is parsed, checked to be RSA and handed to the
 * wrapping function, which takes the numbers out. JSON input is checked as text before it becomes
 * numbers, and it may yield a zero or negative value, so the way back to a library key tests for
 * positive numbers itself.
 */
#include "apiclient/types/rsa.h"

#include <limits>

#include "base/base64.h"
#include "base/hex.h"
#include "base/json/reader.h"
#include "crypto/hash.h"
#include "crypto/rsa.h"

namespace apiclient {

namespace {

constexpr std::string_view kUnmarshalPrefix = "varnic/types: failed to unmarshal RSAPublicKey from JSON: ";

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Splits an optional sign from hexadecimal digits; false when nothing valid remains.
bool split_signed_hex(std::string_view text, bool& negative, std::string_view& hex_digits) {
  negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  // A sign alone leaves no digits and fails here. A second sign or a 0x prefix fails in the loop,
  // as neither '-' nor 'x' is a digit.
  if (text.empty()) return false;
  for (char c : text) {
    if (hex_digit(c) < 0) return false;
  }
  // A view into the caller's text, which must outlive it; left untouched on failure.
  hex_digits = text;
  return true;
}

// Big-endian magnitude of hexadecimal digits, without leading zero bytes.
base::Bytes hex_to_magnitude(std::string_view hex_digits) {
  while (hex_digits.size() > 1 && hex_digits[0] == '0') hex_digits.remove_prefix(1);
  // Rounds up for an odd count: 10001 has five digits and needs three bytes, 01 00 01, with the
  // first digit filling a byte alone.
  base::Bytes out((hex_digits.size() + 1) / 2);
  std::size_t i = 0;
  std::size_t pos = 0;
  if (hex_digits.size() % 2 == 1) {
    out[i++] = static_cast<std::uint8_t>(hex_digit(hex_digits[0]));
    pos = 1;
  }
  for (; pos < hex_digits.size(); pos += 2) {
    out[i++] = static_cast<std::uint8_t>(hex_digit(hex_digits[pos]) << 4 | hex_digit(hex_digits[pos + 1]));
  }
  // With leading zero digits gone, a zero byte can lead just for the input 0, which thus becomes
  // the empty magnitude.
  std::size_t lead = 0;
  while (lead < out.size() && out[lead] == 0) ++lead;
  out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(lead));
  return out;
}

// Drops leading zero digits but keeps the last one: 01 00 01 gives 10001. Empty bytes stand for
// zero and give 0.
std::string magnitude_to_hex(crypto::ByteView bytes) {
  std::string out = base::to_hex(bytes);
  std::size_t lead = 0;
  while (lead + 1 < out.size() && out[lead] == '0') ++lead;
  out.erase(0, lead);
  return out.empty() ? "0" : out;
}

std::string int_to_hex(std::int64_t v) {
  // Negating as unsigned avoids signed overflow for the lowest 64-bit value, whose magnitude, 2 to
  // the power 63, doesn't fit in int64.
  std::uint64_t mag = v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
  base::Bytes bytes(8);
  for (int i = 7; i >= 0; --i) {
    bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(mag & 0xff);
    mag >>= 8;
  }
  return std::string(v < 0 ? "-" : "").append(magnitude_to_hex(bytes));
}

void put_u32(base::Bytes& out, std::size_t n) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(n >> shift));
}

}  // namespace

base::Result<crypto::PublicKey> RSAPublicKey::unwrap() const {
  if (n.empty() || n_negative) return base::fail("RSAPublicKey: the modulus must be positive");
  if (e < 1) return base::fail("RSAPublicKey: the exponent must be positive");
  base::Bytes exponent;
  // Peels off low bytes and puts them in front, so 65537 becomes 01 00 01. The check above ensures
  // at least one byte.
  for (std::uint64_t v = static_cast<std::uint64_t>(e); v != 0; v >>= 8) {
    exponent.insert(exponent.begin(), static_cast<std::uint8_t>(v & 0xff));
  }
  return crypto::rsa_public_from_numbers(n, exponent);
}

base::Result<base::Bytes> RSAPublicKey::fingerprint() const {
  // n is a public member, so leading zeros may be there despite its rule; skipping them keeps them
  // out of the hash.
  std::size_t lead = 0;
  while (lead < n.size() && n[lead] == 0) ++lead;
  if (lead == n.size()) return base::fail("RSAPublicKey: no fingerprint for a zero modulus");

  // e: 8 bytes of two's complement, shortened the way an SSH mpint is.
  base::Bytes e_bytes(8);
  std::uint64_t u = static_cast<std::uint64_t>(e);
  for (int i = 7; i >= 0; --i) {
    e_bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(u & 0xff);
    u >>= 8;
  }
  std::size_t start = 0;
  while (e_bytes.size() - start > 1 && e_bytes[start] == 0x00) {
    // A positive exponent keeps one 00 before a byte with its top bit set, or it would read as
    // negative: 128 stays 00 80, while 65537 shrinks to 01 00 01.
    if (e > 0 && (e_bytes[start + 1] & 0x80) != 0) break;
    ++start;
  }
  e_bytes.erase(e_bytes.begin(), e_bytes.begin() + static_cast<std::ptrdiff_t>(start));

  crypto::ByteView mag(n.data() + lead, n.size() - lead);
  bool pad = (mag[0] & 0x80) != 0;

  static constexpr std::string_view kType = "vn-rsa";
  base::Bytes blob;
  blob.reserve(3 * 4 + kType.size() + e_bytes.size() + 1 + mag.size());
  put_u32(blob, kType.size());
  blob.insert(blob.end(), kType.begin(), kType.end());
  put_u32(blob, e_bytes.size());
  blob.insert(blob.end(), e_bytes.begin(), e_bytes.end());
  // The length counts the padding byte: 256 bytes starting with c5 are announced as 257.
  put_u32(blob, mag.size() + (pad ? 1 : 0));
  if (pad) blob.push_back(0);
  blob.insert(blob.end(), mag.begin(), mag.end());
  return crypto::sha256(blob);
}

base::Result<std::string> RSAPublicKey::fingerprint_str() const {
  auto fp = fingerprint();
  if (!fp) return std::unexpected(fp.error());
  return base::base64_encode(*fp, base::Base64::standard);
}

void RSAPublicKey::json_write(base::json::Writer& w) const {
  w.begin_object();
  w.key("modulus");
  w.string(std::string(n_negative && !n.empty() ? "-" : "").append(magnitude_to_hex(n)));
  w.key("publicExponent");
  w.string(int_to_hex(e));
  w.end_object();
}

base::Result<void> RSAPublicKey::json_read(const base::json::Value& v) {
  rsaPublicKeyWire wire;
  if (auto r = base::json::decode_value(v, wire); !r) return r;

  bool e_negative = false;
  std::string_view e_digits;
  std::int64_t e_value = 0;
  bool e_ok = split_signed_hex(wire.public_exponent, e_negative, e_digits);
  if (e_ok) {
    // Signed 32-bit range: up to 7fffffff, or 80000000 with a minus sign.
    std::string_view d = e_digits;
    while (d.size() > 1 && d[0] == '0') d.remove_prefix(1);
    std::uint64_t mag = 0;
    // More than eight significant digits can't fit in 32 bits, and stopping here keeps the sum
    // below from overflowing.
    if (d.size() > 8) {
      e_ok = false;
    } else {
      for (char c : d) mag = mag * 16 + static_cast<std::uint64_t>(hex_digit(c));
      std::uint64_t limit = e_negative ? 0x80000000ULL : 0x7fffffffULL;
      if (mag > limit) e_ok = false;
      e_value = e_negative ? -static_cast<std::int64_t>(mag) : static_cast<std::int64_t>(mag);
    }
  }
  if (!e_ok) return base::fail(std::string(kUnmarshalPrefix) + "invalid exponent: " + wire.public_exponent);

  bool n_neg = false;
  std::string_view n_digits;
  if (!split_signed_hex(wire.modulus, n_neg, n_digits)) {
    return base::fail(std::string(kUnmarshalPrefix) + "invalid modulus: " + wire.modulus);
  }
  n = hex_to_magnitude(n_digits);
  // The text -0 becomes plain zero, so it compares equal to 0 and is written without a sign.
  n_negative = n_neg && !n.empty();
  e = e_value;
  return {};
}

base::Result<RSAPublicKey> rsa_public_from_der(crypto::ByteView der_bytes) {
  auto key = crypto::public_key_from_der(der_bytes);
  if (!key) return base::fail(base::Error::wrap(key.error(), "failed to parse public key DER bytes"));
  if (key->kind() != crypto::KeyKind::rsa) return base::fail("non-RSA public key decoded from DER");
  return wrap_rsa_public_key(*key);
}

base::Result<RSAPublicKey> wrap_rsa_public_key(const crypto::PublicKey& key) {
  auto numbers = crypto::rsa_public_numbers(key);
  if (!numbers) return std::unexpected(numbers.error());
  // Keeps the shift loop below within int64: eight bytes pass if the first is at most 7f.
  if (numbers->exponent.size() > 8 || (numbers->exponent.size() == 8 && (numbers->exponent[0] & 0x80) != 0)) {
    return base::fail("RSA public exponent too large");
  }
  RSAPublicKey out;
  out.n = std::move(numbers->modulus);
  // Folds in big-endian order: 01 00 01 gives 1, then 256, then 65537.
  for (std::uint8_t b : numbers->exponent) out.e = out.e << 8 | b;
  return out;
}

}  // namespace apiclient
