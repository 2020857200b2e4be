#include "crypto/random.h"

#include <sys/random.h>

#include <cerrno>

#include "base/fs.h"

namespace crypto {

// Straight from the kernel: the library's generator would first load its configuration and
// providers, which costs a start-up that needs a few random bytes more than the bytes do.
base::Result<void> random_bytes(std::span<std::uint8_t> where) {
  while (!where.empty()) {
    ssize_t n = ::getrandom(where.data(), where.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::fail(base::errno_error("secure random source failed", errno));
    }
    where = where.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

base::Result<Bytes> random_bytes(std::size_t count) {
  Bytes out(count);
  if (auto r = random_bytes(std::span<std::uint8_t>(out)); !r) return base::fail(r.error());
  return out;
}

}  // namespace crypto
