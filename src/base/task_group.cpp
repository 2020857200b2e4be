#include "base/task_group.h"

#include <system_error>

namespace base {

bool TaskGroup::spawn(std::function<void()> task) {
  std::list<Worker> finished;
  bool started = true;
  auto done = std::make_shared<std::atomic<bool>>(false);
  {
    std::lock_guard lock(mu_);
    for (auto it = workers_.begin(); it != workers_.end();) {
      if (it->done->load()) {
        finished.splice(finished.end(), workers_, it++);
      } else {
        ++it;
      }
    }
    try {
      workers_.push_back(Worker{done, std::thread([task = std::move(task), done] {
                                  task();
                                  done->store(true);
                                })});
    } catch (const std::system_error&) {
      started = false;
    }
  }
  for (Worker& w : finished) w.thread.join();
  return started;
}

void TaskGroup::join_all() {
  std::list<Worker> all;
  {
    std::lock_guard lock(mu_);
    all.swap(workers_);
  }
  for (Worker& w : all) {
    if (!w.thread.joinable()) continue;
    // A task may drop the last reference to what owns the group, and so end the group on its
    // own thread: that thread only has its own end left to run, and cannot join itself.
    if (w.thread.get_id() == std::this_thread::get_id()) {
      w.thread.detach();
    } else {
      w.thread.join();
    }
  }
}

}  // namespace base
