#include "crypto/aes_gcm.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <string>

#include "crypto/openssl_util.h"

namespace crypto {
namespace {

const EVP_CIPHER* gcm_cipher(std::size_t key_size) {
  static const EVP_CIPHER* const aes128 = EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr);
  static const EVP_CIPHER* const aes192 = EVP_CIPHER_fetch(nullptr, "AES-192-GCM", nullptr);
  static const EVP_CIPHER* const aes256 = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  switch (key_size) {
    case 16: return aes128;
    case 24: return aes192;
    case 32: return aes256;
    default: return nullptr;
  }
}

base::Result<const EVP_CIPHER*> check_params(ByteView key, ByteView nonce) {
  const EVP_CIPHER* cipher = gcm_cipher(key.size());
  if (cipher == nullptr) {
    base::Error cause(key.size() == 16 || key.size() == 24 || key.size() == 32
                          ? detail::openssl_error("AES-GCM unavailable")
                          : base::Error("invalid key size " + std::to_string(key.size())));
    return base::fail(base::Error::wrap(cause, "invalid AES key"));
  }
  if (nonce.size() != kGcmNonceSize) {
    return base::fail("invalid GCM nonce length " + std::to_string(nonce.size()) +
                      ": must be 12 bytes");
  }
  return cipher;
}

// Whether two keys are the same, in a time that does not depend on where they differ; in 8-byte
// words, as every AES key is a multiple of 8 bytes long (CRYPTO_memcmp goes byte by byte, which
// a small frame notices).
bool same_key(ByteView a, ByteView b) {
  if (a.size() != b.size()) return false;
  std::uint64_t diff = 0;
  std::size_t i = 0;
  for (; i + 8 <= a.size(); i += 8) {
    std::uint64_t x = 0, y = 0;
    std::memcpy(&x, a.data() + i, 8);
    std::memcpy(&y, b.data() + i, 8);
    diff |= x ^ y;
  }
  for (; i < a.size(); ++i) diff |= static_cast<std::uint64_t>(a[i] ^ b[i]);
  return diff == 0;
}

bool fits_int(std::size_t n) { return n <= static_cast<std::size_t>(INT_MAX); }

// The tag is read and given as a parameter the library is handed ready: its control calls
// build the same parameter anew, at a cost a small frame notices.
bool get_tag(EVP_CIPHER_CTX* ctx, std::uint8_t* tag) {
  OSSL_PARAM params[2] = {OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, tag, kGcmTagSize),
                          OSSL_PARAM_construct_end()};
  return EVP_CIPHER_CTX_get_params(ctx, params) == 1;
}

bool set_tag(EVP_CIPHER_CTX* ctx, const std::uint8_t* tag) {
  OSSL_PARAM params[2] = {OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, const_cast<std::uint8_t*>(tag),
                                                            kGcmTagSize),
                          OSSL_PARAM_construct_end()};
  return EVP_CIPHER_CTX_set_params(ctx, params) == 1;
}

// Seals with a context already set up with the key and nonce.
base::Result<void> seal_with(EVP_CIPHER_CTX* ctx, ByteView message, ByteView aad, std::span<std::uint8_t> ciphertext,
                             std::span<std::uint8_t> tag) {
  int len = 0;
  if ((!aad.empty() && EVP_EncryptUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1) ||
      (!message.empty() &&
       EVP_EncryptUpdate(ctx, ciphertext.data(), &len, message.data(), static_cast<int>(message.size())) != 1) ||
      EVP_EncryptFinal_ex(ctx, ciphertext.data() + message.size(), &len) != 1 || !get_tag(ctx, tag.data())) {
    return base::fail(detail::openssl_error("AES-GCM encryption failed"));
  }
  return {};
}

// Opens with a context already set up with the key and nonce.
base::Result<void> open_with(EVP_CIPHER_CTX* ctx, ByteView body, ByteView tag, ByteView aad,
                             std::span<std::uint8_t> out) {
  int len = 0;
  if ((!aad.empty() && EVP_DecryptUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1) ||
      (!body.empty() && EVP_DecryptUpdate(ctx, out.data(), &len, body.data(), static_cast<int>(body.size())) != 1) ||
      !set_tag(ctx, tag.data())) {
    return base::fail(detail::openssl_error("AES-GCM decryption failed"));
  }
  if (EVP_DecryptFinal_ex(ctx, out.data() + out.size(), &len) != 1) {
    detail::clear_openssl_errors();
    return base::fail("message authentication failed");
  }
  return {};
}

base::Result<void> check_sizes(ByteView message, ByteView aad, std::size_t out_size, std::size_t tag_size,
                               const char* mismatch) {
  if (!fits_int(message.size()) || !fits_int(aad.size())) return base::fail("message too long");
  if (out_size != message.size() || tag_size != kGcmTagSize) return base::fail(mismatch);
  return {};
}

constexpr const char* kSealMismatch = "AES-GCM encryption failed: output of the wrong size";
constexpr const char* kOpenMismatch = "message authentication failed";

base::Result<void> encrypt_into(ByteView key, ByteView nonce, ByteView message, ByteView aad,
                                std::span<std::uint8_t> ciphertext, std::span<std::uint8_t> tag) {
  auto cipher = check_params(key, nonce);
  if (!cipher) return base::fail(cipher.error());
  if (auto ok = check_sizes(message, aad, ciphertext.size(), tag.size(), kSealMismatch); !ok) return ok;
  detail::CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_EncryptInit_ex2(ctx.get(), *cipher, key.data(), nonce.data(), nullptr) != 1) {
    return base::fail(detail::openssl_error("AES-GCM encryption failed"));
  }
  return seal_with(ctx.get(), message, aad, ciphertext, tag);
}

base::Result<void> decrypt_into(ByteView key, ByteView nonce, ByteView body, ByteView tag, ByteView aad,
                                std::span<std::uint8_t> out) {
  auto cipher = check_params(key, nonce);
  if (!cipher) return base::fail(cipher.error());
  if (auto ok = check_sizes(body, aad, out.size(), tag.size(), kOpenMismatch); !ok) return ok;
  detail::CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_DecryptInit_ex2(ctx.get(), *cipher, key.data(), nonce.data(), nullptr) != 1) {
    return base::fail(detail::openssl_error("AES-GCM decryption failed"));
  }
  return open_with(ctx.get(), body, tag, aad, out);
}

}  // namespace

base::Result<void> encrypt_aes_gcm_into(ByteView key, ByteView nonce, ByteView message,
                                        std::span<std::uint8_t> ciphertext, std::span<std::uint8_t> tag) {
  return encrypt_into(key, nonce, message, ByteView{}, ciphertext, tag);
}

base::Result<GcmSealed> encrypt_aes_gcm(ByteView key, ByteView nonce, ByteView message,
                                        ByteView aad) {
  GcmSealed out{Bytes(message.size()), Bytes(kGcmTagSize)};
  if (auto r = encrypt_into(key, nonce, message, aad, out.ciphertext, out.tag); !r) return base::fail(r.error());
  return out;
}

base::Result<Bytes> decrypt_aes_gcm(ByteView key, ByteView nonce, ByteView ciphertext,
                                    ByteView tag, ByteView aad) {
  auto cipher = check_params(key, nonce);
  if (!cipher) return base::fail(cipher.error());
  // Only ciphertext ‖ tag counts: split the concatenation anew when the tag is not exactly
  // the last 16 bytes handed over separately.
  Bytes joined;
  ByteView body = ciphertext;
  ByteView tag_view = tag;
  if (tag.size() != kGcmTagSize) {
    joined.reserve(ciphertext.size() + tag.size());
    joined.assign(ciphertext.begin(), ciphertext.end());
    joined.insert(joined.end(), tag.begin(), tag.end());
    if (joined.size() < kGcmTagSize) return base::fail("message authentication failed");
    body = ByteView(joined).first(joined.size() - kGcmTagSize);
    tag_view = ByteView(joined).last(kGcmTagSize);
  }
  Bytes out(body.size());
  if (auto r = decrypt_into(key, nonce, body, tag_view, aad, out); !r) return base::fail(r.error());
  return out;
}

base::Result<void> decrypt_aes_gcm_into(ByteView key, ByteView nonce, ByteView ciphertext, ByteView tag,
                                        std::span<std::uint8_t> out) {
  return decrypt_into(key, nonce, ciphertext, tag, ByteView{}, out);
}

void GcmContext::Free::operator()(evp_cipher_ctx_st* ctx) const { EVP_CIPHER_CTX_free(ctx); }

GcmContext::GcmContext() = default;
GcmContext::GcmContext(const GcmContext&) {}
GcmContext& GcmContext::operator=(const GcmContext& other) {
  if (this != &other) {
    ctx_.reset();
    key_.clear();
  }
  return *this;
}
GcmContext::GcmContext(GcmContext&&) noexcept = default;
GcmContext& GcmContext::operator=(GcmContext&&) noexcept = default;
GcmContext::~GcmContext() = default;

base::Result<evp_cipher_ctx_st*> GcmContext::ready(ByteView key, ByteView nonce, bool encrypt) {
  auto cipher = check_params(key, nonce);
  if (!cipher) return base::fail(cipher.error());
  const bool same = ctx_ && encrypting_ == encrypt && same_key(key_, key);
  if (!same) {
    key_.clear();
    if (!ctx_) ctx_.reset(EVP_CIPHER_CTX_new());
    if (!ctx_) return base::fail(detail::openssl_error("AES-GCM setup failed"));
  }
  // With the key already set, only the nonce is given anew.
  const EVP_CIPHER* with = same ? nullptr : *cipher;
  const unsigned char* key_bytes = same ? nullptr : key.data();
  const int ok = encrypt ? EVP_EncryptInit_ex2(ctx_.get(), with, key_bytes, nonce.data(), nullptr)
                         : EVP_DecryptInit_ex2(ctx_.get(), with, key_bytes, nonce.data(), nullptr);
  if (ok != 1) {
    ctx_.reset();
    key_.clear();
    return base::fail(detail::openssl_error(encrypt ? "AES-GCM encryption failed" : "AES-GCM decryption failed"));
  }
  if (!same) {
    key_.assign(key.begin(), key.end());
    encrypting_ = encrypt;
  }
  return ctx_.get();
}

base::Result<void> GcmContext::encrypt_into(ByteView key, ByteView nonce, ByteView message,
                                            std::span<std::uint8_t> ciphertext, std::span<std::uint8_t> tag) {
  if (auto ok = check_sizes(message, ByteView{}, ciphertext.size(), tag.size(), kSealMismatch); !ok) return ok;
  auto ctx = ready(key, nonce, true);
  if (!ctx) return base::fail(ctx.error());
  auto sealed = seal_with(*ctx, message, ByteView{}, ciphertext, tag);
  if (!sealed) ctx_.reset();
  return sealed;
}

base::Result<void> GcmContext::decrypt_into(ByteView key, ByteView nonce, ByteView ciphertext, ByteView tag,
                                            std::span<std::uint8_t> out) {
  if (auto ok = check_sizes(ciphertext, ByteView{}, out.size(), tag.size(), kOpenMismatch); !ok) return ok;
  auto ctx = ready(key, nonce, false);
  if (!ctx) return base::fail(ctx.error());
  return open_with(*ctx, ciphertext, tag, ByteView{}, out);
}

}  // namespace crypto
