// The installed bundle files of the cache folder: each installed application version is one
// apps row plus the file "<n>.szip" beside the database, n being the row's file number.
//
// A bundle is installed so that an interruption at any moment (a failure, a kill, a full disk)
// leaves either the old state or the new one: the bytes go to a temporary file in the cache
// folder and are flushed to disk, then one cache transaction makes the row, renames the file
// into place and commits. Whatever a killed process left behind is removed at the next start
// by clean_bundle_folder.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "launcher/bundles/bundle.h"
#include "launcher/cache/meta_cache.h"

namespace launcher {

// The code of an install's error when the file could not be written or put in place; a full
// disk also carries base::kDiskFull.
inline constexpr std::string_view kBundleWriteFailed = "bundle-write-failed";
// The code of receive_bundle's error when the bytes are no genuine bundle (its cause is the
// check's error: "not-an-application", "bad-signature" or "bad-app-meta").
inline constexpr std::string_view kBundleInvalid = "bundle-invalid";

// Stores a verified bundle held in memory as "<n>.szip" (mode 0700) in the cache folder, n being
// the file number of its name and version (see metaCache::install_application). Holds the
// cache's bundle-file lock while the row and the file change. Returns the file's path.
base::Result<std::string> install_bundle(const metaCache& cache, const appMeta& meta, std::string_view bytes);

struct ReceivedBundle {
  appMeta meta;
  std::string path;
  std::uint64_t size = 0;
};

// Hands each piece of a body to the sink it is given, in order; Request::read_body is one.
using BundleSource =
    std::function<base::Result<std::uint64_t>(const std::function<base::Result<void>(std::string_view)>& sink)>;

// Receives a bundle from `source` straight into a temporary file of the cache folder, hashing
// it on the way (no copy of the whole bundle is held), then installs it as install_bundle does.
// Errors: the source's own (a body that broke off), "bundle-invalid", "bundle-write-failed", or
// the cache's. Nothing is left behind on any of them.
base::Result<ReceivedBundle> receive_bundle(const metaCache& cache, const BundleSource& source);

// Removes what an interrupted install left in the cache folder: temporary files of other
// processes ("*.tmp-*") and "<n>.szip" files that no row names. Only the instance holding the
// single-instance lock may call it; the temporary files of this process's own installs under way
// are left alone. Returns how many files it removed.
base::Result<int> clean_bundle_folder(const metaCache& cache);

}  // namespace launcher
