// Byte strings as the crypto wrappers take and give them.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "base/bytes.h"

namespace crypto {

using Bytes = base::Bytes;
// A read-only view of bytes; a Bytes, std::array or C array converts to it.
using ByteView = std::span<const std::uint8_t>;

// The bytes of a text, without a copy; valid while the text is.
inline ByteView bytes_of(std::string_view s) {
  return ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

}  // namespace crypto
