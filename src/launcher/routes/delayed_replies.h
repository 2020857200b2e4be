// Replies that wait for their time on one thread of their own, so that waiting holds no thread
// of a door ("/connect/redirect" with a delay).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace launcher {

class DelayedReplies {
 public:
  using Clock = std::chrono::steady_clock;

  // Each waiting reply holds its connection's descriptor: at most a quarter of the process's
  // descriptors (its soft limit when made) wait at once, and never fewer than 64.
  DelayedReplies();
  // Sends every waiting reply at once, then ends the thread.
  ~DelayedReplies();
  DelayedReplies(const DelayedReplies&) = delete;
  DelayedReplies& operator=(const DelayedReplies&) = delete;

  // Runs `send` at `when`, on the thread of this object; false (and `send` dropped) when the
  // most replies wait already, or when the thread cannot be started. Safe from any thread.
  bool at(Clock::time_point when, std::function<void()> send);
  // How many replies wait now.
  std::size_t waiting() const;

 private:
  void run();

  const std::size_t max_waiting_;
  mutable std::mutex mu_;  // guards waiting_, ending_ and the start of thread_
  std::condition_variable changed_;
  std::multimap<Clock::time_point, std::function<void()>> waiting_;
  bool ending_ = false;
  std::thread thread_;  // started by the first at()
};

}  // namespace launcher
