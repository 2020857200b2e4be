// Request logging of the launcher's route table.
#pragma once

#include <string>

#include "net/http/handler.h"

namespace launcher {

// Prints "[<name>] <method>\t<url>\t\n" on standard output for each request, then passes it on.
http::Handler routeLogger(std::string name, http::Handler handler);

// Logs "Method: %s URI: %s" (the URI exactly as the client sent it) before the handler runs.
http::Handler loggingMiddleware(http::Handler handler);

}  // namespace launcher
