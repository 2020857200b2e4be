// AES-GCM with a 12-byte nonce and a 16-byte tag. The key's length (16, 24 or 32 bytes)
// selects AES-128, -192 or -256. Stateless and thread-safe; the caller owns nonce uniqueness.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "base/error.h"
#include "crypto/bytes.h"

struct evp_cipher_ctx_st;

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

// What encrypt_aes_gcm_into() and decrypt_aes_gcm_into() do, for many messages under one key,
// each with its own nonce: the key is set up once and kept, instead of for every message,
// which costs more than sealing a small message. For one thread at a time; a copy starts
// without what the original kept.
class GcmContext {
 public:
  GcmContext();
  GcmContext(const GcmContext&);
  GcmContext& operator=(const GcmContext&);
  GcmContext(GcmContext&&) noexcept;
  GcmContext& operator=(GcmContext&&) noexcept;
  ~GcmContext();

  base::Result<void> encrypt_into(ByteView key, ByteView nonce, ByteView message, std::span<std::uint8_t> ciphertext,
                                  std::span<std::uint8_t> tag);
  base::Result<void> decrypt_into(ByteView key, ByteView nonce, ByteView ciphertext, ByteView tag,
                                  std::span<std::uint8_t> out);

 private:
  struct Free {
    void operator()(evp_cipher_ctx_st* ctx) const;
  };
  // The context set up for `key` in the given direction (`nonce` is checked only).
  base::Result<evp_cipher_ctx_st*> ready(ByteView key, ByteView nonce, bool encrypt);
  void forget();  // after a failure: the next message starts afresh
  std::unique_ptr<evp_cipher_ctx_st, Free> ctx_;
  bool encrypting_ = false;
  Bytes key_;  // the key ctx_ was set up with
  // Sealing: the nonce the library has set up for the next message. Opening: the nonce whose
  // first 4 bytes it holds.
  std::array<std::uint8_t, kGcmNonceSize> next_{};
  bool nonce_set_ = false;
};

}  // namespace crypto
