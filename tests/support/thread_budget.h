// The program's thread budget spent for as long as the object lives: the budget is set to the
// threads running now and one more, and the test holds ordinary threads until a start is
// refused, so that every further ordinary start (base::start_thread) is refused as at the
// program's bound. fill() takes again what threads that ended meanwhile gave back.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>
#include <vector>

#include "base/thread.h"

namespace test_support {

class ThreadBudgetSpent {
 public:
  ThreadBudgetSpent() : before_(base::thread_limit()) {
    base::set_thread_limit(base::threads_running() + 1 + base::kThreadsKept);
    fill();
  }
  ~ThreadBudgetSpent() {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
    for (std::thread& t : held_) t.join();
    base::set_thread_limit(before_);
  }
  ThreadBudgetSpent(const ThreadBudgetSpent&) = delete;
  ThreadBudgetSpent& operator=(const ThreadBudgetSpent&) = delete;

  // Holds threads until a start is refused; how many it holds in all.
  std::size_t fill() {
    while (auto held = base::start_thread("a thread the test holds", [this] {
             std::unique_lock lock(mu_);
             cv_.wait(lock, [&] { return released_; });
           })) {
      held_.push_back(std::move(*held));
    }
    return held_.size();
  }

 private:
  const std::size_t before_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  std::vector<std::thread> held_;
};

}  // namespace test_support
