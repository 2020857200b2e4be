// Threads started one per task (a bound-method call, an event delivery, a control connection,
// a tunnel's reader, a drive's mount, a VM-control request) and joined when the group is
// destroyed. Finished threads are joined and dropped whenever a new one starts, so a long-running
// program does not collect them. Every layer that starts threads owns them through one of these.
// Its threads are started by base::start_thread, and so count against the program's budget.
//
// A group may bound the tasks that run at once: further ones wait in order, never refused, and
// the thread of a task that ends takes the next waiting one. It may also keep a thread whose task
// has ended for a while, for the next task, because starting a thread costs far more than
// handing it work; no two tasks ever share a thread at once. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "base/error.h"

namespace base {

class TaskGroup {
 public:
  static constexpr std::size_t kUnbounded = static_cast<std::size_t>(-1);

  // At most `max_running` tasks run at once (at least one); a thread whose task has ended waits
  // up to `linger` for the next one before it ends.
  explicit TaskGroup(std::size_t max_running = kUnbounded, std::chrono::milliseconds linger = {});
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup() { join_all(); }

  // Runs `task` on a thread of the group kept for the next task, else on a new thread; with
  // the bound reached it waits instead, and `waiting` (when given) is called with true as it
  // starts to wait (under the group's lock: keep it short) and with false as it leaves to run.
  // An error (coded base::kErrNoThread) when no thread can be started for it (base::start_thread):
  // nothing runs and `task` is left as it was.
  Result<void> spawn(std::function<void()>&& task, std::function<void(bool)> waiting = {});
  // Runs `task` on the calling thread, as one of the running tasks, when one more may run and
  // none waits; false (and nothing run) otherwise. A task that waits when it ends goes to a
  // thread of the group, and the caller gets its thread back.
  bool run_here(const std::function<void()>& task);
  // Waits for every task started so far, the waiting ones included; new tasks may still be
  // started afterwards. Called from a task of the group (the task drops the last reference to
  // the group's owner), it leaves that task's own thread to end by itself.
  void join_all();
  // Blocks until no task runs or waits. Never call it from a task.
  void wait_idle() const;
  // Tasks running or waiting to run.
  std::size_t running() const;

 private:
  struct Waiting {
    std::function<void()> task;
    std::function<void(bool)> waiting;
  };
  struct Worker {
    std::shared_ptr<bool> done;  // guarded by State::mu
    std::thread thread;
  };
  // Shared with the threads: one left to end by itself may outlive the group.
  struct State {
    mutable std::mutex mu;  // guards everything below
    mutable std::condition_variable idle;
    std::condition_variable work;  // a task handed over, or join_all wants kept threads gone
    std::size_t max_running = kUnbounded;
    std::chrono::milliseconds linger{};
    std::size_t running = 0;  // started and not ended, waiting ones included
    std::size_t threads = 0;  // tasks on a thread now
    std::size_t kept = 0;     // threads whose task has ended, waiting for another
    std::size_t joining = 0;  // join_all calls under way: no thread is kept meanwhile
    std::deque<std::function<void()>> handed;  // tasks handed to kept threads
    std::deque<Waiting> queued;                // beyond max_running, in arrival order
    std::list<Worker> workers;
  };
  static void work(const std::shared_ptr<State>& state, std::function<void()> task);
  // Under state_->mu, with the task counted as running on a thread: hands it to a kept thread
  // or starts one for it; the refusal, with the task given back and still counted, when no
  // thread can be started.
  Result<void> launch(std::function<void()>& task);
  std::shared_ptr<State> state_;
};

}  // namespace base
