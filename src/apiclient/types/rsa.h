// An RSA public key as the platform exchanges it: JSON {"modulus", "publicExponent"} with both
// numbers in lower-case hexadecimal, and a SHA-256 fingerprint over an SSH-style key blob with
// the key type "vn-rsa".
#pragma once

#include <cstdint>
#include <string>

#include "base/bytes.h"
#include "base/error.h"
#include "base/json/field.h"
#include "base/json/value.h"
#include "base/json/writer.h"
#include "crypto/bytes.h"
#include "crypto/keys.h"

namespace apiclient {

// A handle to an RSA private key (the client never needs more of it than signing).
using RSAPrivateKey = crypto::PrivateKey;

struct RSAPublicKey {
  // Magnitude of the modulus, unsigned big-endian without leading zero bytes (empty for 0).
  base::Bytes n;
  // The JSON form admits a sign; a negative modulus is kept as read so it writes back the same.
  bool n_negative = false;
  std::int64_t e = 0;

  // A new crypto-library key with the same modulus and exponent. Fails for numbers that no
  // RSA key can hold (a zero or negative modulus, an exponent below 1).
  base::Result<crypto::PublicKey> unwrap() const;

  // SHA-256 of: uint32 6, "vn-rsa", uint32 len(e), e, uint32 len(n), n, where e is the
  // exponent as a minimal two's-complement big-endian integer and n the modulus's magnitude
  // with a 0x00 in front when its top bit is set. A zero modulus has no blob and fails.
  base::Result<base::Bytes> fingerprint() const;
  // The fingerprint in padded standard base64 (44 characters).
  base::Result<std::string> fingerprint_str() const;

  // {"modulus": hex of n, "publicExponent": hex of e}.
  void json_write(base::json::Writer& w) const;
  // Takes hexadecimal digits of either case with an optional sign. A bad exponent (checked
  // first) or modulus fails with "varnic/types: failed to unmarshal RSAPublicKey from JSON:
  // invalid exponent: <text>" (or "invalid modulus: <text>") and leaves the key as it was.
  base::Result<void> json_read(const base::json::Value& v);

  bool operator==(const RSAPublicKey&) const = default;
};

// The wire pair behind RSAPublicKey's JSON form.
struct rsaPublicKeyWire {
  std::string modulus;
  std::string public_exponent;
  static constexpr auto json_fields() {
    return base::Fields{base::json::field("modulus", &rsaPublicKeyWire::modulus),
                        base::json::field("publicExponent", &rsaPublicKeyWire::public_exponent)};
  }
};

// From PKIX SubjectPublicKeyInfo DER. Fails with "failed to parse public key DER bytes"
// wrapping the parser's error, or "non-RSA public key decoded from DER".
base::Result<RSAPublicKey> rsa_public_from_der(crypto::ByteView der_bytes);

// The modulus and exponent of a crypto-library RSA key. Fails for a key that is not RSA.
base::Result<RSAPublicKey> wrap_rsa_public_key(const crypto::PublicKey& key);

}  // namespace apiclient
