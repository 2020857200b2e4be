// A hand-over point between threads. Capacity 0 is a rendezvous: send() returns only once a
// receiver has taken the value. Capacity n > 0 buffers up to n values. After close(), sends
// fail; buffered values can still be received, and recv() then reports the end with nullopt.
// A value offered by a sender that is still waiting when the channel closes is not delivered
// (that send returns false). All members are thread-safe.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/context.h"

namespace base {

template <typename T>
class Channel {
 public:
  explicit Channel(std::size_t capacity = 0) : capacity_(capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Blocks until the value is taken (capacity 0) or buffered. False when the channel is closed.
  bool send(T value) { return send_impl(std::move(value), nullptr); }
  // As send(), but gives up (false) when `ctx` is done first.
  bool send(T value, const Context& ctx) {
    ScopedOnDone wake(ctx, [this] { wake_all(); });
    return send_impl(std::move(value), &ctx);
  }
  // Succeeds only without waiting: buffer space, or (capacity 0) a receiver already waiting.
  bool try_send(T value) {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    if (capacity_ == 0 ? waiting_receivers_ <= ready_.size() + pending_.size()
                       : ready_.size() >= capacity_) {
      return false;
    }
    ready_.push_back(std::move(value));
    recv_cv_.notify_one();
    return true;
  }

  // Blocks until a value arrives; nullopt once the channel is closed and drained.
  std::optional<T> recv() { return recv_impl(nullptr, std::nullopt); }
  // As recv(), but also nullopt when `ctx` is done first.
  std::optional<T> recv(const Context& ctx) {
    ScopedOnDone wake(ctx, [this] { wake_all(); });
    return recv_impl(&ctx, std::nullopt);
  }
  // As recv(), but also nullopt when `timeout` passes first.
  std::optional<T> recv_for(std::chrono::nanoseconds timeout) {
    return recv_impl(nullptr, std::chrono::steady_clock::now() + timeout);
  }
  // A value that is ready now, else nullopt.
  std::optional<T> try_recv() {
    std::lock_guard lock(mu_);
    return take_locked();
  }

  // Idempotent. Wakes every waiting sender and receiver.
  void close() {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    pending_.clear();  // their senders see taken == false and report failure
    recv_cv_.notify_all();
    send_cv_.notify_all();
  }

  bool closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  std::size_t capacity() const { return capacity_; }

 private:
  // A rendezvous value stays on its sender's stack until a receiver takes it.
  struct Pending {
    T value;
    bool taken = false;
  };

  void wake_all() {
    std::lock_guard lock(mu_);
    recv_cv_.notify_all();
    send_cv_.notify_all();
  }

  bool send_impl(T value, const Context* ctx) {
    std::unique_lock lock(mu_);
    auto cancelled = [&] { return ctx != nullptr && ctx->done(); };
    if (capacity_ > 0) {
      send_cv_.wait(lock, [&] { return closed_ || ready_.size() < capacity_ || cancelled(); });
      if (closed_ || ready_.size() >= capacity_) return false;
      ready_.push_back(std::move(value));
      recv_cv_.notify_one();
      return true;
    }
    if (closed_ || cancelled()) return false;
    Pending slot{std::move(value)};
    pending_.push_back(&slot);
    recv_cv_.notify_one();
    send_cv_.wait(lock, [&] { return slot.taken || closed_ || cancelled(); });
    if (slot.taken) return true;
    std::erase(pending_, &slot);  // no-op after close(), which already dropped it
    return false;
  }

  std::optional<T> recv_impl(const Context* ctx, std::optional<std::chrono::steady_clock::time_point> until) {
    std::unique_lock lock(mu_);
    ++waiting_receivers_;
    auto ready = [&] {
      return !ready_.empty() || !pending_.empty() || closed_ || (ctx != nullptr && ctx->done());
    };
    if (until) recv_cv_.wait_until(lock, *until, ready);
    else recv_cv_.wait(lock, ready);
    --waiting_receivers_;
    return take_locked();
  }

  std::optional<T> take_locked() {
    if (!ready_.empty()) {
      std::optional<T> v(std::move(ready_.front()));
      ready_.pop_front();
      send_cv_.notify_one();
      return v;
    }
    if (!pending_.empty()) {
      Pending* slot = pending_.front();
      pending_.pop_front();
      std::optional<T> v(std::move(slot->value));
      slot->taken = true;
      send_cv_.notify_all();  // the waiting senders share one condition variable
      return v;
    }
    return std::nullopt;
  }

  const std::size_t capacity_;
  mutable std::mutex mu_;  // guards everything below
  std::condition_variable recv_cv_;
  std::condition_variable send_cv_;
  std::deque<T> ready_;           // buffered values (and try_send hand-overs at capacity 0)
  std::deque<Pending*> pending_;  // capacity 0: senders waiting for a receiver, oldest first
  std::size_t waiting_receivers_ = 0;
  bool closed_ = false;
};

// Every value received from the channel until it is closed, in the order received; empty (not
// absent) when it closes without one. Blocks until the channel is closed and drained: the way to
// collect what tasks report, once their starter closes the channel after they have all ended.
template <typename T>
std::vector<T> to_slice(Channel<T>& channel) {
  std::vector<T> values;
  while (auto value = channel.recv()) values.push_back(std::move(*value));
  return values;
}

}  // namespace base
