// Updates of the platform application: the deployment's update manifest lists the versions its
// institution offers; every version newer than the newest installed bundle is downloaded,
// verified against the trust root and installed into the cache. Nothing is reported to the
// caller; every outcome goes to the launcher's log.
#pragma once

#include <string>
#include <vector>

#include "base/json/field.h"
#include "launcher/cache/meta_cache.h"

namespace launcher {

// One entry of the update manifest, a JSON object from version text to entry.
struct UpdateManifestEntry {
  std::string url;
  std::vector<std::string> notes;

  static constexpr auto json_fields() {
    return base::Fields{base::json::field("url", &UpdateManifestEntry::url),
                        base::json::field("notes", &UpdateManifestEntry::notes)};
  }
};

// Reads the update manifest at `update_repo` (the update repository of the last launch
// request's deployment) and installs into `cache`, one after another on the calling thread,
// every listed version newer than the newest installed one. The
// version installed is the one the bundle's own header names. A bundle that fails verification
// is never written, and an installed version's genuine bundle is never replaced by other bytes.
void check_for_updates_and_install(const metaCache& cache, const std::string& update_repo);

}  // namespace launcher
