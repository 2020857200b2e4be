#include "crypto/random.h"

#include <openssl/rand.h>

#include <algorithm>
#include <climits>

#include "crypto/openssl_util.h"

namespace crypto {

base::Result<void> random_bytes(std::span<std::uint8_t> where) {
  while (!where.empty()) {
    // RAND_bytes takes an int count.
    std::size_t n = std::min<std::size_t>(where.size(), INT_MAX);
    if (RAND_bytes(where.data(), static_cast<int>(n)) != 1) {
      return base::fail(detail::openssl_error("secure random source failed"));
    }
    where = where.subspan(n);
  }
  return {};
}

base::Result<Bytes> random_bytes(std::size_t count) {
  Bytes out(count);
  if (auto r = random_bytes(std::span<std::uint8_t>(out)); !r) return base::fail(r.error());
  return out;
}

}  // namespace crypto
