#include "launcher/routes/table.h"

#include "crypto/hash.h"
#include "launcher/routes/handlers.h"
#include "launcher/reply/middleware.h"
#include "launcher/reply/reply.h"
#include "net/http/file_server.h"
#include "net/http/router.h"
#include "net/http/server.h"

namespace launcher {
namespace {

using H = void (*)(LauncherState&, http::Request&, http::ResponseWriter&);

// A route's handler over the shared state. Its flags let the TCP door judge a request by its
// header alone (see door_route_table), through the one table that also serves it.
struct RouteHandler {
  LauncherState* s;
  H h;
  bool needs_secret;
  bool streams_body;
  // The route's own look at a request's header on the TCP door, after the secret: false, with
  // the refusal written, refuses it before its body is read.
  bool (*check_head)(LauncherState&, const http::Request&, http::ResponseWriter&) = nullptr;
  // The most body bytes the route takes on the TCP door; 0 for none.
  std::size_t max_body = 0;

  void operator()(http::Request& r, http::ResponseWriter& w) const {
    if (needs_secret && !check_secret(*s, w, r)) return;
    h(*s, r, w);
  }
};

struct Table {
  http::Router router;
  HeaderManager headers;
};

Table build_table(LauncherState& state, bool network_door);

}  // namespace

bool check_secret(const LauncherState& state, http::ResponseWriter& w, const http::Request& r) {
  std::string given = r.header.has("Secret") ? r.header.get("Secret") : r.query("secret");
  if (!given.empty() && crypto::constant_time_equal(given, state.config.secret)) return true;
  http::write_error(w, "unauthorized", 401);
  return false;
}

http::Handler route_table(LauncherState& state, bool network_door) {
  return build_table(state, network_door).headers;
}

DoorRouteTable door_route_table(LauncherState& state) {
  auto table = std::make_shared<const Table>(build_table(state, true));
  auto route_of = [table](const http::Request& head) -> const RouteHandler* {
    const http::Handler* h = table->router.find(head);
    return h == nullptr ? nullptr : h->target<RouteHandler>();
  };
  DoorRouteTable door;
  door.handler = table->headers;
  door.accept_head = [table, route_of, s = &state](const http::Request& head, http::ResponseWriter& w) {
    const RouteHandler* route = route_of(head);
    if (route == nullptr || (!route->needs_secret && route->check_head == nullptr)) return true;
    // The refusal carries the headers every reply of the table carries.
    for (const auto& [name, values] : table->headers.headers) {
      for (const auto& value : values) w.header().add(name, value);
    }
    if (route->needs_secret && !check_secret(*s, w, head)) return false;
    return route->check_head == nullptr || route->check_head(*s, head, w);
  };
  door.stream_body = [route_of](const http::Request& head) {
    const RouteHandler* route = route_of(head);
    return route != nullptr && route->streams_body;
  };
  door.body_limit = [route_of, s = &state](const http::Request& head) -> std::size_t {
    if (const RouteHandler* route = route_of(head)) return route->max_body;
    // Past the launcher's own routes: the running application's, when one runs.
    if (!head.path.starts_with("/connect") && !head.path.starts_with("/swagger") && s->running()) {
      return appServer::body_limit(head);
    }
    return 0;
  };
  return door;
}

std::vector<http::RouteEntry> route_entries(LauncherState& state) { return build_table(state, true).router.entries(); }

std::function<bool(const http::Request& head)> window_stream_body(LauncherState& state) {
  auto table = std::make_shared<const Table>(build_table(state, false));
  return [table](const http::Request& head) {
    const http::Handler* h = table->router.find(head);
    const RouteHandler* route = h == nullptr ? nullptr : h->target<RouteHandler>();
    return route != nullptr && route->streams_body;
  };
}

namespace {

Table build_table(LauncherState& state, bool network_door) {
  LauncherState* s = &state;
  auto open = [s](H h) -> http::Handler { return RouteHandler{s, h, false, false}; };
  // Routes that require the secret check it before their handler runs, on the TCP door only:
  // every route that changes state or fetches for the page, so that a foreign web page cannot
  // drive the launcher. The rest serve the launched application and read-only callers.
  auto secret = [s, network_door](H h) -> http::Handler { return RouteHandler{s, h, network_door, false}; };
  // A guarded route that reads a body, once the secret is known.
  auto secret_body = [s, network_door](H h) -> http::Handler {
    return RouteHandler{s, h, network_door, false, nullptr, http::kMaxBodyBytes};
  };
  // A guarded route that reads its body as it arrives (on the TCP door).
  auto secret_streamed = [s, network_door](H h) -> http::Handler {
    return RouteHandler{s, h, network_door, true, nullptr, http::kMaxBodyBytes};
  };

  http::Router router;
  http::Router connect = router.group("/connect");
  connect.use(logging_middleware);
  connect.handle("/apps", secret(routes::get_apps)).method("GET");
  connect.handle("/apps", secret_streamed(routes::new_app)).method("POST");
  connect.handle("/apps", secret_body(routes::delete_app)).method("DELETE");
  connect.handle("/deployments", secret(routes::get_deployments)).method("GET");
  connect.handle("/deployments", secret_body(routes::new_deployment)).method("POST");
  connect.handle("/deployments", secret_body(routes::set_preferred_application_version)).method("PUT");
  connect.handle("/deployments", secret_body(routes::delete_deployment)).method("DELETE");
  connect.handle("/running", secret(routes::get_active)).method("GET");
  connect.handle("/running", secret_body(routes::launch_app)).method("POST");
  connect.handle("/running", secret(routes::kill_active)).method("DELETE");
  connect.handle("/bypass-cors-get-url", secret(routes::get_url_bypass_cors)).method("GET");
  connect.handle("/settings", open(routes::get_settings)).method("GET");
  connect.handle("/settings", secret_body(routes::update_settings)).method("PUT");
  connect.handle("/beforeStop", secret(routes::before_stop)).method("POST");
  connect.handle("/stop", secret(routes::stop)).method("POST");
  connect.handle("/info", open(routes::get_metadata)).method("GET");
  connect.handle("/listen", secret(routes::listen));
  connect.handle("/mfa", open(routes::mfa_setup)).method("GET");
  connect.handle("/mfa", http::Handler(RouteHandler{s, routes::mfa_complete, false, false, routes::mfa_complete_head,
                                                    kMfaResultLimit}))
      .method("POST");
  connect.handle("/update", open(routes::handle_update_info)).method("GET");
  connect.handle("/update", secret_body(routes::handle_update)).method("POST");
  connect.handle("/redirect", open(routes::redirect)).method("GET");
  connect.handle("/os", [](http::Request&, http::ResponseWriter& w) { (void)w.write("darwin"); }).method("GET");

  router.handle_prefix("/connect", http::strip_prefix("/connect", route_logger("CONNECT FRONTEND",
                                                                              http::file_server(s->config.frontend_files))));
  router.handle_prefix("/swagger", http::strip_prefix("/swagger", route_logger("CONNECT SWAGGER",
                                                                              http::file_server(s->config.swagger_files))));
  router.handle_prefix("/", [s](http::Request& r, http::ResponseWriter& w) {
    if (auto running = s->running()) {
      // The application's page is same-origin: no other site may read its replies (its
      // "/config.js" holds the registration token).
      w.header().del("Access-Control-Allow-Origin");
      running->serve_http(r, w);
      return;
    }
    http::serve_files(*s->config.frontend_files, r, w);
  });

  Table table;
  table.router = router;
  HeaderManager& headers = table.headers;
  headers.headers = {
      {"Access-Control-Allow-Origin", {"*"}},
      {"Access-Control-Allow-Methods", {"GET"}},
      {"Access-Control-Allow-Headers",
       {"Accept, Content-Type, Content-Length, Accept-Encoding, X-CSRF-Token, Authorization"}},
  };
  headers.handler = router.handler();
  return table;
}

}  // namespace

}  // namespace launcher
