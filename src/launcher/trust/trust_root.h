// The built-in trust root and the one check of a signature and its certificate chain. Bundles,
// deployment files (when installed and again at every launch) and self-update downloads are all
// verified here, so the rules cannot drift apart between callers.
//
// Every function works only on its arguments and the constant trust root; any thread may call
// any of them at any time.
#pragma once

#include <span>
#include <string_view>

#include "base/error.h"
#include "crypto/bytes.h"
#include "crypto/x509.h"

namespace launcher {

// The trust root: one self-signed CA certificate as PEM text, with a line break before and
// after the block. The build fixes it (cmake/trust_root.cmake).
extern const std::string_view trust_root_pem;

// Codes of verify_signed's errors.
inline constexpr std::string_view kBadSignature = "bad-signature";
inline constexpr std::string_view kUntrustedAnchor = "untrusted-anchor";
inline constexpr std::string_view kBadChainLink = "bad-chain-link";

// The trust root, parsed anew on every call. A built-in text that is not a PEM certificate
// logs one line and ends the process.
crypto::Certificate trust_root_certificate();

// Verifies an RSASSA-PKCS1-v1_5 SHA-256 `signature` over `data` made by the first certificate
// of `chain`, each certificate signed by the next, the last one being the trust root itself.
// Errors, in the order checked: "untrusted-anchor" (an empty chain, or one that does not end
// at the trust root), "bad-signature" (the verifier's text), "bad-chain-link" (the link
// check's text, see crypto::Certificate::check_signature_from). Validity dates, names,
// extended key usages and revocation are not looked at.
base::Result<void> verify_signed(std::string_view data, crypto::ByteView signature,
                                 std::span<const crypto::Certificate> chain);

// Verifies a signature over `data` made directly by the trust root's key ("bad-signature").
base::Result<void> verify_signed_by_root(std::string_view data, crypto::ByteView signature);
// The same for data already hashed: `digest` is its SHA-256.
base::Result<void> verify_digest_signed_by_root(crypto::ByteView digest, crypto::ByteView signature);

// Verifies an RSASSA-PSS signature over the whole of `data` made by the trust root's key:
// SHA-256, MGF1 with SHA-256, a 32-byte salt ("bad-signature"). Self-update builds are signed
// so.
base::Result<void> verify_pss_signed_by_root(std::string_view data, crypto::ByteView signature);

// The maker's update store for the program itself: an HTTPS folder address ending in "/",
// fixed by the build beside the trust root (cmake/trust_root.cmake).
extern const std::string_view default_update_base_url;

}  // namespace launcher
