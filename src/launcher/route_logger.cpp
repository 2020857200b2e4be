/*
 * Wraps a request handler in one that first reports the request, then calls the wrapped handler
 * with the same request and writer; each returned closure owns its handler, so the wrappers can be
 * nested.
 */
#include "launcher/route_logger.h"

#include <cstdio>

#include "base/log.h"

namespace launcher {

http::Handler routeLogger(std::string name, http::Handler handler) {
  return [name = std::move(name), handler = std::move(handler)](http::Request& r, http::ResponseWriter& w) {
    std::string line = "[" + name + "] " + r.method + "\t" + r.url_text() + "\t\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    handler(r, w);
  };
}

http::Handler loggingMiddleware(http::Handler handler) {
  return [handler = std::move(handler)](http::Request& r, http::ResponseWriter& w) {
    base::log_line("Method: " + r.method + " URI: " + r.request_uri);
    handler(r, w);
  };
}

}  // namespace launcher
