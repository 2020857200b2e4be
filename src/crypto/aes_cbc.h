// AES in CBC mode with PKCS#7 padding, and the chunk form used for encrypted transfers:
//
//   offset 0, 16 bytes: IV, drawn from the secure random source for every call
//   offset 16:          AES-CBC under that IV of the PKCS#7-padded plaintext
//
// A key of 16, 24 or 32 bytes selects AES-128, -192 or -256; any other length fails with
// "invalid AES key" wrapping the reason. IVs are 16 bytes. All functions are stateless and
// may run on any number of threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/error.h"
#include "crypto/bytes.h"

namespace crypto {

inline constexpr std::size_t kAesIvSize = 16;

// Encrypts the PKCS#7-padded `data` as one CBC chain into `destination`, which must hold at
// least pkcs7_padded_len(data.size()) bytes; only that many are written. `destination` may not
// overlap `data` except when both start at the same address.
base::Result<void> encrypt_aes_cbc(std::span<std::uint8_t> destination, ByteView data,
                                   ByteView key, ByteView iv);

// The ciphertext alone (the padded length of `data`); the IV is not written.
base::Result<Bytes> encrypt_aes_cbc_with_iv(ByteView data, ByteView key, ByteView iv);

// IV followed by the ciphertext: 16 + pkcs7_padded_len(data.size()) bytes. A failure of the
// random source fails with "failed to generate IV" wrapping the reason.
base::Result<Bytes> encrypt_aes_cbc_with_rand_iv(ByteView data, ByteView key);

// Undoes encrypt_aes_cbc_with_rand_iv: the first 16 bytes are the IV. Input shorter than the
// IV, a ciphertext that is not a whole number of blocks, or padding that does not check out
// (see pkcs7_unpad) fails.
base::Result<Bytes> decrypt_aes_cbc(ByteView iv_and_ciphertext, ByteView key);

// decrypt_aes_cbc into a buffer the caller keeps, for transfers that reuse one buffer per
// chunk: a fresh result buffer has to be zero-filled first, which at AES-CBC decryption
// speed costs a noticeable share. `destination` needs iv_and_ciphertext.size() - 16 bytes;
// gives the plaintext length. On failure the destination's content is unspecified.
base::Result<std::size_t> decrypt_aes_cbc_into(std::span<std::uint8_t> destination,
                                               ByteView iv_and_ciphertext, ByteView key);

// Undoes encrypt_aes_cbc_with_iv.
base::Result<Bytes> decrypt_aes_cbc_with_iv(ByteView ciphertext, ByteView key, ByteView iv);

}  // namespace crypto
