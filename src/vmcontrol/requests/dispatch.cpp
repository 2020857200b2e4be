#include "vmcontrol/requests/dispatch.h"

#include "vmcontrol/logger/logger.h"
#include "vmcontrol/requests/panic.h"
#include "vmcontrol/requests/request.h"

namespace vmcontrol {

void start_request_task(base::TaskGroup& tasks, std::function<void()> task) {
  if (tasks.spawn(std::move(task))) return;
  get_logger().error("failed to start a request task, running it on the reader");
  task();
}

void handle_request(Request& req, const HandlerMap& handlers, const RequestFilter& filter) {
  if (filter) {
    if (auto allowed = filter(req); !allowed) {
      request::error(req, allowed.error());
      return;
    }
  }
  auto it = handlers.find(req.type.namespace_);
  if (it == handlers.end() || !it->second) {
    request::error(req, service_unavailable(req.type));
    return;
  }
  it->second->handle(req);
}

void dispatch_request(const std::shared_ptr<Connection>& conn, Request req,
                      std::shared_ptr<const HandlerMap> handlers, RequestFilter filter, base::TaskGroup& tasks) {
  req.conn.conn = conn;
  start_request_task(tasks, [req = std::move(req), handlers = std::move(handlers), filter = std::move(filter)]() mutable {
    recover_on_panic(
        "handle request", [&] { handle_request(req, *handlers, filter); },
        [&](const PanicInfo& info) { request::error(req, panic_on_request(info)); });
  });
}

}  // namespace vmcontrol
