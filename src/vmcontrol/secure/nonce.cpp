/*
 * Adds with carry, from the last byte towards the first.
 */
#include "vmcontrol/secure/nonce.h"

#include <string>

namespace vmcontrol {

base::Result<void> increment_nonce(std::span<std::uint8_t> nonce) {
  for (std::size_t i = nonce.size(); i-- > 0;) {
    if (nonce[i] < 255) {
      ++nonce[i];
      return {};
    }
    // The carry moves one byte left: {1, 255} becomes {2, 0}.
    nonce[i] = 0;
  }
  return base::fail("exhausted nonce of " + std::to_string(nonce.size()) + " bytes");
}

}  // namespace vmcontrol
