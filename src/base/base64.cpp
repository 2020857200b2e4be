#include "base/base64.h"

#include <array>
#include <bit>
#include <cstring>

namespace base {

namespace {

constexpr std::string_view kStandard = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

bool is_url(Base64 e) { return e == Base64::url || e == Base64::raw_url; }
bool is_padded(Base64 e) { return e == Base64::standard || e == Base64::url; }

using Table = std::array<signed char, 256>;

constexpr Table make_table(std::string_view alphabet) {
  Table t{};
  for (auto& c : t) c = -1;
  for (std::size_t i = 0; i < alphabet.size(); ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<signed char>(i);
  return t;
}

constexpr Table kStandardTable = make_table(kStandard);
constexpr Table kUrlTable = make_table(kUrl);

// The two characters of every 12-bit value, so that three bytes take two look-ups.
using PairTable = std::array<char, 2 * 4096>;

constexpr PairTable make_pairs(std::string_view alphabet) {
  PairTable t{};
  for (std::size_t v = 0; v < 4096; ++v) {
    t[2 * v] = alphabet[v >> 6];
    t[2 * v + 1] = alphabet[v & 63];
  }
  return t;
}

constexpr PairTable kStandardPairs = make_pairs(kStandard);
constexpr PairTable kUrlPairs = make_pairs(kUrl);

std::unexpected<Error> illegal(std::size_t at) {
  return fail("illegal base64 data at input byte " + std::to_string(at));
}

}  // namespace

std::size_t base64_encoded_length(std::size_t size, Base64 encoding) {
  if (is_padded(encoding)) return (size + 2) / 3 * 4;
  return size / 3 * 4 + (size % 3 == 0 ? 0 : size % 3 + 1);
}

void base64_encode_append(std::string& out, std::span<const std::uint8_t> data, Base64 encoding) {
  const std::size_t start = out.size();
  const std::size_t len = base64_encoded_length(data.size(), encoding);
  const char* pairs = is_url(encoding) ? kUrlPairs.data() : kStandardPairs.data();
  const std::string_view alphabet = is_url(encoding) ? kUrl : kStandard;
  // Every character is written below, so the new room is not filled first.
  // The size is given back from our own count: GCC 12's library may hand the callback more room
  // than was asked for.
  out.resize_and_overwrite(start + len, [&](char* buf, std::size_t) {
    char* o = buf + start;
    const std::uint8_t* in = data.data();
    const std::size_t groups = data.size() / 3;
    std::size_t g = 0;
    // Two groups from one eight-byte load, while eight bytes remain to be read.
    for (; g + 3 <= groups; g += 2) {
      std::uint64_t x;
      std::memcpy(&x, in + 3 * g, sizeof x);
      if constexpr (std::endian::native == std::endian::little) x = std::byteswap(x);
      std::memcpy(o, pairs + 2 * (x >> 52), 2);
      std::memcpy(o + 2, pairs + 2 * (x >> 40 & 0xfff), 2);
      std::memcpy(o + 4, pairs + 2 * (x >> 28 & 0xfff), 2);
      std::memcpy(o + 6, pairs + 2 * (x >> 16 & 0xfff), 2);
      o += 8;
    }
    for (; g < groups; ++g) {
      const std::uint8_t* p = in + 3 * g;
      const std::uint32_t v = std::uint32_t{p[0]} << 16 | std::uint32_t{p[1]} << 8 | p[2];
      std::memcpy(o, pairs + 2 * (v >> 12), 2);
      std::memcpy(o + 2, pairs + 2 * (v & 0xfff), 2);
      o += 4;
    }
    const std::size_t rest = data.size() - 3 * groups;
    if (rest > 0) {
      const std::uint8_t* p = in + 3 * groups;
      std::uint32_t v = std::uint32_t{p[0]} << 16;
      if (rest == 2) v |= std::uint32_t{p[1]} << 8;
      *o++ = alphabet[v >> 18 & 63];
      *o++ = alphabet[v >> 12 & 63];
      if (rest == 2) *o++ = alphabet[v >> 6 & 63];
      if (is_padded(encoding)) {
        *o++ = '=';
        if (rest == 1) *o++ = '=';
      }
    }
    return start + len;
  });
}

std::string base64_encode(std::span<const std::uint8_t> data, Base64 encoding) {
  std::string out;
  base64_encode_append(out, data, encoding);
  return out;
}

std::string base64_encode(std::string_view data, Base64 encoding) {
  return base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()), encoding);
}

Result<Bytes> base64_decode(std::string_view text, Base64 encoding) {
  const Table& table = is_url(encoding) ? kUrlTable : kStandardTable;
  std::size_t len = 0;  // length without padding
  while (len < text.size() && table[static_cast<unsigned char>(text[len])] >= 0) ++len;
  if (len < text.size() && (!is_padded(encoding) || text[len] != '=')) return illegal(len);
  if (len % 4 == 1) return illegal(len);  // one character holds only six bits
  if (is_padded(encoding)) {
    for (std::size_t k = len; k < text.size(); ++k) {
      if (text[k] != '=') return illegal(k);
    }
    const std::size_t pad = text.size() - len;
    const std::size_t want = (4 - len % 4) % 4;
    if (pad < want) return illegal(len - len % 4);  // the start of the unfinished group
    if (pad > want) return illegal(len + want);
  }
  Bytes out;
  out.reserve(len * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < len; ++i) {
    const signed char v = table[static_cast<unsigned char>(text[i])];
    if (v < 0) return illegal(i);
    acc = acc << 6 | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  // The unused low bits of the last character must be zero, or two texts would decode alike.
  if (acc != 0) return illegal(len - 1);
  return out;
}

}  // namespace base
