/*
 * Wrappers around an http::Handler: one adds a fixed set of headers to each reply, the others log
 * the request before passing it on unchanged.
 */
#include "launcher/routes/middleware.h"

#include <cstdio>

#include "base/log.h"

namespace launcher {

void HeaderManager::serve_http(http::Request& req, http::ResponseWriter& w) const {
  http::Header& h = w.header();
  // Added before the handler runs, since headers must be in place when it sends its status; add()
  // keeps several values under one name.
  for (const auto& [name, values] : headers) {
    for (const auto& value : values) h.add(name, value);
  }
  if (handler) handler(req, w);
}


http::Handler route_logger(std::string name, http::Handler handler) {
  return [name = std::move(name), handler = std::move(handler)](http::Request& r, http::ResponseWriter& w) {
    std::string line = "[" + name + "] " + r.method + "\t" + r.url_text() + "\t\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    handler(r, w);
  };
}

http::Handler logging_middleware(http::Handler handler) {
  return [handler = std::move(handler)](http::Request& r, http::ResponseWriter& w) {
    base::log_line("Method: " + r.method + " URI: " + r.request_uri);
    handler(r, w);
  };
}

}  // namespace launcher
