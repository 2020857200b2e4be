// Updates of the platform application: the deployment's update manifest lists the versions its
// institution offers; every version newer than the newest installed bundle is downloaded,
// verified against the trust root and installed into the cache. Nothing is reported to the
// caller; every outcome goes to the launcher's log.
#pragma once

#include <string>
#include <tuple>
#include <vector>

#include "base/json/field.h"

namespace launcher {

class VarnicConnect;

// One entry of the update manifest, a JSON object from version text to entry.
struct UpdateManifestEntry {
  std::string URL;
  std::vector<std::string> Notes;

  static constexpr auto json_fields() {
    return std::tuple{base::json::field("url", &UpdateManifestEntry::URL),
                      base::json::field("notes", &UpdateManifestEntry::Notes)};
  }
};

// Reads the update repository of the last launch request's deployment and installs, one after
// another on the calling thread, every listed version newer than the newest installed one. The
// version installed is the one the bundle's own header names. A bundle that fails verification
// is never written, and an installed version's genuine bundle is never replaced by other bytes.
void check_for_updates_and_install(VarnicConnect& connect);

}  // namespace launcher
