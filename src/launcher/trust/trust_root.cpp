/*
 * Checks RSA signatures against the built-in root certificate, in two ways. verify_signed accepts
 * a chain that ends at the root and whose first certificate made the signature; the other
 * verifiers use the root's own key and share check_with_root, which gives their failures one code.
 * The functions keep no state between calls.
 */
#include "launcher/trust/trust_root.h"

#include "base/log.h"
#include "crypto/hash.h"
#include "crypto/rsa.h"

namespace launcher {

// The PEM text is part of the program, so a failure here is a broken build and no caller could
// recover; that is why it ends the process instead of returning an error.
crypto::Certificate trust_root_certificate() {
  auto block = crypto::pem_decode(trust_root_pem);
  if (!block) base::fatal("error malformed Zandmark public key (bad PEM)");
  auto cert = crypto::Certificate::parse_der(block->bytes);
  if (!cert) base::fatal("error parsing Zandmark certificate: " + cert.error().text());
  return *cert;
}

base::Result<void> verify_signed(std::string_view data, crypto::ByteView signature,
                                 std::span<const crypto::Certificate> chain) {
  // The anchor is checked first: a chain made up under any self-made root would otherwise
  // verify its own signature and links.
  if (chain.empty() || !(chain.back() == trust_root_certificate())) {
    return base::fail_code(std::string(kUntrustedAnchor), "certificate chain does not end at the built-in trust root");
  }
  // The anchor check has refused an empty chain, so front() is valid here. In a chain of one, the
  // root itself is the signer.
  auto key = chain.front().public_key();
  if (!key) return base::fail(base::Error(key.error().text()).with_code(std::string(kBadSignature)).with_cause(key.error()));
  if (auto ok = crypto::verify_pkcs1v15_sha256(*key, crypto::bytes_of(data), signature); !ok) {
    return base::fail(base::Error(ok.error().text()).with_code(std::string(kBadSignature)).with_cause(ok.error()));
  }
  // Each certificate is checked against its successor: three certificates give the links 0 to 1
  // and 1 to 2, and a single one gives none.
  for (std::size_t i = 0; i + 1 < chain.size(); ++i) {
    if (auto ok = chain[i].check_signature_from(chain[i + 1]); !ok) {
      return base::fail(base::Error(ok.error().text()).with_code(std::string(kBadChainLink)).with_cause(ok.error()));
    }
  }
  return {};
}

namespace {

// The cause stays attached, while callers can branch on the code alone.
base::Error bad_signature(const base::Error& cause) {
  return base::Error(cause.text()).with_code(std::string(kBadSignature)).with_cause(cause);
}

// Runs `check` with the root's public key; every failure carries the bad-signature code.
template <typename Check>
base::Result<void> check_with_root(Check check) {
  auto key = trust_root_certificate().public_key();
  if (!key) return base::fail(bad_signature(key.error()));
  if (auto ok = check(*key); !ok) return base::fail(bad_signature(ok.error()));
  return {};
}

}  // namespace

base::Result<void> verify_signed_by_root(std::string_view data, crypto::ByteView signature) {
  return check_with_root([&](const auto& key) { return crypto::verify_pkcs1v15_sha256(key, crypto::bytes_of(data), signature); });
}

base::Result<void> verify_pss_signed_by_root(std::string_view data, crypto::ByteView signature) {
  // The PSS verifier takes a digest, so the data is hashed here first.
  crypto::Bytes digest = crypto::sha256(crypto::bytes_of(data));
  return check_with_root([&](const auto& key) {
    return crypto::verify_pss_sha256(key, digest, signature, crypto::kPssSaltLengthEqualsHash);
  });
}

base::Result<void> verify_digest_signed_by_root(crypto::ByteView digest, crypto::ByteView signature) {
  return check_with_root([&](const auto& key) { return crypto::verify_pkcs1v15_sha256_digest(key, digest, signature); });
}

}  // namespace launcher
