/*
 * Keeps callbacks in a map ordered by due time and runs them on one thread. at adds an entry under
 * the mutex and wakes run, which takes out what is due, runs it unlocked and looks again. The
 * destructor sets ending_, which makes run treat every entry as due, and then joins the thread.
 */
#include "launcher/routes/delayed_replies.h"

#include <sys/resource.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "base/thread.h"

namespace launcher {
namespace {

std::size_t quarter_of_descriptors() {
  rlimit limit{};
  std::size_t descriptors = 1024;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    descriptors = static_cast<std::size_t>(limit.rlim_cur);
  }
  // A limit of 1024 gives 256; a limit of 128 would give 32 and is raised to 64.
  return std::max<std::size_t>(64, descriptors / 4);
}

}  // namespace

DelayedReplies::DelayedReplies() : max_waiting_(quarter_of_descriptors()) {}

DelayedReplies::~DelayedReplies() {
  {
    std::lock_guard lock(mu_);
    ending_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool DelayedReplies::at(Clock::time_point when, std::function<void()> send) {
  {
    std::lock_guard lock(mu_);
    if (ending_ || waiting_.size() >= max_waiting_) return false;
    if (!thread_.joinable()) {
      auto started = base::start_thread("the delayed replies", [this] { run(); });
      if (!started) return false;
      thread_ = std::move(*started);
    }
    waiting_.emplace(when, std::move(send));
  }
  changed_.notify_all();
  return true;
}

std::size_t DelayedReplies::waiting() const {
  std::lock_guard lock(mu_);
  return waiting_.size();
}

void DelayedReplies::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    std::vector<std::function<void()>> due;
    const Clock::time_point now = Clock::now();
    while (!waiting_.empty() && (ending_ || waiting_.begin()->first <= now)) {
      due.push_back(std::move(waiting_.begin()->second));
      waiting_.erase(waiting_.begin());
    }
    if (!due.empty()) {
      // Sent without the lock, so that new replies are taken meanwhile.
      lock.unlock();
      for (auto& send : due) send();
      due.clear();
      lock.lock();
      // Entries may have been added and time has passed while unlocked, so the map and the clock
      // are read again before any wait or return.
      continue;
    }
    if (ending_) return;
    if (waiting_.empty()) {
      changed_.wait(lock);
    } else {
      changed_.wait_until(lock, waiting_.begin()->first);
    }
  }
}

}  // namespace launcher
