// NIST P-256 keys and ECDH. Coordinates and shared secrets are unsigned big-endian integers
// without leading zero bytes: 32 bytes long, or shorter when their top bytes are zero (about
// once in 256 values for each byte). Peers derive their keys from exactly these shortened
// forms, so they are never padded here.
#pragma once

#include "base/error.h"
#include "crypto/bytes.h"
#include "crypto/keys.h"

namespace crypto {

// A new P-256 key pair.
base::Result<KeyPair> gen_key_ec();

// The X coordinate of `pubkey`'s point multiplied by `key`'s scalar, not hashed.
// Fails with "Unsupported private key type <type>" or "Unsupported public key type <type>"
// when either key is not an EC key.
base::Result<Bytes> derive_shared_secret(const PrivateKey& key, const PublicKey& pubkey);

// A P-256 public key from X and Y (unsigned big-endian, any length, leading zeros allowed).
// A point that does not lie on P-256 cannot be held by a key and fails.
base::Result<PublicKey> marshal_xy_to_ec_pub(ByteView x_bytes, ByteView y_bytes);

struct EcCoordinates {
  Bytes x;
  Bytes y;
};
// X and Y of an EC public key; any other kind fails with "invalid key type".
base::Result<EcCoordinates> extract_ec_pub_coordinates(const PublicKey& key);

}  // namespace crypto
