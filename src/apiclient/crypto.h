// The client's encryption formats on top of src/crypto: PKCS#7, SHA-256 over parts, RSA-PSS,
// AES-CBC with the client's IV layouts (all in src/crypto), and RSA-OAEP under a platform
// RSAPublicKey (here).
#pragma once

#include "apiclient/types/rsa.h"
#include "base/error.h"
#include "crypto/aes_cbc.h"
#include "crypto/bytes.h"
#include "crypto/hash.h"
#include "crypto/pkcs7.h"
#include "crypto/rsa.h"

namespace apiclient {

// RSAES-OAEP with SHA-256 (hash and MGF1), an empty label and a fresh random seed under the
// key's modulus and exponent. At most the modulus length less 66 bytes can be encrypted.
base::Result<crypto::Bytes> encrypt_oaep_sha256(const RSAPublicKey& key, crypto::ByteView data);

}  // namespace apiclient
