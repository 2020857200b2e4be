// Internal to the crypto library: shared helpers for the .cpp files that call OpenSSL.
// Not for use outside src/crypto (it pulls in OpenSSL headers).
#pragma once

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "crypto/bytes.h"

namespace crypto::detail {

// An error whose text is "<context>: <reasons from OpenSSL's error queue>", or the context
// alone when the queue holds nothing. The queue of the
// calling thread is emptied so that a later call does not report this failure again.
base::Error openssl_error(std::string_view context);
// Empties the calling thread's error queue.
void clear_openssl_errors();

// Overwrites `secret` where it lies, so that no copy of it is left in freed memory, and empties it.
void wipe(Bytes& secret);

struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
using BioPtr = std::unique_ptr<BIO, BioFree>;
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Everything written to a memory BIO.
Bytes bio_bytes(BIO* bio);
std::string bio_text(BIO* bio);

// The unsigned big-endian bytes of `bn` without leading zeros (empty for zero).
Bytes bn_bytes(const BIGNUM* bn);

// `bytes` without its leading zero bytes.
ByteView strip_leading_zeros(ByteView bytes);

}  // namespace crypto::detail
