// X.509 certificates and PEM text.
//
// A Certificate is a shared, immutable handle to one parsed certificate; copies refer to the
// same object and any number of threads may use one at once. A default-constructed handle holds
// no certificate; operations given one fail.
//
// Signature checks accept only digests of the SHA-2 family from SHA-256 up (and Ed25519, which
// names no separate digest); MD5, SHA-1 and SHA-224 signatures are refused whatever the key.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "crypto/bytes.h"
#include "crypto/keys.h"

struct x509_st;

namespace crypto {

// One PEM block: "-----BEGIN <type>-----", optional "Key: value" header lines, the base64 body,
// "-----END <type>-----".
struct PemBlock {
  std::string type;
  Bytes bytes;
};

// The first well-formed PEM block in `text`. Text before it is skipped, and so is a BEGIN line
// that does not start a well-formed block (wrong END type, bad base64, no END line): the search
// goes on after it. Blank, tab, CR and LF inside the body are ignored. When `rest` is given it
// is set to the text after the block's END line (or to `text` when no block is found).
std::optional<PemBlock> pem_decode(std::string_view text, std::string_view* rest = nullptr);

// A block of `type` with no headers, the body in lines of 64 characters, each line ended by a
// line feed.
std::string pem_encode(std::string_view type, ByteView bytes);

// The CERTIFICATE blocks of `pem` that parse, as PEM text again; everything else is dropped.
std::string usable_certificates_pem(std::string_view pem);

// Whether a PEM certificate and a PEM private key make one identity: the first certificate and
// the first key found, the key the certificate's.
enum class PemIdentity { ok, no_certificate, no_key, key_mismatch };
PemIdentity check_pem_identity(std::string_view cert_pem, std::string_view key_pem);

// The subject (and issuer) of a self-signed certificate; empty fields are left out.
struct SelfSignedSubject {
  std::string country, organization, organizational_unit, locality, province, common_name;
};

class Certificate {
 public:
  Certificate() = default;

  // Parses one DER certificate; bytes after it are an error.
  static base::Result<Certificate> parse_der(ByteView der);

  // A version 3 certificate authority for `key` (an RSA key), signed by itself with RSA-PSS
  // over SHA-256 (salt 32 bytes): serial 1, valid from now for `validity`, key usages
  // digital signature and certificate signing (critical), extended usages server and client
  // authentication. Errors read "failed to generate self-signed certificate: <reasons>".
  static base::Result<Certificate> self_signed(const SelfSignedSubject& subject, std::chrono::seconds validity,
                                               const PrivateKey& key);

  explicit operator bool() const { return cert_ != nullptr; }

  // The DER encoding, exactly as parsed.
  const Bytes& der() const;
  // The "CERTIFICATE" PEM block of der().
  std::string to_pem() const;
  // The subject's public key.
  base::Result<PublicKey> public_key() const;
  // The subject as one line ("CN=Varnic Root"), for messages.
  std::string subject() const;

  // Whether `issuer` signed this certificate, by the standard check of one chain link: an
  // issuer of version 3 must carry basic constraints; an issuer with basic constraints must be
  // a certificate authority; an issuer that lists key usages must allow certificate signing;
  // this certificate's signature algorithm must be an accepted one, and its signature must
  // verify under the issuer's key. Names, validity dates, path lengths and the like are not
  // looked at.
  base::Result<void> check_signature_from(const Certificate& issuer) const;

  // The same DER bytes.
  bool operator==(const Certificate& other) const;

  // For the other wrappers of this library: the OpenSSL object, still owned by the handle.
  x509_st* native() const { return cert_.get(); }

 private:
  std::shared_ptr<x509_st> cert_;
  std::shared_ptr<const Bytes> der_;
};

}  // namespace crypto
