// The launcher's settings record. It is stored as one JSON text; a text never saved reads as
// "{}", which leaves every field at its zero value.
#pragma once

#include <cstdint>
#include <string>

#include "base/json/field.h"
#include "base/json/value.h"

namespace launcher {

struct Settings {
  // The port tried first when it lies in 8080..8090; any other value leaves it to the scan.
  std::int64_t application_port = 0;
  // A browser name or path, or an object with a "command" member; null or "" for none.
  base::json::Value preferred_browser;
  // Empty selects the built-in update address.
  std::string connect_update_base_url;
  // Read only by the front end (order of the deployment grid).
  bool sort_deps = false;

  static constexpr auto json_fields() {
    return base::Fields{
        base::json::field("applicationPort", &Settings::application_port),
        base::json::field("preferredBrowser", &Settings::preferred_browser),
        base::json::field("connectUpdateBaseURL", &Settings::connect_update_base_url),
        base::json::field("sortDeps", &Settings::sort_deps),
    };
  }
};

}  // namespace launcher
