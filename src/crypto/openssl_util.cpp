/*
 * Turns OpenSSL's per-thread error queue, memory BIOs and big numbers into the program's own
 * errors, byte vectors and strings. The functions keep no state of their own; what they return is
 * copied out, except strip_leading_zeros(), whose result still points into the caller's bytes.
 */
#include "crypto/openssl_util.h"

#include <openssl/crypto.h>
#include <openssl/err.h>

namespace crypto::detail {

base::Error openssl_error(std::string_view context) {
  std::string reasons;
  unsigned long code;
  // ERR_get_error() removes the oldest entry each time, so reasons are joined in the order they
  // arose and the loop ends with the queue empty.
  while ((code = ERR_get_error()) != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    // Only the reason part is useful to a reader; the numeric prefix and library path are not.
    const char* reason = ERR_reason_error_string(code);
    if (!reasons.empty()) reasons += "; ";
    reasons += reason != nullptr ? reason : buf;
  }
  if (reasons.empty()) return base::Error(std::string(context));
  return base::Error(std::string(context) + ": " + reasons);
}

void clear_openssl_errors() { ERR_clear_error(); }

void wipe(Bytes& secret) {
  // Must precede clear(), after which size() is 0 and nothing would be overwritten.
  if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
  secret.clear();
}

Bytes bio_bytes(BIO* bio) {
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  if (len <= 0 || data == nullptr) return {};
  return Bytes(reinterpret_cast<const std::uint8_t*>(data),
               reinterpret_cast<const std::uint8_t*>(data) + len);
}

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  if (len <= 0 || data == nullptr) return {};
  return std::string(data, static_cast<std::size_t>(len));
}

Bytes bn_bytes(const BIGNUM* bn) {
  Bytes out(static_cast<std::size_t>(BN_num_bytes(bn)));
  if (!out.empty()) BN_bn2bin(bn, out.data());
  return out;
}

ByteView strip_leading_zeros(ByteView bytes) {
  std::size_t i = 0;
  while (i < bytes.size() && bytes[i] == 0) ++i;
  return bytes.subspan(i);
}

}  // namespace crypto::detail
