// The counter that moves a cipher half's nonce on after each sealed frame.
#pragma once

#include <cstdint>
#include <span>

#include "base/error.h"

namespace vmcontrol {

// Adds one to a big-endian counter in place; when every byte was 255 (or there are none) all
// bytes wrap to 0 and "exhausted nonce of N bytes" is returned.
base::Result<void> increment_nonce(std::span<std::uint8_t> nonce);

}  // namespace vmcontrol
