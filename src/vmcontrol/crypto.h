// Random values of the VM-control library, over the crypto layer's random source.
#pragma once

#include <cstddef>
#include <string>

#include "base/bytes.h"
#include "base/error.h"

namespace vmcontrol {

// `n` bytes from the system's cryptographic random source.
base::Result<base::Bytes> random_bytes(std::size_t n);
// A version 4 UUID in its 36-character lower-case text form.
base::Result<std::string> random_uuid();

}  // namespace vmcontrol
