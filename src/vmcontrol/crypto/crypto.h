// Randomness, keys, signatures and authenticated encryption of the VM-control library: a thin
// layer over the crypto library that fixes the choices the library's peers rely on (P-256 keys
// only, PKIX DER, RSA-PSS with a 32-byte salt, AES-GCM without additional data and with the tag
// apart). All functions are safe to call from any number of threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "base/bytes.h"
#include "base/error.h"
#include "crypto/aes_gcm.h"
#include "crypto/bytes.h"
#include "crypto/keys.h"

namespace vmcontrol {

// `n` bytes from the system's cryptographic random source.
base::Result<base::Bytes> random_bytes(std::size_t n);
// Fills the whole of `where` from the same source.
base::Result<void> random_bytes(std::span<std::uint8_t> where);
// A version 4 UUID in its 36-character lower-case text form.
base::Result<std::string> random_uuid();
// `length` characters, each drawn uniformly from a-z, A-Z and 0-9 (without modulo bias).
base::Result<std::string> random_alphanumeric_string(std::size_t length);

// A new P-256 key pair.
base::Result<crypto::KeyPair> generate_key();
// The key's PKIX SubjectPublicKeyInfo DER (91 bytes for a P-256 key).
base::Result<base::Bytes> key_to_der(const crypto::PublicKey& key);
// The public key that PKIX DER holds, of any kind the crypto library knows.
base::Result<crypto::PublicKey> key_from_der(crypto::ByteView der_bits);
// The P-256 public key that PKIX DER holds, written with id-ecPublicKey or with one of the two
// id-ecDH identifiers browsers use. Any other curve fails with "unsupported curve NAME: P-256
// required"; a point off the curve fails in the parser.
base::Result<crypto::PublicKey> public_ecdh_key_from_der(crypto::ByteView key);
// The same SubjectPublicKeyInfo with an id-ecDH algorithm (1.3.132.1.12 or 1.3.132.112)
// rewritten to id-ecPublicKey; other algorithms are kept. The parameters must be a named curve.
// Fails with "invalid DER: <reason>".
base::Result<base::Bytes> convert_ecdh_to_ec_pub(crypto::ByteView der);

base::Bytes sha256(crypto::ByteView data);

// RSA-PSS over a 32-byte SHA-256 digest (not hashed again), MGF1-SHA-256, a 32-byte salt.
// Another key kind fails with "SignPSS: expected an RSA private key, got TYPE".
base::Result<base::Bytes> sign_pss(const crypto::PrivateKey& key, crypto::ByteView hashed);
// Accepts only valid signatures whose salt is 32 bytes.
// Another key kind fails with "VerifyPSS: expected an RSA public key, got TYPE".
base::Result<void> verify_pss(const crypto::PublicKey& key, crypto::ByteView hashed, crypto::ByteView signature);

// The X coordinate of the ECDH product, big-endian without leading zero bytes (so sometimes
// shorter than 32 bytes; peers hash exactly this form). Both keys must be P-256 keys:
// "Unsupported private key type TYPE", "Unsupported public key type TYPE", or
// "unsupported curve NAME: P-256 required". Call it qualified: for these argument types the
// crypto library's own derive_shared_secret is found as well.
base::Result<base::Bytes> derive_shared_secret(const crypto::PrivateKey& key, const crypto::PublicKey& pubkey);

// `keylen` bytes of PBKDF2 with HMAC-SHA-256.
base::Bytes pbkdf2_sha256(crypto::ByteView secret, crypto::ByteView salt, int iterations, std::size_t keylen);

// AES-128, -192 or -256 by the key's length, GCM with a 12-byte nonce and no additional data.
base::Result<crypto::GcmSealed> encrypt_aes_gcm(crypto::ByteView key, crypto::ByteView nonce, crypto::ByteView msg);
// Opens ciphertext ‖ tag: only their concatenation matters.
base::Result<base::Bytes> decrypt_aes_gcm(crypto::ByteView key, crypto::ByteView nonce, crypto::ByteView ciphertext,
                                          crypto::ByteView tag);

// Kept for callers that switch the FIPS mode around an operation; this program has none.
void set_fips_mode();
void set_fips_mode_off();

}  // namespace vmcontrol
