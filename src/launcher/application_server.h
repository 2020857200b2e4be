// One launched application behind its own handler chain.
#pragma once

#include "net/http/handler.h"

namespace launcher {

class appServer {
 public:
  virtual ~appServer() = default;
  // Serves every request outside "/connect" and "/swagger" while the application runs.
  virtual void serve_http(http::Request& r, http::ResponseWriter& w) = 0;
};

}  // namespace launcher
