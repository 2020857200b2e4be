// Threads started one per task (a bound-method call, an event delivery, a control connection,
// a tunnel's reader, a drive's mount) and joined when the group is destroyed. Finished threads
// are joined and dropped whenever a new one starts, so a long-running program does not collect
// them. Every layer that starts threads owns them through one of these.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace base {

class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup() { join_all(); }

  // Starts `task` on a new thread; false when the system cannot start one (nothing runs).
  bool spawn(std::function<void()> task);
  // Waits for every task started so far; new tasks may still be started afterwards.
  void join_all();

 private:
  struct Worker {
    std::shared_ptr<std::atomic<bool>> done;
    std::thread thread;
  };
  std::mutex mu_;  // guards workers_
  std::list<Worker> workers_;
};

}  // namespace base
