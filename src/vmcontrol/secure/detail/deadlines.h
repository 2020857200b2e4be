// The deadlines of the secure channel, kept by one thread for the whole process: a handshake
// that waits for its peer, and a connection that may have been idle, hold no thread of their
// own for it. Included by the channel's files alone.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <utility>

#include "base/thread.h"

namespace vmcontrol::secure_conn_detail {

class Deadlines {
 public:
  using Clock = std::chrono::steady_clock;

  static Deadlines& get() {
    static Deadlines* d = new Deadlines;  // never destroyed: its thread may outlive main()
    return *d;
  }

  // Runs `fire` on the deadlines' thread at `at`, unless cancelled first. The id for cancel().
  std::uint64_t add(Clock::time_point at, std::function<void()> fire) {
    std::lock_guard lock(mu_);
    // A thread refused now is asked for again with the next deadline; until then none fires.
    if (!started_)
      started_ = static_cast<bool>(base::start_detached("the secure channel's deadlines", [this] { run(); }));
    const std::uint64_t id = ++last_id_;
    pending_.emplace(std::pair{at, id}, std::move(fire));
    cv_.notify_all();
    return id;
  }

  // Drops the deadline `id` of time `at`; true when it fired (once this returns, its action has
  // ended).
  bool cancel(Clock::time_point at, std::uint64_t id) {
    std::unique_lock lock(mu_);
    if (auto node = pending_.extract(std::pair{at, id}); node) {
      lock.unlock();  // the action goes (and what it holds) outside the lock
      return false;
    }
    done_.wait(lock, [&] { return firing_ != id; });
    return true;
  }

 private:
  void run() {
    std::unique_lock lock(mu_);
    while (true) {
      if (pending_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = pending_.begin();
      if (const Clock::time_point at = first->first.first; Clock::now() < at) {
        cv_.wait_until(lock, at);  // a copy: the entry may go while this waits
        continue;
      }
      auto fire = std::move(first->second);
      firing_ = first->first.second;
      pending_.erase(first);
      lock.unlock();
      fire();
      fire = nullptr;
      lock.lock();
      firing_ = 0;
      done_.notify_all();
    }
  }

  std::mutex mu_;                 // guards everything below
  std::condition_variable cv_;    // a new deadline
  std::condition_variable done_;  // an action ended
  std::map<std::pair<Clock::time_point, std::uint64_t>, std::function<void()>> pending_;
  std::uint64_t last_id_ = 0;
  std::uint64_t firing_ = 0;
  bool started_ = false;
};

}  // namespace vmcontrol::secure_conn_detail
