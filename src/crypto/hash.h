// Message digests and password-based key derivation. All functions are stateless and
// thread-safe; a Hasher is one running digest, to be used by one thread at a time.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <memory>
#include <span>
#include <string_view>

#include "base/error.h"
#include "crypto/bytes.h"

struct evp_md_ctx_st;

namespace crypto {

inline constexpr std::size_t kSha1Size = 20;
inline constexpr std::size_t kSha256Size = 32;

// One-shot digests. These cannot fail with a working OpenSSL; if the library cannot
// compute a digest at all the process ends, since nothing sound can follow.
Bytes sha1(ByteView data);
Bytes sha256(ByteView data);

// SHA-256 over `parts` in their order, as if they were one string.
// Fails with "SHA256 hash function not available" when no SHA-256 implementation is loaded.
base::Result<Bytes> hash_sha256(std::span<const ByteView> parts);
base::Result<Bytes> hash_sha256(std::initializer_list<ByteView> parts);

// Whether `a` and `b` hold the same bytes, in a time that depends only on their lengths (for
// comparing secrets).
bool constant_time_equal(std::string_view a, std::string_view b);

// PBKDF2 with HMAC-SHA-256: `key_length` bytes derived from `secret` and `salt`.
// An iteration count below 1 counts as a single round.
Bytes pbkdf2_sha256(ByteView secret, ByteView salt, int iterations, std::size_t key_length);

// A running SHA-1 or SHA-256 digest over data that arrives in pieces.
class Hasher {
 public:
  enum class Algorithm { sha1, sha256 };

  explicit Hasher(Algorithm algorithm);
  ~Hasher();
  Hasher(Hasher&&) noexcept;
  Hasher& operator=(Hasher&&) noexcept;
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;

  static Hasher sha1() { return Hasher(Algorithm::sha1); }
  static Hasher sha256() { return Hasher(Algorithm::sha256); }

  void update(ByteView data);
  // The digest of everything given so far; the hasher then starts over, empty.
  Bytes finish();
  std::size_t digest_size() const;

 private:
  struct CtxDeleter {
    void operator()(evp_md_ctx_st* ctx) const;
  };
  Algorithm algorithm_;
  std::unique_ptr<evp_md_ctx_st, CtxDeleter> ctx_;
};

}  // namespace crypto
