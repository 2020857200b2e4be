// Helpers of the transfers between drives and the platform that other operators share.
#pragma once

#include <string>

#include "base/error.h"

namespace storage::files {

// An entry tag: "%" and the unpadded URL-safe base64 of 6 random bytes (9 characters in all),
// put behind a file's name in its platform directory so that equal names do not collide.
// Fails only when the random source does.
base::Result<std::string> generate_file_tag();

}  // namespace storage::files
