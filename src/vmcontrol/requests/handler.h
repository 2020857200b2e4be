// A request service: the handler a connection hands every request of one namespace ("core",
// "fs", "drives", "accessDirectories", "um").
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "vmcontrol/wire/records.h"

namespace vmcontrol {

class Handler {
 public:
  Handler() = default;
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;
  virtual ~Handler() = default;

  // Serves one request of the handler's namespace: dispatches on its target and answers it,
  // normally through request::extract_and_proceed or request::check_perms_and_proceed. A
  // target it does not serve is answered with bad_request_type(). Called from many threads at
  // once, one per request.
  virtual void handle(const Request& req) = 0;
  // The method names the handler serves.
  virtual std::vector<std::string> methods() const = 0;
};

// Handlers by namespace.
using HandlerMap = std::map<std::string, std::shared_ptr<Handler>, std::less<>>;

}  // namespace vmcontrol
