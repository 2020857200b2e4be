/*
 * Answers a request with an error built from its type and the stored start error.
 */
#include "vmserver/services/service_failed.h"

#include "vmcontrol/requests/request.h"
#include "vmcontrol/wire/errors.h"

namespace vmserver::services {

void ServiceFailedHandler::handle(const vmcontrol::Request& req) {
  vmcontrol::request::error(req, vmcontrol::service_start_failed(req.type, err_));
}

}  // namespace vmserver::services
