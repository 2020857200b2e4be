/*
 * Adds the configured headers to a response before the wrapped handler runs; without a handler
 * only the headers are added.
 */
#include "launcher/header_manager.h"

namespace launcher {

void HeaderManager::serve_http(http::Request& req, http::ResponseWriter& w) const {
  http::Header& h = w.header();
  for (const auto& [name, values] : Headers) {
    for (const auto& value : values) h.add(name, value);
  }
  if (Handler) Handler(req, w);
}

}  // namespace launcher
