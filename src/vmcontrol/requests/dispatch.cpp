#include "vmcontrol/requests/dispatch.h"

#include <system_error>
#include <thread>

#include "vmcontrol/logger.h"
#include "vmcontrol/requests/panic.h"
#include "vmcontrol/requests/request.h"

namespace vmcontrol {

RequestTasks::RequestTasks() : state_(std::make_shared<State>()) {}

void RequestTasks::start(std::function<void()> task) {
  {
    std::lock_guard lock(state_->mu);
    ++state_->running;
  }
  auto run = [state = state_](std::function<void()> fn) {
    fn();
    fn = nullptr;  // what the task holds goes before the task counts as ended
    std::lock_guard lock(state->mu);
    if (--state->running == 0) state->idle.notify_all();
  };
  auto shared = std::make_shared<std::function<void()>>(std::move(task));
  try {
    std::thread([run, shared] { run(std::move(*shared)); }).detach();
  } catch (const std::system_error& e) {
    get_logger().error("failed to start a request task, running it on the reader: %s", e.what());
    run(std::move(*shared));
  }
}

void RequestTasks::wait_idle() const {
  std::unique_lock lock(state_->mu);
  state_->idle.wait(lock, [&] { return state_->running == 0; });
}

std::size_t RequestTasks::running() const {
  std::lock_guard lock(state_->mu);
  return state_->running;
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
                      std::shared_ptr<const HandlerMap> handlers, RequestFilter filter, RequestTasks& tasks) {
  req.conn.conn = conn;
  tasks.start([req = std::move(req), handlers = std::move(handlers), filter = std::move(filter)]() mutable {
    recover_on_panic(
        "handle request", [&] { handle_request(req, *handlers, filter); },
        [&](const PanicInfo& info) { request::error(req, panic_on_request(info)); });
  });
}

}  // namespace vmcontrol
