// PKCS#7 padding to a block size (16 for AES everywhere in this program).
#pragma once

#include <cstddef>

#include "base/error.h"
#include "crypto/bytes.h"

namespace crypto {

inline constexpr std::size_t kAesBlockSize = 16;

// block_size * (length / block_size + 1): padding always adds 1 to block_size bytes.
std::size_t pkcs7_padded_len(std::size_t length, std::size_t block_size = kAesBlockSize);

// `chunk` followed by p bytes of value p, p = block_size - length % block_size.
// block_size must be 1..255.
Bytes pkcs7_pad(ByteView chunk, std::size_t block_size = kAesBlockSize);

// `chunk` without its padding. The padding is checked in full: the data must be a non-empty
// multiple of block_size, the last byte p must lie in 1..block_size and the last p bytes must
// all hold p. Anything else fails with "invalid padding", so a wrong key or damaged data is
// reported instead of being passed on as plaintext.
base::Result<Bytes> pkcs7_unpad(ByteView chunk, std::size_t block_size = kAesBlockSize);
// The same check, giving the length of the data without its padding.
base::Result<std::size_t> pkcs7_unpadded_len(ByteView chunk, std::size_t block_size = kAesBlockSize);

}  // namespace crypto
