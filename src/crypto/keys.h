// Handles to asymmetric keys, and their DER and PEM forms.
//
// A PrivateKey or PublicKey is a shared, immutable handle: copies refer to the same key, and
// the key may be used from any number of threads at once. A default-constructed handle holds
// no key; operations given one fail. Each operation that needs an RSA or an EC key checks the
// handle's kind itself.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "crypto/bytes.h"

struct evp_pkey_st;

namespace crypto {

enum class KeyKind { none, rsa, ec, other };

class PublicKey {
 public:
  PublicKey() = default;

  explicit operator bool() const { return pkey_ != nullptr; }
  KeyKind kind() const;
  // The name of the key's type as the crypto library gives it ("RSA", "EC", "ED25519", ...),
  // or "none" for an empty handle.
  std::string type_name() const;

  // Two handles hold equal keys (same kind and same public parameters).
  bool equals(const PublicKey& other) const;

  // For the other wrappers of this library: the OpenSSL key, still owned by the handle.
  evp_pkey_st* native() const { return pkey_.get(); }
  // Takes over one reference to `pkey` (which may also hold private parts).
  static PublicKey adopt(evp_pkey_st* pkey);

 private:
  std::shared_ptr<evp_pkey_st> pkey_;
};

class PrivateKey {
 public:
  PrivateKey() = default;

  explicit operator bool() const { return pkey_ != nullptr; }
  KeyKind kind() const;
  std::string type_name() const;

  // The public half. It shares this key's object rather than copying the parameters.
  PublicKey public_key() const;

  evp_pkey_st* native() const { return pkey_.get(); }
  static PrivateKey adopt(evp_pkey_st* pkey);

 private:
  std::shared_ptr<evp_pkey_st> pkey_;
};

struct KeyPair {
  PrivateKey private_key;
  PublicKey public_key;
};

// Public keys as PKIX SubjectPublicKeyInfo, DER or PEM ("PUBLIC KEY").
base::Result<Bytes> pub_key_to_der(const PublicKey& key);
base::Result<std::string> pub_key_to_pem(const PublicKey& key);
base::Result<PublicKey> public_key_from_der(ByteView der);
base::Result<PublicKey> public_key_from_pem(std::string_view pem);

// Private keys. Reading accepts PKCS#8 and the traditional forms (PKCS#1 for RSA, SEC 1 for
// EC), DER or PEM; encrypted keys are refused, never prompted for.
base::Result<PrivateKey> private_key_from_der(ByteView der);
base::Result<PrivateKey> private_key_from_pem(std::string_view pem);
// PKCS#8 PrivateKeyInfo, unencrypted; PEM "PRIVATE KEY".
base::Result<Bytes> private_key_to_pkcs8_der(const PrivateKey& key);
base::Result<std::string> private_key_to_pkcs8_pem(const PrivateKey& key);
// PKCS#1 RSAPrivateKey; PEM "RSA PRIVATE KEY". RSA keys only.
base::Result<Bytes> private_key_to_pkcs1_der(const PrivateKey& key);
base::Result<std::string> private_key_to_pkcs1_pem(const PrivateKey& key);

}  // namespace crypto
