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
  // No reply is made before its room is taken: this one for a small reply, more by whatever
  // makes a large one. A connection that ends meanwhile takes no reply.
  if (!request::reserve_reply(req, request::kReplyRoom)) return;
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

void run_guarded(Request& req, const HandlerMap& handlers, const RequestFilter& filter) {
  recover_on_panic(
      "handle request", [&] { handle_request(req, handlers, filter); },
      [&](const PanicInfo& info) { request::error(req, panic_on_request(info)); });
}

}  // namespace vmcontrol
