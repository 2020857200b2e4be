// AES-GCM with a 12-byte nonce and a 16-byte tag. The key's length (16, 24 or 32 bytes)
// selects AES-128, -192 or -256. Stateless and thread-safe; the caller owns nonce uniqueness.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/error.h"
#include "crypto/bytes.h"

namespace crypto {

inline constexpr std::size_t kGcmNonceSize = 12;
inline constexpr std::size_t kGcmTagSize = 16;

struct GcmSealed {
  Bytes ciphertext;  // as long as the message
  Bytes tag;         // kGcmTagSize bytes
};

// Seals `message`, authenticating `aad` along with it.
base::Result<GcmSealed> encrypt_aes_gcm(ByteView key, ByteView nonce, ByteView message,
                                        ByteView aad = {});

// Opens ciphertext ‖ tag as one sealed message: only the concatenation matters, so the whole
// sealed output with an empty tag opens as well. Fails when the message does not authenticate.
base::Result<Bytes> decrypt_aes_gcm(ByteView key, ByteView nonce, ByteView ciphertext,
                                    ByteView tag, ByteView aad = {});

// As encrypt_aes_gcm, into the caller's buffers: `ciphertext` is as long as `message` and may be
// the same bytes; `tag` is kGcmTagSize bytes.
base::Result<void> encrypt_aes_gcm_into(ByteView key, ByteView nonce, ByteView message,
                                        std::span<std::uint8_t> ciphertext, std::span<std::uint8_t> tag);

// Opens `ciphertext` with its kGcmTagSize-byte `tag` into `out`, which is as long as
// `ciphertext` and may be the same bytes. On failure `out` holds nothing to use.
base::Result<void> decrypt_aes_gcm_into(ByteView key, ByteView nonce, ByteView ciphertext, ByteView tag,
                                        std::span<std::uint8_t> out);

}  // namespace crypto
