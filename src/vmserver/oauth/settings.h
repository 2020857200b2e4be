// The OAuth client settings of the program: "storage-providers.json" in the cache folder.
//
//   {"trustedRootsPEM": "...",
//    "dropbox": {"clientID": "...", "clientSecret": "...", "authURL": "...", "tokenURL": "...",
//                "apiRoots": {"api": "..."}},
//    "box": {...}, "onedrive": {...}, "googledrive": {...}}
//
// Everything is optional: a missing endpoint or API root keeps the provider's public one, a
// missing client leaves the provider unable to start a flow. The file holds client secrets, so
// it is read only when it is a regular file (not a link) owned by the user with no group or
// other bits; otherwise it is ignored with a log line saying why. A provider whose authURL or
// tokenURL is not https is ignored, with a log line. Nothing of the file's content is ever
// logged.
#pragma once

#include <filesystem>
#include <string>

#include "base/error.h"

namespace vmserver::oauth {

inline constexpr const char* kSettingsFile = "storage-providers.json";

// Reads `cache_dir`/storage-providers.json and installs its values over the public defaults. A
// missing file installs the defaults alone; a file that cannot be read or parsed fails and
// changes nothing.
base::Result<void> load_provider_settings(const std::filesystem::path& cache_dir);

// PEM text of the roots to trust for the providers' HTTPS endpoints; empty: the system's.
std::string trusted_roots_pem();

}  // namespace vmserver::oauth
