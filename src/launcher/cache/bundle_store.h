// The installed bundle files of the cache folder: each installed application version is one
// apps row plus the file "<n>.szip" beside the database, n being the row's file number.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "launcher/bundles/bundle.h"
#include "launcher/cache/meta_cache.h"

namespace launcher {

// The code of install_bundle's error when the file could not be written.
inline constexpr std::string_view kBundleWriteFailed = "bundle-write-failed";

// Stores a verified bundle: asks the cache for the file number of its name and version, then
// writes `bytes` whole to "<n>.szip" in the cache folder with mode 0700. The bytes go to a
// temporary name beside it first and are renamed into place, so an installed bundle is never
// replaced by a partial one. When the write fails, a cache row made by this call is removed
// again and the error carries the code "bundle-write-failed" (and, for a full disk, wraps an
// error with the code base::kDiskFull); cache errors come back as they are. Holds the cache's
// bundle-file lock. Returns the bundle file's path.
base::Result<std::string> install_bundle(const metaCache& cache, const appMeta& meta, std::string_view bytes);

}  // namespace launcher
