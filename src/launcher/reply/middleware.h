// Wrappers around the launcher's and the application servers' route tables: fixed response
// headers and request logging. The launcher wraps its whole router in a HeaderManager (CORS
// headers); each application server wraps its router in another (content security policy,
// caching).
#pragma once

#include "net/http/handler.h"
#include "net/http/header.h"

#include <string>
#include <string_view>

namespace launcher {

// Holds no state besides its fixed map, so one value serves every request thread at once.
struct HeaderManager {
  // Header name -> values, added in order under the canonical name.
  http::Header::Map headers;
  http::Handler handler;

  // Adds (never sets) each value, so values already present stay and the wrapped handler may
  // still replace them; then calls `handler` with the same request and writer.
  void serve_http(http::Request& req, http::ResponseWriter& w) const;
  void operator()(http::Request& req, http::ResponseWriter& w) const { serve_http(req, w); }
};


// `uri` with the value of every "secret" query parameter shown as "…", so that a logged
// request line never carries the launcher's secret.
std::string redact_secret(std::string_view uri);

// `uri` with the secret and an OAuth return's "code" and "state" redacted as redact_secret does.
std::string redact_request_line(std::string_view uri);

// Prints "[<name>] <method>\t<url>\t\n" on standard output for each request, its secret and
// OAuth values redacted, then passes it on.
http::Handler route_logger(std::string name, http::Handler handler);

// Logs "Method: %s URI: %s" (the URI as the client sent it, its secret redacted) before the
// handler runs.
http::Handler logging_middleware(http::Handler handler);

}  // namespace launcher
