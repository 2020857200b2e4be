// A handler that adds a fixed set of response headers before handing the request on. The
// launcher wraps its whole router in one (CORS headers); each application server wraps its
// router in another (content security policy, caching).
#pragma once

#include "net/http/handler.h"
#include "net/http/header.h"

namespace launcher {

// Holds no state besides its fixed map, so one value serves every request thread at once.
struct HeaderManager {
  // Header name -> values, added in order under the canonical name.
  http::Header::Map Headers;
  http::Handler Handler;

  // Adds (never sets) each value, so values already present stay and the wrapped handler may
  // still replace them; then calls Handler with the same request and writer.
  void serve_http(http::Request& req, http::ResponseWriter& w) const;
  void operator()(http::Request& req, http::ResponseWriter& w) const { serve_http(req, w); }
};

}  // namespace launcher
