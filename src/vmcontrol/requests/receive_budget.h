// The bytes one connection holds for its peer and has not yet handed on: the chunks waiting in
// its streams' receive buffers and the requests waiting for a free task. All of them share one
// budget, so that a peer cannot fill memory by spreading what it sends over many streams.
// Thread-safe.
#pragma once

#include <atomic>
#include <cstddef>

namespace vmcontrol {

class ReceiveBudget {
 public:
  static constexpr std::size_t kDefaultBytes = std::size_t{64} << 20;

  explicit ReceiveBudget(std::size_t limit = kDefaultBytes) : limit_(limit) {}
  ReceiveBudget(const ReceiveBudget&) = delete;
  ReceiveBudget& operator=(const ReceiveBudget&) = delete;

  // Takes `n` bytes when they fit; false (and nothing taken) when they would cross the limit.
  bool try_take(std::size_t n) {
    std::size_t held = held_.load(std::memory_order_relaxed);
    do {
      if (n > limit_ || held > limit_ - n) return false;
    } while (!held_.compare_exchange_weak(held, held + n, std::memory_order_relaxed));
    return true;
  }
  // Takes `n` bytes even beyond the limit (what must wait and may not be refused).
  void take(std::size_t n) { held_.fetch_add(n, std::memory_order_relaxed); }
  void give(std::size_t n) { held_.fetch_sub(n, std::memory_order_relaxed); }

  std::size_t held() const { return held_.load(std::memory_order_relaxed); }
  std::size_t limit() const { return limit_; }

 private:
  const std::size_t limit_;
  std::atomic<std::size_t> held_{0};
};

}  // namespace vmcontrol
