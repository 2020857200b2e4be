#include "crypto/aes_gcm.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <climits>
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

bool fits_int(std::size_t n) { return n <= static_cast<std::size_t>(INT_MAX); }

base::Result<void> encrypt_into(ByteView key, ByteView nonce, ByteView message, ByteView aad,
                                std::span<std::uint8_t> ciphertext, std::span<std::uint8_t> tag) {
  auto cipher = check_params(key, nonce);
  if (!cipher) return base::fail(cipher.error());
  if (!fits_int(message.size()) || !fits_int(aad.size())) return base::fail("message too long");
  if (ciphertext.size() != message.size() || tag.size() != kGcmTagSize) {
    return base::fail("AES-GCM encryption failed: output of the wrong size");
  }
  detail::CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  if (!ctx || EVP_EncryptInit_ex2(ctx.get(), *cipher, key.data(), nonce.data(), nullptr) != 1 ||
      (!aad.empty() &&
       EVP_EncryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1) ||
      (!message.empty() && EVP_EncryptUpdate(ctx.get(), ciphertext.data(), &len,
                                             message.data(), static_cast<int>(message.size())) != 1) ||
      EVP_EncryptFinal_ex(ctx.get(), ciphertext.data() + message.size(), &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kGcmTagSize),
                          tag.data()) != 1) {
    return base::fail(detail::openssl_error("AES-GCM encryption failed"));
  }
  return {};
}

base::Result<void> decrypt_into(ByteView key, ByteView nonce, ByteView body, ByteView tag, ByteView aad,
                                std::span<std::uint8_t> out) {
  auto cipher = check_params(key, nonce);
  if (!cipher) return base::fail(cipher.error());
  if (!fits_int(body.size()) || !fits_int(aad.size())) return base::fail("message too long");
  if (tag.size() != kGcmTagSize || out.size() != body.size()) return base::fail("message authentication failed");
  detail::CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  if (!ctx || EVP_DecryptInit_ex2(ctx.get(), *cipher, key.data(), nonce.data(), nullptr) != 1 ||
      (!aad.empty() &&
       EVP_DecryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1) ||
      (!body.empty() && EVP_DecryptUpdate(ctx.get(), out.data(), &len, body.data(),
                                          static_cast<int>(body.size())) != 1) ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kGcmTagSize),
                          const_cast<std::uint8_t*>(tag.data())) != 1) {
    return base::fail(detail::openssl_error("AES-GCM decryption failed"));
  }
  if (EVP_DecryptFinal_ex(ctx.get(), out.data() + out.size(), &len) != 1) {
    detail::clear_openssl_errors();
    return base::fail("message authentication failed");
  }
  return {};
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

}  // namespace crypto
