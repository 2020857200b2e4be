// The launcher's route table: "/connect/..." routes, the front end, the API description page
// and, for every other path, the running application (or the front end when none runs).
#pragma once

#include <functional>

#include "launcher/routes/state.h"
#include "net/http/handler.h"
#include "net/http/router.h"

namespace launcher {

// One instance of the route table over `state`. `network_door` marks the TCP listener's
// instance: only there do the routes that require the secret check it, since the window's
// doors are inside the process.
http::Handler route_table(LauncherState& state, bool network_door);

// The TCP listener's instance of the route table with the two hooks its server runs on a
// request's header, before any body byte is read. Each is safe from many threads at once.
struct DoorRouteTable {
  http::Handler handler;
  // False, with 401 written as the route itself would answer, when the route that would serve
  // the request requires the secret and the header does not carry it; a refused request never
  // has its body read.
  std::function<bool(const http::Request& head, http::ResponseWriter& w)> accept_head;
  // True for the routes that read their body as it arrives instead of whole.
  std::function<bool(const http::Request& head)> stream_body;
  // The most body bytes the route that would serve the request takes; 0 for the routes that
  // take none, the file trees and every path no route names among them.
  std::function<std::size_t(const http::Request& head)> body_limit;
};
DoorRouteTable door_route_table(LauncherState& state);
// The window's door: the table route_table(state, false) serves, and which of its requests the
// asset scheme hands over as their bodies arrive (the same routes as on the TCP door).
std::function<bool(const http::Request& head)> window_stream_body(LauncherState& state);

// Whether a request on the TCP door may reach a route that requires the secret: the header
// "Secret" or the query value "secret" must equal the launcher's secret; otherwise this
// answers 401 and returns false.
bool check_secret(const LauncherState& state, http::ResponseWriter& w, const http::Request& r);

// The routes of the table, in the order they are tried (the API description is checked
// against them).
std::vector<http::RouteEntry> route_entries(LauncherState& state);

}  // namespace launcher
