// The launcher's route table: "/connect/..." routes, the front end, the API description page
// and, for every other path, the running application (or the front end when none runs).
#pragma once

#include "launcher/routes/state.h"
#include "net/http/handler.h"

namespace launcher {

// One instance of the route table over `state`. `network_door` marks the TCP listener's
// instance: only there do the routes that require the secret check it, since the window's
// doors are inside the process.
http::Handler route_table(LauncherState& state, bool network_door);

// Whether a request on the TCP door may reach a route that requires the secret: the header
// "Secret" or the query value "secret" must equal the launcher's secret; otherwise this
// answers 401 and returns false.
bool check_secret(const LauncherState& state, http::ResponseWriter& w, const http::Request& r);

}  // namespace launcher
