/*
 * Finds the table entry for a request by comparing names in order, and holds the role check and
 * action line that entries made by with_params and without_params run before their action. A
 * service's table and pre-check are const, so concurrent requests only read them. When two entries
 * share a name, the earlier one serves the request.
 */
#include "vmserver/services/frame.h"

#include "vmcontrol/logger/logger.h"
#include "vmcontrol/wire/user_records.h"
#include "vmcontrol/wire/errors.h"

namespace vmserver::services {

namespace detail {

base::Result<void> check_role_and_log(const vmcontrol::Request& req, RoleNeeded role, const std::string& log_text) {
  auto session = vmcontrol::request::session(req);
  // A request without a session counts as lacking the role.
  if (role == RoleNeeded::manager && !(session && session->can_manage())) {
    return base::fail(vmcontrol::insufficient_role(req.type, vmcontrol::RoleManager));
  }
  if (!log_text.empty()) {
    vmcontrol::Context ctx{session && session->user ? session->user->id : std::string()};
    vmcontrol::get_logger().info_with_context(ctx, "%s", log_text.c_str());
  }
  return {};
}

}  // namespace detail

Service::Service(std::vector<Method> methods, PreCheck pre_check)
    : methods_(std::move(methods)), pre_check_(std::move(pre_check)) {}

void Service::handle(const vmcontrol::Request& req) {
  if (pre_check_ && !pre_check_(req)) return;
  // Tested before the table, so an entry with this name would never be served.
  if (req.type.target == "documentation") {
    vmcontrol::request::reply(req, documentation());
    return;
  }
  for (const auto& m : methods_) {
    if (m.name == req.type.target) {
      m.serve(req);
      return;
    }
  }
  vmcontrol::request::error(req, vmcontrol::bad_request_type(req.type));
}

std::vector<std::string> Service::methods() const {
  std::vector<std::string> names;
  names.reserve(methods_.size());
  for (const auto& m : methods_) names.push_back(m.name);
  return names;
}

DocumentationMap Service::documentation() const {
  DocumentationMap docs;
  for (const auto& m : methods_) {
    // Undocumented entries are still served and still listed by methods().
    if (m.documented) docs.emplace(m.name, m.doc);
  }
  return docs;
}

}  // namespace vmserver::services
