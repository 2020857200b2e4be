// RSA: key generation, PSS and PKCS#1 v1.5 signatures with SHA-256, OAEP with SHA-256, and the
// public numbers. Every function checks that the key it is given is an RSA key. Errors of the
// crypto library come back with the library's reason in the text.
#pragma once

#include "base/error.h"
#include "crypto/bytes.h"
#include "crypto/keys.h"

namespace crypto {

// A new 2048-bit key with public exponent 65537.
base::Result<PrivateKey> gen_key_rsa();
// A new key of `bits` bits with public exponent 65537.
base::Result<PrivateKey> gen_key_rsa(int bits);
// The public half of `key`, sharing its object.
PublicKey rsa_pub_from_key(const PrivateKey& key);

// PSS salt lengths besides a plain byte count.
// Auto: signing uses a salt as long as the digest; verifying accepts any salt length.
inline constexpr int kPssSaltLengthAuto = 0;
// A salt exactly as long as the digest (32 bytes), both when signing and when verifying.
inline constexpr int kPssSaltLengthEqualsHash = -1;

// RSASSA-PSS of a 32-byte SHA-256 digest, which is not hashed again; MGF1 with SHA-256 and a
// fresh random salt of `salt_length` bytes (or one of the constants above).
base::Result<Bytes> sign_pss_sha256(const PrivateKey& key, ByteView digest, int salt_length);
// Succeeds only for a valid signature of `digest` whose salt matches `salt_length`.
base::Result<void> verify_pss_sha256(const PublicKey& key, ByteView digest, ByteView signature,
                                     int salt_length);

// RSASSA-PKCS1-v1_5 with SHA-256 over `message` (hashed here).
base::Result<Bytes> sign_pkcs1v15_sha256(const PrivateKey& key, ByteView message);
base::Result<void> verify_pkcs1v15_sha256(const PublicKey& key, ByteView message,
                                          ByteView signature);
// The same check for a message already hashed: `digest` is its 32-byte SHA-256.
base::Result<void> verify_pkcs1v15_sha256_digest(const PublicKey& key, ByteView digest,
                                                 ByteView signature);

// RSAES-OAEP with SHA-256 for the hash and MGF1, an empty label and a fresh random seed.
// `data` may hold at most the modulus length less 66 bytes (190 for 2048 bits).
base::Result<Bytes> encrypt_oaep_sha256(const PublicKey& key, ByteView data);
base::Result<Bytes> decrypt_oaep_sha256(const PrivateKey& key, ByteView ciphertext);

// Modulus and public exponent as unsigned big-endian bytes without leading zeros.
struct RsaPublicNumbers {
  Bytes modulus;
  Bytes exponent;
};
base::Result<RsaPublicNumbers> rsa_public_numbers(const PublicKey& key);
// An RSA public key from unsigned big-endian modulus and exponent (leading zeros allowed).
base::Result<PublicKey> rsa_public_from_numbers(ByteView modulus, ByteView exponent);

}  // namespace crypto
