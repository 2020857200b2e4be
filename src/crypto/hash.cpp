/*
 * Computes SHA-1 and SHA-256 with OpenSSL's EVP digests, over one buffer, a list of parts, or
 * pieces fed to a Hasher, and compares strings in constant time. hash_sha256() hands its failures
 * back to the caller; the one-shot functions and Hasher end the process through
 * digest_unavailable(). A Hasher's context is set up by the constructor and again by each
 * finish(), so update() can follow either.
 */
#include "crypto/hash.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>

#include "crypto/openssl_util.h"

namespace crypto {
namespace {

// Does not return, so callers carry on after the check as if the digest had been made.
[[noreturn]] void digest_unavailable(const char* name) {
  // A build whose crypto library cannot hash has no safe way to go on.
  std::fprintf(stderr, "crypto: %s digest unavailable\n", name);
  std::abort();
}

// The buffer takes its size from `md` (20 bytes for SHA-1, 32 for SHA-256), so `len` is not needed
// afterwards. `name` serves only the failure message.
Bytes one_shot(const EVP_MD* md, const char* name, ByteView data) {
  Bytes out(static_cast<std::size_t>(EVP_MD_get_size(md)));
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr) != 1) {
    digest_unavailable(name);
  }
  return out;
}

}  // namespace

Bytes sha1(ByteView data) { return one_shot(EVP_sha1(), "SHA-1", data); }
Bytes sha256(ByteView data) { return one_shot(EVP_sha256(), "SHA-256", data); }

base::Result<Bytes> hash_sha256(std::span<const ByteView> parts) {
  detail::MdCtxPtr ctx(EVP_MD_CTX_new());
  // Fetched explicitly, so that a missing implementation shows up here as null and becomes an
  // error the caller can handle.
  EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  if (!ctx || md == nullptr || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) {
    // EVP_MD_free() accepts null, so this one branch serves all three failures.
    EVP_MD_free(md);
    detail::clear_openssl_errors();
    return base::fail("SHA256 hash function not available");
  }
  EVP_MD_free(md);  // the context keeps its own reference
  // Nothing marks where a part ends: "ab", "c" and "a", "bc" give the same digest. A caller that
  // needs them told apart must add lengths or separators itself.
  for (ByteView part : parts) {
    if (EVP_DigestUpdate(ctx.get(), part.data(), part.size()) != 1) {
      return base::fail(detail::openssl_error("SHA-256 failed"));
    }
  }
  Bytes out(kSha256Size);
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), out.data(), &len) != 1) {
    return base::fail(detail::openssl_error("SHA-256 failed"));
  }
  return out;
}

base::Result<Bytes> hash_sha256(std::initializer_list<ByteView> parts) {
  return hash_sha256(std::span<const ByteView>(parts.begin(), parts.size()));
}

// Defined here, where OpenSSL's header is included; hash.h has only the forward declaration.
void Hasher::CtxDeleter::operator()(evp_md_ctx_st* ctx) const { EVP_MD_CTX_free(ctx); }

Hasher::Hasher(Algorithm algorithm) : algorithm_(algorithm), ctx_(EVP_MD_CTX_new()) {
  const EVP_MD* md = algorithm_ == Algorithm::sha1 ? EVP_sha1() : EVP_sha256();
  if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), md, nullptr) != 1) {
    digest_unavailable(algorithm_ == Algorithm::sha1 ? "SHA-1" : "SHA-256");
  }
}

Hasher::~Hasher() = default;
// The moved-from Hasher is left without a context: it may only be destroyed or assigned to.
Hasher::Hasher(Hasher&&) noexcept = default;
Hasher& Hasher::operator=(Hasher&&) noexcept = default;

void Hasher::update(ByteView data) {
  if (EVP_DigestUpdate(ctx_.get(), data.data(), data.size()) != 1) {
    digest_unavailable("running");
  }
}

Bytes Hasher::finish() {
  Bytes out(digest_size());
  unsigned int len = 0;
  // Finalizing must come first. The init with a null digest then keeps the algorithm chosen in the
  // constructor and clears the state for the next message.
  if (EVP_DigestFinal_ex(ctx_.get(), out.data(), &len) != 1 ||
      EVP_DigestInit_ex(ctx_.get(), nullptr, nullptr) != 1) {
    digest_unavailable("running");
  }
  return out;
}

std::size_t Hasher::digest_size() const {
  return algorithm_ == Algorithm::sha1 ? kSha1Size : kSha256Size;
}

// The sizes are compared first because CRYPTO_memcmp() reads the same number of bytes from both;
// strings of different length return at once.
bool constant_time_equal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace crypto
