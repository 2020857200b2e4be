/*
 * Encrypts and decrypts byte buffers with AES-CBC through OpenSSL, adding and checking the PKCS#7
 * padding itself. The key length picks the cipher and the IV length is checked before a context is
 * made. Encryption ends up in encrypt_aes_cbc and decryption in cbc_decrypt; the other entry
 * points size buffers or split off the IV in front. Both feed whole blocks to cbc_update with
 * OpenSSL's own padding off. Each call has its own context, so the cipher handles are the only
 * state shared between calls.
 */
#include "crypto/aes_cbc.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

#include "crypto/openssl_util.h"
#include "crypto/pkcs7.h"
#include "crypto/random.h"

namespace crypto {
namespace {

// Fetched once: an implicit fetch on every call costs a lookup under a lock.
const EVP_CIPHER* cbc_cipher(std::size_t key_size) {
  // The first call fetches all three ciphers, whatever its key size, and C++ makes that
  // initialisation thread-safe. A fetch that fails leaves its pointer null for the life of the
  // process.
  static const EVP_CIPHER* const aes128 = EVP_CIPHER_fetch(nullptr, "AES-128-CBC", nullptr);
  static const EVP_CIPHER* const aes192 = EVP_CIPHER_fetch(nullptr, "AES-192-CBC", nullptr);
  static const EVP_CIPHER* const aes256 = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
  switch (key_size) {
    case 16: return aes128;
    case 24: return aes192;
    case 32: return aes256;
    default: return nullptr;
  }
}

base::Result<const EVP_CIPHER*> cipher_for_key(ByteView key) {
  const EVP_CIPHER* cipher = cbc_cipher(key.size());
  if (cipher == nullptr) {
    // A null cipher means either an unsupported key length or a failed fetch, so the length is
    // tested again to report the right cause.
    base::Error cause(key.size() == 16 || key.size() == 24 || key.size() == 32
                          ? detail::openssl_error("AES-CBC unavailable")
                          : base::Error("invalid key size " + std::to_string(key.size())));
    return base::fail(base::Error::wrap(cause, "invalid AES key"));
  }
  return cipher;
}

// OpenSSL takes the IV as a bare pointer and reads 16 bytes from it, so a shorter span has to be
// refused before init.
base::Result<void> check_iv(ByteView iv) {
  if (iv.size() != kAesIvSize) {
    return base::fail("invalid IV length " + std::to_string(iv.size()) + ": must be 16 bytes");
  }
  return {};
}

// EVP lengths are ints; large buffers go through in slices that keep the CBC chain intact.
constexpr std::size_t kSlice = std::size_t{1} << 30;

// Callers pass whole blocks with padding off, so each update returns as many bytes as it took and
// no final call is needed; any other count is a failure. The slice size, 2^30, fits an int and is
// a multiple of 16, so 2^31 + 32 bytes go through as 2^30, 2^30 and 32. A length of zero succeeds
// without calling OpenSSL.
base::Result<void> cbc_update(EVP_CIPHER_CTX* ctx, std::uint8_t* out, const std::uint8_t* in,
                              std::size_t len, bool encrypt) {
  while (len > 0) {
    const std::size_t n = std::min(len, kSlice);
    int outl = 0;
    const int ok = encrypt ? EVP_EncryptUpdate(ctx, out, &outl, in, static_cast<int>(n))
                           : EVP_DecryptUpdate(ctx, out, &outl, in, static_cast<int>(n));
    if (ok != 1 || static_cast<std::size_t>(outl) != n) {
      return base::fail(detail::openssl_error(encrypt ? "AES-CBC encryption failed"
                                                      : "AES-CBC decryption failed"));
    }
    out += n;
    in += n;
    len -= n;
  }
  return {};
}

// Decrypts the whole blocks of `ciphertext` into `out` (as long) and checks the padding,
// giving the plaintext length.
base::Result<std::size_t> cbc_decrypt(std::uint8_t* out, ByteView ciphertext, ByteView key,
                                      ByteView iv) {
  auto cipher = cipher_for_key(key);
  if (!cipher) return base::fail(cipher.error());
  if (auto r = check_iv(iv); !r) return base::fail(r.error());
  // An empty ciphertext passes this test and is left to pkcs7_unpadded_len to judge.
  if (ciphertext.size() % kAesBlockSize != 0) {
    return base::fail("ciphertext is not a multiple of the block size");
  }
  detail::CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  // With padding on, OpenSSL would hold back the last block while decrypting, and the length check
  // in cbc_update would fail.
  if (!ctx || EVP_DecryptInit_ex2(ctx.get(), *cipher, key.data(), iv.data(), nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1) {
    return base::fail(detail::openssl_error("AES-CBC decryption failed"));
  }
  if (auto r = cbc_update(ctx.get(), out, ciphertext.data(), ciphertext.size(), false); !r) {
    return base::fail(r.error());
  }
  auto len = pkcs7_unpadded_len(ByteView(out, ciphertext.size()));
  // Wipes the decrypted bytes when the padding is wrong, which matters most when `out` is the
  // caller's own buffer.
  if (!len) OPENSSL_cleanse(out, ciphertext.size());
  return len;
}

}  // namespace

base::Result<void> encrypt_aes_cbc(std::span<std::uint8_t> destination, ByteView data,
                                   ByteView key, ByteView iv) {
  auto cipher = cipher_for_key(key);
  if (!cipher) return base::fail(cipher.error());
  if (auto r = check_iv(iv); !r) return r;
  if (destination.size() < pkcs7_padded_len(data.size())) {
    return base::fail("destination too small for the padded data");
  }
  detail::CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_EncryptInit_ex2(ctx.get(), *cipher, key.data(), iv.data(), nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1) {
    return base::fail(detail::openssl_error("AES-CBC encryption failed"));
  }
  // The whole blocks go straight from the data to the destination; only the last, padded
  // block is assembled on the side, so nothing is copied however large the data.
  const std::size_t whole = data.size() - data.size() % kAesBlockSize;
  // Writes only the first `whole` bytes, so when encrypting in place the tail is still plaintext
  // when it is copied below.
  if (auto r = cbc_update(ctx.get(), destination.data(), data.data(), whole, true); !r) return r;
  std::array<std::uint8_t, kAesBlockSize> last;
  const std::size_t rest = data.size() - whole;
  if (rest > 0) std::memcpy(last.data(), data.data() + whole, rest);
  // The pad is 1 to 16 bytes, each holding the pad length. For 37 bytes of data, whole is 32, rest
  // is 5 and eleven bytes of 11 follow, 48 in all; for 32 bytes, rest is 0 and a full block of 16s
  // is added.
  std::memset(last.data() + rest, static_cast<int>(kAesBlockSize - rest), kAesBlockSize - rest);
  auto r = cbc_update(ctx.get(), destination.data() + whole, last.data(), kAesBlockSize, true);
  // `last` held the plaintext tail, so it is wiped before returning, whether or not the update
  // succeeded.
  OPENSSL_cleanse(last.data(), last.size());
  return r;
}

base::Result<Bytes> encrypt_aes_cbc_with_iv(ByteView data, ByteView key, ByteView iv) {
  Bytes out(pkcs7_padded_len(data.size()));
  if (auto r = encrypt_aes_cbc(out, data, key, iv); !r) return base::fail(r.error());
  return out;
}

base::Result<Bytes> encrypt_aes_cbc_with_rand_iv(ByteView data, ByteView key) {
  // Check the key first so that a bad key is reported as such, not after drawing an IV.
  if (auto cipher = cipher_for_key(key); !cipher) return base::fail(cipher.error());
  Bytes out(kAesIvSize + pkcs7_padded_len(data.size()));
  std::span<std::uint8_t> iv(out.data(), kAesIvSize);
  if (auto r = random_bytes(iv); !r) {
    return base::fail(base::Error::wrap(r.error(), "failed to generate IV"));
  }
  auto r = encrypt_aes_cbc(std::span<std::uint8_t>(out).subspan(kAesIvSize), data, key, iv);
  if (!r) return base::fail(r.error());
  return out;
}

base::Result<Bytes> decrypt_aes_cbc_with_iv(ByteView ciphertext, ByteView key, ByteView iv) {
  Bytes out(ciphertext.size());
  auto len = cbc_decrypt(out.data(), ciphertext, key, iv);
  if (!len) return base::fail(len.error());
  // Drops the padding, whose length is known only after decryption: 48 bytes ending in eleven pad
  // bytes become 37.
  out.resize(*len);
  return out;
}

base::Result<Bytes> decrypt_aes_cbc(ByteView iv_and_ciphertext, ByteView key) {
  if (auto cipher = cipher_for_key(key); !cipher) return base::fail(cipher.error());
  // Taking more bytes than a span holds is undefined, so this must come before the split below.
  if (iv_and_ciphertext.size() < kAesIvSize) {
    return base::fail("encrypted data shorter than its 16-byte IV");
  }
  return decrypt_aes_cbc_with_iv(iv_and_ciphertext.subspan(kAesIvSize), key,
                                 iv_and_ciphertext.first(kAesIvSize));
}

base::Result<std::size_t> decrypt_aes_cbc_into(std::span<std::uint8_t> destination,
                                               ByteView iv_and_ciphertext, ByteView key) {
  if (auto cipher = cipher_for_key(key); !cipher) return base::fail(cipher.error());
  if (iv_and_ciphertext.size() < kAesIvSize) {
    return base::fail("encrypted data shorter than its 16-byte IV");
  }
  ByteView ciphertext = iv_and_ciphertext.subspan(kAesIvSize);
  // The padding is decrypted into the destination too, so a 37-byte plaintext needs room for 48
  // bytes.
  if (destination.size() < ciphertext.size()) {
    return base::fail("destination too small for the decrypted data");
  }
  return cbc_decrypt(destination.data(), ciphertext, key, iv_and_ciphertext.first(kAesIvSize));
}

}  // namespace crypto
