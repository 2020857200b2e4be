#include "crypto/aes_gcm.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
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
  if (this != &other) forget();
  return *this;
}
GcmContext::GcmContext(GcmContext&&) noexcept = default;
GcmContext& GcmContext::operator=(GcmContext&&) noexcept = default;
GcmContext::~GcmContext() = default;

// The nonces of a context go through OpenSSL's own counter for GCM nonces (made for TLS
// records): the whole nonce is given once, and after each sealed message the library sets up
// the next one itself, its last 8 bytes (a big-endian counter) moved on by one; an open is
// given the last 8 bytes of its nonce with its tag in one call. Either replaces a fresh init of
// the context for every message, whose look-up of the nonce's length by name costs more than
// sealing a small message.
namespace {

constexpr std::size_t kNonceFixed = 4;  // the bytes the library's counter leaves as they are

bool set_whole_nonce(EVP_CIPHER_CTX* ctx, const std::uint8_t* nonce) {
  // A length of all ones gives the whole nonce rather than its fixed part.
  OSSL_PARAM params[2] = {OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TLS1_IV_FIXED,
                                                            const_cast<std::uint8_t*>(nonce),
                                                            static_cast<std::size_t>(-1)),
                          OSSL_PARAM_construct_end()};
  return EVP_CIPHER_CTX_set_params(ctx, params) == 1;
}

// Sets up the next message under the library's counter and tells its nonce; with `tag`, first
// reads the tag of the message just sealed.
bool next_nonce(EVP_CIPHER_CTX* ctx, std::uint8_t* nonce, std::uint8_t* tag) {
  OSSL_PARAM params[3] = {OSSL_PARAM_construct_end(), OSSL_PARAM_construct_end(), OSSL_PARAM_construct_end()};
  int n = 0;
  if (tag != nullptr) params[n++] = OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, tag, kGcmTagSize);
  params[n] = OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TLS1_GET_IV_GEN, nonce, kGcmNonceSize);
  return EVP_CIPHER_CTX_get_params(ctx, params) == 1;
}

// Sets up an open under `nonce`, whose first bytes the context already holds, with its tag.
bool open_nonce_and_tag(EVP_CIPHER_CTX* ctx, const std::uint8_t* nonce, const std::uint8_t* tag) {
  OSSL_PARAM params[3] = {OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, const_cast<std::uint8_t*>(tag),
                                                            kGcmTagSize),
                          OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TLS1_SET_IV_INV,
                                                            const_cast<std::uint8_t*>(nonce + kNonceFixed),
                                                            kGcmNonceSize - kNonceFixed),
                          OSSL_PARAM_construct_end()};
  return EVP_CIPHER_CTX_set_params(ctx, params) == 1;
}

}  // namespace

base::Result<evp_cipher_ctx_st*> GcmContext::ready(ByteView key, ByteView nonce, bool encrypt) {
  auto cipher = check_params(key, nonce);
  if (!cipher) return base::fail(cipher.error());
  if (!ctx_ || encrypting_ != encrypt || !same_key(key_, key)) {
    key_.clear();
    nonce_set_ = false;
    if (!ctx_) ctx_.reset(EVP_CIPHER_CTX_new());
    const int ok = !ctx_     ? 0
                   : encrypt ? EVP_EncryptInit_ex2(ctx_.get(), *cipher, key.data(), nullptr, nullptr)
                             : EVP_DecryptInit_ex2(ctx_.get(), *cipher, key.data(), nullptr, nullptr);
    if (ok != 1) {
      ctx_.reset();
      return base::fail(detail::openssl_error("AES-GCM setup failed"));
    }
    key_.assign(key.begin(), key.end());
    encrypting_ = encrypt;
  }
  return ctx_.get();
}

void GcmContext::forget() {
  ctx_.reset();
  key_.clear();
  nonce_set_ = false;
}

base::Result<void> GcmContext::encrypt_into(ByteView key, ByteView nonce, ByteView message,
                                            std::span<std::uint8_t> ciphertext, std::span<std::uint8_t> tag) {
  if (auto ok = check_sizes(message, ByteView{}, ciphertext.size(), tag.size(), kSealMismatch); !ok) return ok;
  auto ctx = ready(key, nonce, true);
  if (!ctx) return base::fail(ctx.error());
  // The nonce the library has set up after the last message is this one's, or it is given anew
  // (and what the library set up is checked to be it).
  if (!nonce_set_ || !std::equal(nonce.begin(), nonce.end(), next_.begin())) {
    nonce_set_ = false;
    if (!set_whole_nonce(*ctx, nonce.data()) || !next_nonce(*ctx, next_.data(), nullptr) ||
        !std::equal(nonce.begin(), nonce.end(), next_.begin())) {
      forget();
      return base::fail(detail::openssl_error("AES-GCM encryption failed"));
    }
  }
  nonce_set_ = false;  // used now
  int len = 0;
  if ((!message.empty() &&
       EVP_EncryptUpdate(*ctx, ciphertext.data(), &len, message.data(), static_cast<int>(message.size())) != 1) ||
      EVP_EncryptFinal_ex(*ctx, ciphertext.data() + message.size(), &len) != 1 ||
      !next_nonce(*ctx, next_.data(), tag.data())) {
    forget();
    return base::fail(detail::openssl_error("AES-GCM encryption failed"));
  }
  nonce_set_ = true;
  return {};
}

base::Result<void> GcmContext::decrypt_into(ByteView key, ByteView nonce, ByteView ciphertext, ByteView tag,
                                            std::span<std::uint8_t> out) {
  if (auto ok = check_sizes(ciphertext, ByteView{}, out.size(), tag.size(), kOpenMismatch); !ok) return ok;
  auto ctx = ready(key, nonce, false);
  if (!ctx) return base::fail(ctx.error());
  if (!nonce_set_ || !std::equal(nonce.begin(), nonce.begin() + kNonceFixed, next_.begin())) {
    if (!set_whole_nonce(*ctx, nonce.data())) {
      forget();
      return base::fail(detail::openssl_error("AES-GCM decryption failed"));
    }
    std::copy(nonce.begin(), nonce.end(), next_.begin());
    nonce_set_ = true;
  }
  int len = 0;
  if (!open_nonce_and_tag(*ctx, nonce.data(), tag.data()) ||
      (!ciphertext.empty() &&
       EVP_DecryptUpdate(*ctx, out.data(), &len, ciphertext.data(), static_cast<int>(ciphertext.size())) != 1)) {
    forget();
    return base::fail(detail::openssl_error("AES-GCM decryption failed"));
  }
  if (EVP_DecryptFinal_ex(*ctx, out.data() + out.size(), &len) != 1) {
    detail::clear_openssl_errors();
    return base::fail("message authentication failed");
  }
  return {};
}

}  // namespace crypto
