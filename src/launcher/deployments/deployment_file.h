// Signed deployment files. A deployment file is a JSON configuration, the separator
// "[ENDCONFIGURATION]", one PEM block holding the signature (RSASSA-PKCS1-v1_5 with SHA-256
// over the configuration's bytes exactly as they stand before the separator), then the PEM
// certificates of the signing key's chain, signer first, each further one the issuer of the
// one before. Text outside the blocks is skipped; a second separator ends the file. The
// chain's only anchor is the built-in trust root.
//
// parse_deployment works only on its argument and the constant trust root; any thread may
// call it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "crypto/bytes.h"
#include "crypto/x509.h"

namespace launcher {

inline constexpr std::string_view kEndConfiguration = "[ENDCONFIGURATION]";

// Error texts (and codes) of a file that does not follow the format.
inline constexpr std::string_view kBadLaunchConfiguration = "bad-launch-configuration";
inline constexpr std::string_view kBadDeploymentSignaturePem = "bad-deployment-signature-pem";
// An enclave configuration whose "name", "logoURL" or "enclaves" has the wrong type.
inline constexpr std::string_view kBadEnclaveConfiguration = "bad-enclave-configuration";

// A verified deployment file.
struct deploymentContent {
  // The configuration, byte for byte.
  std::string configuration;
  // The decoded bytes of the signature block.
  crypto::Bytes signature;
  // The file's certificates in file order, then the trust root.
  std::vector<crypto::Certificate> certificate_chain;
};

// Splits and verifies a deployment file:
// - the configuration must decode as a launch configuration (the decoder's error is logged;
//   "bad-launch-configuration"), and one that names enclaves as an enclave configuration
//   ("bad-enclave-configuration");
// - a PEM block must follow the separator ("bad-deployment-signature-pem", also for a file
//   without separator);
// - each later block must be a DER certificate (the parser's error);
// - the first certificate of the chain (the trust root when the file has none) must verify the
//   signature (the verifier's error), and each certificate must be signed by the next one
//   (the link check's error, see crypto::Certificate::check_signature_from).
// Validity dates, names, extended key usages and revocation are not looked at.
base::Result<deploymentContent> parse_deployment(std::string_view file);

// Whether an error of parse_deployment means the file does not follow the format at all, as
// opposed to one whose signature or chain does not hold.
bool is_malformed_deployment_error(const base::Error& err);

}  // namespace launcher
