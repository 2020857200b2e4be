// What a connection does with each request it reads: the request gets the connection, runs on
// a task of its own (so a slow method never holds up the reading) under the panic guard
// "handle request", passes the connection's own filter, and goes to the handler registered
// under its namespace; with none it is answered with service_unavailable().
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "base/error.h"
#include "vmcontrol/requests/connection.h"
#include "vmcontrol/requests/handler.h"
#include "vmcontrol/requests/receive_budget.h"
#include "vmcontrol/wire/records.h"

namespace vmcontrol {

// A connection's step before the handler is looked up (the secure connection's allow and deny
// lists and its rewrites of old request types): it may change the request's type, and an
// error refuses the request, which is answered with that error.
using RequestFilter = std::function<base::Result<void>(Request& req)>;

// The request tasks of one connection, each on a thread of its own. The threads are detached:
// a task may hold the last reference to the connection that owns this object, so nothing here
// joins them. wait_idle() lets an owner (or a test) wait until every task has ended.
// A thread whose task has ended waits a short while for the next task before it ends, because
// starting a thread costs far more than handing it work; no two tasks ever share a thread at
// once. At most `max_running` tasks run at once; further ones wait in order, never refused,
// and the thread of a task that ends takes the next waiting one. Thread-safe.
class RequestTasks {
 public:
  static constexpr std::size_t kUnbounded = static_cast<std::size_t>(-1);

  explicit RequestTasks(std::size_t max_running = kUnbounded);
  RequestTasks(const RequestTasks&) = delete;
  RequestTasks& operator=(const RequestTasks&) = delete;

  // Runs `task` on an idle thread of this object, else on a new thread; when no thread can be
  // started, on this one. With `max_running` tasks running it waits instead; while it waits,
  // `held` bytes are taken from `budget` (when given) beyond its limit.
  void start(std::function<void()> task, std::size_t held = 0, std::shared_ptr<ReceiveBudget> budget = nullptr);
  // Runs `task` on the calling thread, as one of the running tasks, when one more may run
  // and none waits; false (and nothing run) otherwise. A task that waits when it ends goes to
  // a thread of its own, and the caller gets its thread back.
  bool run_here(const std::function<void()>& task);
  // Blocks until no task runs or waits. Never call it from a task.
  void wait_idle() const;
  // Tasks running or waiting to run.
  std::size_t running() const;

 private:
  struct Waiting {
    std::function<void()> task;
    std::size_t held = 0;
    std::shared_ptr<ReceiveBudget> budget;
  };
  struct State {
    mutable std::mutex mu;  // guards everything below
    mutable std::condition_variable idle;
    std::size_t max_running = kUnbounded;
    std::size_t running = 0;  // started and not ended, waiting ones included
    std::size_t threads = 0;  // tasks on a thread now
    // Threads whose task has ended and that wait for another, and the task handed to one.
    std::condition_variable work;
    std::size_t waiting = 0;
    std::deque<std::function<void()>> handed;
    std::deque<Waiting> queued;  // beyond max_running, in arrival order
  };
  static void worker(std::shared_ptr<State> state, std::function<void()> task);
  // Puts `task`, already counted as running on a thread, on an idle thread or a new one; with
  // `lock` (of state_->mu) held, which it releases.
  void launch(std::unique_lock<std::mutex>& lock, std::function<void()> task);
  std::shared_ptr<State> state_;
};

// The synchronous part on the calling thread: the filter (may be empty), the handler lookup
// and the call. Throws whatever the handler throws.
void handle_request(Request& req, const HandlerMap& handlers, const RequestFilter& filter);

// All of it: sets req.conn to `conn` and starts the guarded task on `tasks`. A handler that
// throws is answered once with panic_on_request(). The task shares `conn` and `handlers`.
// A request that has to wait for a free task counts `held` bytes against the connection's
// receive budget while it waits.
void dispatch_request(const std::shared_ptr<Connection>& conn, Request req,
                      std::shared_ptr<const HandlerMap> handlers, RequestFilter filter, RequestTasks& tasks,
                      std::size_t held = 0);

}  // namespace vmcontrol
