// Bytes from the system's cryptographically secure random source. Safe to call from any
// number of threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/error.h"
#include "crypto/bytes.h"

namespace crypto {

// Fills the whole of `where`; on failure its content is unspecified.
base::Result<void> random_bytes(std::span<std::uint8_t> where);
// `count` fresh random bytes.
base::Result<Bytes> random_bytes(std::size_t count);

}  // namespace crypto
