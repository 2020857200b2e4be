#include "base/base64.h"

#include <array>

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

std::unexpected<Error> illegal(std::size_t at) {
  return fail("illegal base64 data at input byte " + std::to_string(at));
}

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> data, Base64 encoding) {
  const std::string_view alphabet = is_url(encoding) ? kUrl : kStandard;
  std::string out((data.size() + 2) / 3 * 4, '=');
  char* o = out.data();
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const std::uint32_t v = std::uint32_t{data[i]} << 16 | std::uint32_t{data[i + 1]} << 8 | data[i + 2];
    *o++ = alphabet[v >> 18 & 63];
    *o++ = alphabet[v >> 12 & 63];
    *o++ = alphabet[v >> 6 & 63];
    *o++ = alphabet[v & 63];
  }
  const std::size_t rest = data.size() - i;
  if (rest > 0) {
    std::uint32_t v = std::uint32_t{data[i]} << 16;
    if (rest == 2) v |= std::uint32_t{data[i + 1]} << 8;
    *o++ = alphabet[v >> 18 & 63];
    *o++ = alphabet[v >> 12 & 63];
    if (rest == 2) *o++ = alphabet[v >> 6 & 63];
    // The rest of the last group is already "=".
    if (!is_padded(encoding)) out.resize(static_cast<std::size_t>(o - out.data()));
  }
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
