// The record "/connect/running" answers with: the application that runs, and where.
#pragma once

#include <string>

#include "base/json/field.h"
#include "launcher/bundles/app_version.h"

namespace launcher::routes {

// Shapes the JSON reply that describes the running application. The strings in json_fields(), not
// the member names, set the keys a client sees: logo_url goes out as "logoURL".
struct iActiveApplication {
  std::string application;
  std::string deployment;
  std::string logo_url;
  IVersion version;
  // Filled from LauncherState::base_url(), so it is empty while the port is still 0.
  std::string address;

  static constexpr auto json_fields() {
    return base::Fields{base::json::field("application", &iActiveApplication::application),
                        base::json::field("deployment", &iActiveApplication::deployment),
                        base::json::field("logoURL", &iActiveApplication::logo_url),
                        base::json::field("version", &iActiveApplication::version),
                        base::json::field("address", &iActiveApplication::address)};
  }
};

}  // namespace launcher::routes
