// Byte strings as the crypto wrappers take and give them.
#pragma once

#include <cstdint>
#include <span>

#include "base/bytes.h"

namespace crypto {

using Bytes = base::Bytes;
// A read-only view of bytes; a Bytes, std::array or C array converts to it.
using ByteView = std::span<const std::uint8_t>;

}  // namespace crypto
