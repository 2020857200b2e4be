#include "crypto/pkcs7.h"

namespace crypto {

std::size_t pkcs7_padded_len(std::size_t length, std::size_t block_size) {
  return block_size * (length / block_size + 1);
}

Bytes pkcs7_pad(ByteView chunk, std::size_t block_size) {
  const std::size_t p = block_size - chunk.size() % block_size;
  Bytes out;
  out.reserve(chunk.size() + p);
  out.assign(chunk.begin(), chunk.end());
  out.insert(out.end(), p, static_cast<std::uint8_t>(p));
  return out;
}

base::Result<std::size_t> pkcs7_unpadded_len(ByteView chunk, std::size_t block_size) {
  // Every pad byte is checked, not only the last: output of a wrong key or of damaged data
  // would otherwise nearly always pass and come back as plaintext with a few bytes cut off.
  // Random blocks still pass about once in 256 (a last byte of 1); only an authenticated
  // format can rule that out.
  if (chunk.empty() || block_size == 0 || chunk.size() % block_size != 0) {
    return base::fail("invalid padding");
  }
  const std::size_t p = chunk.back();
  if (p == 0 || p > block_size) return base::fail("invalid padding");
  std::uint8_t diff = 0;
  for (std::size_t i = chunk.size() - p; i < chunk.size(); ++i) {
    diff |= static_cast<std::uint8_t>(chunk[i] ^ p);
  }
  if (diff != 0) return base::fail("invalid padding");
  return chunk.size() - p;
}

base::Result<Bytes> pkcs7_unpad(ByteView chunk, std::size_t block_size) {
  auto len = pkcs7_unpadded_len(chunk, block_size);
  if (!len) return base::fail(len.error());
  return Bytes(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(*len));
}

}  // namespace crypto
