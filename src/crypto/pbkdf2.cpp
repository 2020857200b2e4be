// PBKDF2-HMAC-SHA-256 (RFC 8018, section 5.2) over SHA-256 states kept as plain structs. Every
// secure-channel handshake derives its keys with 100,000 iterations; OpenSSL 3.0's own PBKDF2
// copies its digest contexts through the provider layer, which allocates and frees three of them
// per iteration. Here the keyed inner and outer states are made once and copied by value, so an
// iteration is two SHA-256 compressions and no allocation. The low-level SHA-256 calls are
// deprecated in OpenSSL 3.0 but kept by it; they are used in this file alone.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "base/bytes.h"
#include "crypto/hash.h"

namespace crypto {
namespace {

constexpr std::size_t kBlock = SHA256_CBLOCK;    // 64
constexpr std::size_t kDigest = SHA256_DIGEST_LENGTH;  // 32

// The SHA-256 states after the key's inner and outer pad blocks (RFC 2104).
struct HmacStates {
  SHA256_CTX inner;
  SHA256_CTX outer;

  explicit HmacStates(ByteView key) {
    unsigned char block[kBlock] = {};
    if (key.size() > kBlock) {
      SHA256(key.data(), key.size(), block);
    } else if (!key.empty()) {
      std::memcpy(block, key.data(), key.size());
    }
    unsigned char pad[kBlock];
    for (std::size_t i = 0; i < kBlock; ++i) pad[i] = block[i] ^ 0x36;
    SHA256_Init(&inner);
    SHA256_Update(&inner, pad, kBlock);
    for (std::size_t i = 0; i < kBlock; ++i) pad[i] = block[i] ^ 0x5c;
    SHA256_Init(&outer);
    SHA256_Update(&outer, pad, kBlock);
    OPENSSL_cleanse(block, sizeof block);
    OPENSSL_cleanse(pad, sizeof pad);
  }
  ~HmacStates() {
    OPENSSL_cleanse(&inner, sizeof inner);
    OPENSSL_cleanse(&outer, sizeof outer);
  }
  HmacStates(const HmacStates&) = delete;
  HmacStates& operator=(const HmacStates&) = delete;

  // HMAC(key, first || second) into `out`, with `ctx` as the scratch state.
  void mac(SHA256_CTX& ctx, const unsigned char* first, std::size_t first_length, const unsigned char* second,
           std::size_t second_length, unsigned char out[kDigest]) const {
    ctx = inner;
    SHA256_Update(&ctx, first, first_length);
    if (second_length > 0) SHA256_Update(&ctx, second, second_length);
    SHA256_Final(out, &ctx);
    ctx = outer;
    SHA256_Update(&ctx, out, kDigest);
    SHA256_Final(out, &ctx);
  }
};

// A digest as four words, so that the iterations' XOR is four operations.
struct Digest {
  std::uint64_t words[kDigest / 8];
  unsigned char* bytes() { return reinterpret_cast<unsigned char*>(words); }
};

}  // namespace

Bytes pbkdf2_sha256(ByteView secret, ByteView salt, int iterations, std::size_t key_length) {
  Bytes out(key_length);
  if (iterations < 1) iterations = 1;
  const HmacStates hmac(secret);
  SHA256_CTX ctx;
  Digest u, t;
  std::uint32_t block_number = 0;
  for (std::size_t done = 0; done < key_length; done += kDigest) {
    ++block_number;
    std::uint8_t index[4];
    base::store_be32(index, block_number);
    // U1 = HMAC(secret, salt || INT(i)); Uj = HMAC(secret, Uj-1); T = U1 ^ ... ^ Uc.
    hmac.mac(ctx, salt.data(), salt.size(), index, sizeof index, u.bytes());
    t = u;
    for (int j = 1; j < iterations; ++j) {
      hmac.mac(ctx, u.bytes(), kDigest, nullptr, 0, u.bytes());
      for (std::size_t k = 0; k < kDigest / 8; ++k) t.words[k] ^= u.words[k];
    }
    std::memcpy(out.data() + done, t.bytes(), std::min(kDigest, key_length - done));
  }
  OPENSSL_cleanse(&ctx, sizeof ctx);
  OPENSSL_cleanse(&u, sizeof u);
  OPENSSL_cleanse(&t, sizeof t);
  return out;
}

}  // namespace crypto
