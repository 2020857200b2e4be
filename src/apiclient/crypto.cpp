/*
 * Turns the platform's key record into an RSA key and encrypts under it; a failed unwrap is
 * returned unchanged.
 */
#include "apiclient/crypto.h"

namespace apiclient {

base::Result<crypto::Bytes> encrypt_oaep_sha256(const RSAPublicKey& key, crypto::ByteView data) {
  auto pub = key.unwrap();
  if (!pub) return std::unexpected(pub.error());
  return crypto::encrypt_oaep_sha256(*pub, data);
}

}  // namespace apiclient
