// What serves a namespace whose service failed to start: every request, "documentation"
// included, is answered with "service-failed" carrying the start error.
#pragma once

#include <memory>

#include "base/error.h"
#include "vmcontrol/requests/handler.h"

namespace vmserver::services {

class ServiceFailedHandler : public vmcontrol::Handler {
 public:
  explicit ServiceFailedHandler(base::Error err) : err_(std::move(err)) {}
  void handle(const vmcontrol::Request& req) override;
  std::vector<std::string> methods() const override { return {}; }

 private:
  const base::Error err_;
};

inline std::shared_ptr<ServiceFailedHandler> new_service_failed_handler(base::Error err) {
  return std::make_shared<ServiceFailedHandler>(std::move(err));
}

}  // namespace vmserver::services
