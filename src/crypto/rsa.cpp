/*
 * Does RSA work through OpenSSL's EVP interface: key generation, signatures, OAEP, and conversion
 * between keys and their raw numbers. The sign, verify, encrypt and decrypt functions first refuse
 * a key of the wrong kind, then set up a context with its padding, and only then pass data. Those
 * that return bytes ask OpenSSL twice, once for the size and once for the content. No state is
 * kept between calls, and OpenSSL failures become text through openssl_error(), which also empties
 * the error queue.
 */
#include "crypto/rsa.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <climits>
#include <string>

#include "crypto/openssl_util.h"

namespace crypto {
namespace {

base::Result<void> need_rsa(KeyKind kind, const std::string& type_name, const char* what) {
  if (kind != KeyKind::rsa) {
    return base::fail(std::string("not an RSA ") + what + " key: " + type_name);
  }
  return {};
}

// The digest goes to OpenSSL as it is, so a message passed by mistake is caught here unless it
// happens to be 32 bytes long. A 20-byte input gives "SHA-256 digest must be 32 bytes, got 20".
base::Result<void> need_digest(ByteView digest) {
  if (digest.size() != 32) {
    return base::fail("SHA-256 digest must be 32 bytes, got " + std::to_string(digest.size()));
  }
  return {};
}

// Maps the header's constants to OpenSSL's. 0 becomes the automatic length when verifying but the
// digest length when signing, -1 the digest length in both, and 20 stays 20.
base::Result<int> pss_salt(int salt_length, bool verifying) {
  if (salt_length == kPssSaltLengthEqualsHash) return RSA_PSS_SALTLEN_DIGEST;
  if (salt_length == kPssSaltLengthAuto) {
    return verifying ? RSA_PSS_SALTLEN_AUTO : RSA_PSS_SALTLEN_DIGEST;
  }
  // Has to follow the tests above, since -1 is a valid constant. Stopping the other negatives here
  // keeps callers from reaching OpenSSL's own special values, which are negative too.
  if (salt_length < 0) return base::fail("invalid PSS salt length " + std::to_string(salt_length));
  return salt_length;
}

// Sets PSS with SHA-256 for the message digest and MGF1 on a sign or verify context.
bool set_pss(EVP_PKEY_CTX* ctx, int salt) {
  // The padding mode comes first: OpenSSL refuses the MGF1 digest and the salt length on a context
  // that is not yet in PSS mode.
  return EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PSS_PADDING) == 1 &&
         EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256()) == 1 &&
         EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, EVP_sha256()) == 1 &&
         EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx, salt) == 1;
}

// Used for both encryption and decryption, so the two ends agree on the digests. As with PSS, the
// padding mode must be set before the digests that depend on it.
bool set_oaep(EVP_PKEY_CTX* ctx) {
  return EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) == 1 &&
         EVP_PKEY_CTX_set_rsa_oaep_md(ctx, EVP_sha256()) == 1 &&
         EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, EVP_sha256()) == 1;
}

// The result may be null; callers test it first in their condition, so the calls after it are
// skipped.
detail::PkeyCtxPtr ctx_for(EVP_PKEY* pkey) {
  return detail::PkeyCtxPtr(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey, nullptr));
}

}  // namespace

base::Result<PrivateKey> gen_key_rsa() { return gen_key_rsa(2048); }

base::Result<PrivateKey> gen_key_rsa(int bits) {
  // Checked before the cast below, which would turn a negative size into a huge unsigned one.
  if (bits <= 0) return base::fail("RSA key generation failed: bad key size " + std::to_string(bits));
  EVP_PKEY* pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits));
  if (pkey == nullptr) return base::fail(detail::openssl_error("RSA key generation failed"));
  // The handle takes over the only reference, so the key is not freed here.
  return PrivateKey::adopt(pkey);
}

PublicKey rsa_pub_from_key(const PrivateKey& key) { return key.public_key(); }

base::Result<Bytes> sign_pss_sha256(const PrivateKey& key, ByteView digest, int salt_length) {
  if (auto r = need_rsa(key.kind(), key.type_name(), "private"); !r) return base::fail(r.error());
  if (auto r = need_digest(digest); !r) return base::fail(r.error());
  auto salt = pss_salt(salt_length, false);
  if (!salt) return base::fail(salt.error());
  auto ctx = ctx_for(key.native());
  size_t len = 0;
  // With a null output this signs nothing and only sets `len` to the space needed, 256 bytes for a
  // 2048-bit key.
  if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 || !set_pss(ctx.get(), *salt) ||
      EVP_PKEY_sign(ctx.get(), nullptr, &len, digest.data(), digest.size()) != 1) {
    return base::fail(detail::openssl_error("RSA-PSS signing failed"));
  }
  Bytes sig(len);
  // `len` goes in as the buffer's size and comes out as the number of bytes written, which the
  // resize below then applies.
  if (EVP_PKEY_sign(ctx.get(), sig.data(), &len, digest.data(), digest.size()) != 1) {
    return base::fail(detail::openssl_error("RSA-PSS signing failed"));
  }
  sig.resize(len);
  return sig;
}

base::Result<void> verify_pss_sha256(const PublicKey& key, ByteView digest, ByteView signature,
                                     int salt_length) {
  if (auto r = need_rsa(key.kind(), key.type_name(), "public"); !r) return r;
  if (auto r = need_digest(digest); !r) return r;
  auto salt = pss_salt(salt_length, true);
  if (!salt) return base::fail(salt.error());
  auto ctx = ctx_for(key.native());
  if (!ctx || EVP_PKEY_verify_init(ctx.get()) != 1 || !set_pss(ctx.get(), *salt)) {
    return base::fail(detail::openssl_error("RSA-PSS verification failed"));
  }
  // OpenSSL gives 0 for a signature that does not match and a negative value for other failures.
  // Comparing with 1 rejects both; a plain truth test would accept the negative ones.
  if (EVP_PKEY_verify(ctx.get(), signature.data(), signature.size(), digest.data(),
                      digest.size()) != 1) {
    return base::fail(detail::openssl_error("verification error"));
  }
  return {};
}

base::Result<Bytes> sign_pkcs1v15_sha256(const PrivateKey& key, ByteView message) {
  if (auto r = need_rsa(key.kind(), key.type_name(), "private"); !r) return base::fail(r.error());
  detail::MdCtxPtr md(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;  // owned by `md`
  size_t len = 0;
  // The init call fills `pctx`, so the padding can be set only after it. The last call, with a
  // null output, asks for the size without finishing the digest, which leaves the context ready
  // for the real call below.
  if (!md || EVP_DigestSignInit(md.get(), &pctx, EVP_sha256(), nullptr, key.native()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) != 1 ||
      EVP_DigestSignUpdate(md.get(), message.data(), message.size()) != 1 ||
      EVP_DigestSignFinal(md.get(), nullptr, &len) != 1) {
    return base::fail(detail::openssl_error("RSA PKCS#1 v1.5 signing failed"));
  }
  Bytes sig(len);
  if (EVP_DigestSignFinal(md.get(), sig.data(), &len) != 1) {
    return base::fail(detail::openssl_error("RSA PKCS#1 v1.5 signing failed"));
  }
  sig.resize(len);
  return sig;
}

base::Result<void> verify_pkcs1v15_sha256(const PublicKey& key, ByteView message,
                                          ByteView signature) {
  if (auto r = need_rsa(key.kind(), key.type_name(), "public"); !r) return r;
  detail::MdCtxPtr md(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;
  if (!md || EVP_DigestVerifyInit(md.get(), &pctx, EVP_sha256(), nullptr, key.native()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) != 1 ||
      EVP_DigestVerifyUpdate(md.get(), message.data(), message.size()) != 1) {
    return base::fail(detail::openssl_error("RSA PKCS#1 v1.5 verification failed"));
  }
  // As with EVP_PKEY_verify(), only 1 means a match; 0 and negative results both fail.
  if (EVP_DigestVerifyFinal(md.get(), signature.data(), signature.size()) != 1) {
    return base::fail(detail::openssl_error("verification error"));
  }
  return {};
}

base::Result<void> verify_pkcs1v15_sha256_digest(const PublicKey& key, ByteView digest,
                                                 ByteView signature) {
  if (auto r = need_rsa(key.kind(), key.type_name(), "public"); !r) return r;
  if (auto r = need_digest(digest); !r) return r;
  auto ctx = ctx_for(key.native());
  // Naming the digest makes OpenSSL expect the SHA-256 identifier in front of the hash inside the
  // signature, as sign_pkcs1v15_sha256() produces it. Without it the bare 32 bytes would be
  // compared and those signatures would fail.
  if (!ctx || EVP_PKEY_verify_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) != 1) {
    return base::fail(detail::openssl_error("RSA PKCS#1 v1.5 verification failed"));
  }
  if (EVP_PKEY_verify(ctx.get(), signature.data(), signature.size(), digest.data(), digest.size()) != 1) {
    return base::fail(detail::openssl_error("verification error"));
  }
  return {};
}

base::Result<Bytes> encrypt_oaep_sha256(const PublicKey& key, ByteView data) {
  if (auto r = need_rsa(key.kind(), key.type_name(), "public"); !r) return base::fail(r.error());
  auto ctx = ctx_for(key.native());
  size_t len = 0;
  // The size query gives the modulus length, whatever the length of `data`. Data too long for the
  // key is reported as an encryption failure.
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 || !set_oaep(ctx.get()) ||
      EVP_PKEY_encrypt(ctx.get(), nullptr, &len, data.data(), data.size()) != 1) {
    return base::fail(detail::openssl_error("RSA-OAEP encryption failed"));
  }
  Bytes out(len);
  if (EVP_PKEY_encrypt(ctx.get(), out.data(), &len, data.data(), data.size()) != 1) {
    return base::fail(detail::openssl_error("RSA-OAEP encryption failed"));
  }
  out.resize(len);
  return out;
}

base::Result<Bytes> decrypt_oaep_sha256(const PrivateKey& key, ByteView ciphertext) {
  if (auto r = need_rsa(key.kind(), key.type_name(), "private"); !r) return base::fail(r.error());
  auto ctx = ctx_for(key.native());
  size_t len = 0;
  // The size given here is an upper limit, as the message length is unknown until the padding has
  // been removed.
  if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1 || !set_oaep(ctx.get()) ||
      EVP_PKEY_decrypt(ctx.get(), nullptr, &len, ciphertext.data(), ciphertext.size()) != 1) {
    return base::fail(detail::openssl_error("RSA-OAEP decryption failed"));
  }
  Bytes out(len);
  if (EVP_PKEY_decrypt(ctx.get(), out.data(), &len, ciphertext.data(), ciphertext.size()) != 1) {
    return base::fail(detail::openssl_error("RSA-OAEP decryption failed"));
  }
  // Cuts the buffer to the real message: a 5-byte message under a 2048-bit key would otherwise
  // come back with unused bytes after it.
  out.resize(len);
  return out;
}

base::Result<RsaPublicNumbers> rsa_public_numbers(const PublicKey& key) {
  if (auto r = need_rsa(key.kind(), key.type_name(), "public"); !r) return base::fail(r.error());
  BIGNUM* n = nullptr;
  BIGNUM* e = nullptr;
  const bool ok = EVP_PKEY_get_bn_param(key.native(), OSSL_PKEY_PARAM_RSA_N, &n) == 1 &&
                  EVP_PKEY_get_bn_param(key.native(), OSSL_PKEY_PARAM_RSA_E, &e) == 1;
  // Ownership is taken before `ok` is looked at, so a modulus already allocated is freed even when
  // reading the exponent fails.
  detail::BnPtr n_owner(n), e_owner(e);
  if (!ok) return base::fail(detail::openssl_error("cannot read RSA public numbers"));
  // An exponent of 65537 comes out as the three bytes 01 00 01.
  return RsaPublicNumbers{detail::bn_bytes(n), detail::bn_bytes(e)};
}

base::Result<PublicKey> rsa_public_from_numbers(ByteView modulus, ByteView exponent) {
  // Stripping first makes the empty test mean "zero": 00 00 becomes empty and is refused, while 00
  // 01 00 01 becomes 01 00 01. The length limit below then counts significant bytes only.
  ByteView n_bytes = detail::strip_leading_zeros(modulus);
  ByteView e_bytes = detail::strip_leading_zeros(exponent);
  if (n_bytes.empty()) return base::fail("invalid RSA modulus: zero");
  if (e_bytes.empty()) return base::fail("invalid RSA public exponent: zero");
  // BN_bin2bn() takes its length as an int, so this keeps the casts below from overflowing.
  if (n_bytes.size() > INT_MAX || e_bytes.size() > INT_MAX) return base::fail("RSA number too long");
  detail::BnPtr n(BN_bin2bn(n_bytes.data(), static_cast<int>(n_bytes.size()), nullptr));
  detail::BnPtr e(BN_bin2bn(e_bytes.data(), static_cast<int>(e_bytes.size()), nullptr));
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM* params = nullptr;
  // The builder only refers to `n` and `e` until OSSL_PARAM_BLD_to_param() copies their values, so
  // both must stay alive up to that call.
  if (!n || !e || bld == nullptr ||
      OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e.get()) != 1 ||
      (params = OSSL_PARAM_BLD_to_param(bld)) == nullptr) {
    OSSL_PARAM_BLD_free(bld);
    return base::fail(detail::openssl_error("cannot build RSA public key"));
  }
  // `params` is an allocation of its own and outlives the builder; it is freed separately once the
  // key has been made.
  OSSL_PARAM_BLD_free(bld);
  detail::PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* pkey = nullptr;
  const bool ok = ctx && EVP_PKEY_fromdata_init(ctx.get()) == 1 &&
                  EVP_PKEY_fromdata(ctx.get(), &pkey, EVP_PKEY_PUBLIC_KEY, params) == 1;
  // Freed before `ok` is tested, so success and failure both release it.
  OSSL_PARAM_free(params);
  if (!ok) return base::fail(detail::openssl_error("cannot build RSA public key"));
  return PublicKey::adopt(pkey);
}

}  // namespace crypto
