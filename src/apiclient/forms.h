// Encrypted form submissions. A form publishes a P-256 public key as text: the X coordinate,
// "|", the Y coordinate, each as unpadded base64url of its big-endian bytes without leading
// zero bytes (87 characters for two 32-byte coordinates, shorter when one has leading zeros).
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "crypto/keys.h"

namespace apiclient {

struct SubmitFormDataWithTokenOpts {
  std::string token;     // the form token
  std::string form_pub;  // the form's public key text
  base::Bytes data;
  std::map<std::string, base::Bytes> attachments;  // name to content
};

// The key text of an EC public key. Fails with "failed to extract X and Y from public key"
// wrapping "invalid key type" for another kind of key.
base::Result<std::string> encode_form_pub_key(const crypto::PublicKey& key);

// The P-256 public key of a key text. Fails with "Quillet key format mismatch" unless the text
// has exactly one "|", with "error decoding x part" / "error decoding y part" wrapping the
// decoder's error, and with "form public key is not a point of P-256" wrapping the reason when
// the coordinates do not lie on the curve.
base::Result<crypto::PublicKey> decode_form_pub_key(std::string_view text);

}  // namespace apiclient
