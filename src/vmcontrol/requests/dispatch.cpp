#include "vmcontrol/requests/dispatch.h"

#include <algorithm>
#include <chrono>
#include <system_error>
#include <thread>

#include "vmcontrol/logger.h"
#include "vmcontrol/requests/panic.h"
#include "vmcontrol/requests/request.h"

namespace vmcontrol {

RequestTasks::RequestTasks(std::size_t max_running) : state_(std::make_shared<State>()) {
  state_->max_running = std::max<std::size_t>(max_running, 1);
}

namespace {
// How long a thread whose task has ended stays for the next one.
constexpr auto kIdleThreadLinger = std::chrono::seconds(2);
}  // namespace

void RequestTasks::worker(std::shared_ptr<State> state, std::function<void()> task) {
  while (true) {
    task();
    task = nullptr;  // what the task holds goes before the task counts as ended
    std::unique_lock lock(state->mu);
    if (!state->queued.empty()) {
      Waiting next = std::move(state->queued.front());
      state->queued.pop_front();
      --state->running;  // the task that ended; the next one was counted when it came
      lock.unlock();
      if (next.budget) next.budget->give(next.held);
      task = std::move(next.task);
      continue;
    }
    --state->threads;
    if (--state->running == 0) state->idle.notify_all();
    ++state->waiting;
    const bool got = state->work.wait_for(lock, kIdleThreadLinger, [&] { return !state->handed.empty(); });
    --state->waiting;
    if (!got) return;
    task = std::move(state->handed.front());
    state->handed.pop_front();
  }
}

void RequestTasks::start(std::function<void()> task, std::size_t held, std::shared_ptr<ReceiveBudget> budget) {
  std::unique_lock lock(state_->mu);
  ++state_->running;
  if (state_->threads >= state_->max_running) {
    if (budget) budget->take(held);
    state_->queued.push_back(Waiting{std::move(task), held, std::move(budget)});
    return;
  }
  ++state_->threads;
  launch(lock, std::move(task));
}

void RequestTasks::launch(std::unique_lock<std::mutex>& lock, std::function<void()> task) {
  // Each waiting thread takes one handed task, so hand over only while one is left untaken.
  if (state_->waiting > state_->handed.size()) {
    state_->handed.push_back(std::move(task));
    state_->work.notify_one();
    return;
  }
  lock.unlock();
  auto shared = std::make_shared<std::function<void()>>(std::move(task));
  try {
    std::thread([state = state_, shared] { worker(state, std::move(*shared)); }).detach();
  } catch (const std::system_error& e) {
    get_logger().error("failed to start a request task, running it on the reader: %s", e.what());
    auto fn = std::move(*shared);
    fn();
    fn = nullptr;
    std::lock_guard relock(state_->mu);
    --state_->threads;
    if (--state_->running == 0) state_->idle.notify_all();
  }
}

bool RequestTasks::run_here(const std::function<void()>& task) {
  {
    std::lock_guard lock(state_->mu);
    if (state_->threads >= state_->max_running || !state_->queued.empty()) return false;
    ++state_->threads;
    ++state_->running;
  }
  task();
  std::unique_lock lock(state_->mu);
  if (!state_->queued.empty()) {
    // The task that ended leaves its place to the first waiting one, on another thread.
    Waiting next = std::move(state_->queued.front());
    state_->queued.pop_front();
    --state_->running;
    if (next.budget) next.budget->give(next.held);
    launch(lock, std::move(next.task));
    return true;
  }
  --state_->threads;
  if (--state_->running == 0) state_->idle.notify_all();
  return true;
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
                      std::shared_ptr<const HandlerMap> handlers, RequestFilter filter, RequestTasks& tasks,
                      std::size_t held) {
  req.conn.conn = conn;
  tasks.start(
      [req = std::move(req), handlers = std::move(handlers), filter = std::move(filter)]() mutable {
        recover_on_panic(
            "handle request", [&] { handle_request(req, *handlers, filter); },
            [&](const PanicInfo& info) { request::error(req, panic_on_request(info)); });
      },
      held, conn->receive_budget());
}

}  // namespace vmcontrol
