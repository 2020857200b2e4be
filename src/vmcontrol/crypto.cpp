/*
 * Draws bytes from the crypto layer's random source and formats sixteen of them as UUID text; a
 * failed draw goes back to the caller.
 */
#include "vmcontrol/crypto.h"

#include "crypto/random.h"

namespace vmcontrol {

base::Result<base::Bytes> random_bytes(std::size_t n) {
  auto b = crypto::random_bytes(n);
  if (!b) return std::unexpected(b.error());
  return base::Bytes(b->begin(), b->end());
}

base::Result<std::string> random_uuid() {
  auto b = random_bytes(16);
  if (!b) return std::unexpected(b.error());
  base::Bytes& u = *b;
  // Byte 6 keeps its low nibble and gets version 4, so 0xab becomes 0x4b; byte 8 gets the variant
  // bits 10, so 0xff becomes 0xbf.
  u[6] = static_cast<std::uint8_t>((u[6] & 0x0f) | 0x40);
  u[8] = static_cast<std::uint8_t>((u[8] & 0x3f) | 0x80);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < u.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kDigits[u[i] >> 4];
    out += kDigits[u[i] & 15];
  }
  return out;
}

}  // namespace vmcontrol
