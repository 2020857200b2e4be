// The handlers of the launcher's route table, one function per (method, route). Each serves
// one request against the shared state; route_table() decides which need the secret.
#pragma once

#include "launcher/routes/state.h"
#include "net/http/request.h"
#include "net/http/response_writer.h"

namespace launcher::routes {

using Req = http::Request;
using Writer = http::ResponseWriter;

// "/connect/info", "/connect/listen", "/connect/beforeStop", "/connect/stop",
// "/connect/settings" (connect.cpp).
void get_metadata(LauncherState& s, Req& r, Writer& w);
void listen(LauncherState& s, Req& r, Writer& w);
void before_stop(LauncherState& s, Req& r, Writer& w);
void stop(LauncherState& s, Req& r, Writer& w);
// The stop sequence after the reply's status: "server_closed" to the listeners, the cache
// closed, a second's pause, the TCP door closed, and the process ended three seconds later.
void stop_launcher(LauncherState& s);
void get_settings(LauncherState& s, Req& r, Writer& w);
void update_settings(LauncherState& s, Req& r, Writer& w);

// "/connect/running": the running application, launching one, stopping it (running.cpp).
void get_active(LauncherState& s, Req& r, Writer& w);
void launch_app(LauncherState& s, Req& r, Writer& w);
void kill_active(LauncherState& s, Req& r, Writer& w);

// "/connect/apps": installed application bundles (apps.cpp).
void get_apps(LauncherState& s, Req& r, Writer& w);
void new_app(LauncherState& s, Req& r, Writer& w);
void delete_app(LauncherState& s, Req& r, Writer& w);

// "/connect/deployments": installed deployments (deployments.cpp).
void get_deployments(LauncherState& s, Req& r, Writer& w);
void new_deployment(LauncherState& s, Req& r, Writer& w);
void set_preferred_application_version(LauncherState& s, Req& r, Writer& w);
void delete_deployment(LauncherState& s, Req& r, Writer& w);

// "/connect/redirect" (redirect.cpp).
void redirect(LauncherState& s, Req& r, Writer& w);

// "/connect/bypass-cors-get-url": an outside address fetched for the front end (bypass.cpp).
void get_url_bypass_cors(LauncherState& s, Req& r, Writer& w);

// "/connect/mfa": the sign-in window and the hand-over of its result (mfa.cpp).
void mfa_setup(LauncherState& s, Req& r, Writer& w);
void mfa_complete(LauncherState& s, Req& r, Writer& w);
// The TCP door's look at a POST's header: false, with the refusal written, unless a sign-in
// waits for a result from the request's Origin.
bool mfa_complete_head(LauncherState& s, const http::Request& head, Writer& w);

// "/connect/update": where the program's own updates are, and installing one (update.cpp).
void handle_update_info(LauncherState& s, Req& r, Writer& w);
void handle_update(LauncherState& s, Req& r, Writer& w);

}  // namespace launcher::routes
