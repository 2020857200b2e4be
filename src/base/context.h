// Cancellation and deadlines handed down a call tree. A Context is a cheap shared handle: copies
// refer to the same state. Cancelling a context cancels every context derived from it; a
// derived context never cancels its parent. All operations are thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "base/error.h"

namespace base {

class Context {
 public:
  using Clock = std::chrono::steady_clock;
  using CallbackId = std::uint64_t;

  // Never done; the root of every tree. A default-constructed Context is the background.
  Context();
  static Context background();
  // Done when cancel() is called on it or when the parent is done.
  static Context with_cancel(const Context& parent);
  // Also done, with "context deadline exceeded", when the deadline passes (or the parent's
  // earlier deadline passes).
  static Context with_deadline(const Context& parent, Clock::time_point deadline);
  static Context with_timeout(const Context& parent, std::chrono::nanoseconds timeout);

  // Marks this context and its descendants done with "context canceled". A no-op on the
  // background and on a context that is already done.
  void cancel() const;

  bool done() const;
  // None while not done; else "context canceled" (code "canceled") or
  // "context deadline exceeded" (code "deadline-exceeded").
  std::optional<Error> err() const;
  std::optional<Clock::time_point> deadline() const;

  // Blocks until done.
  void wait() const;
  // Blocks until done or until `timeout` passes; returns done().
  bool wait_for(std::chrono::nanoseconds timeout) const;

  // Runs `fn` once, on the thread that makes the context done. When the context is already
  // done, runs `fn` at once on this thread and returns 0; on the background, which is never
  // done, keeps nothing and returns 0. Callbacks must not block for long;
  // closing a socket or waking a condition variable is what they are for.
  CallbackId on_done(std::function<void()> fn) const;
  // Unregisters a callback. When it is running on another thread, waits until it has finished,
  // so whatever it refers to may be destroyed afterwards. Id 0 is ignored.
  void remove_on_done(CallbackId id) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// The errors Context::err() gives.
Error context_canceled_error();
Error deadline_exceeded_error();
bool is_context_canceled(const Error& err);
bool is_deadline_exceeded(const Error& err);

// Registers a callback for the lifetime of this object.
class ScopedOnDone {
 public:
  ScopedOnDone(const Context& ctx, std::function<void()> fn) : ctx_(ctx), id_(ctx.on_done(std::move(fn))) {}
  ~ScopedOnDone() { ctx_.remove_on_done(id_); }
  ScopedOnDone(const ScopedOnDone&) = delete;
  ScopedOnDone& operator=(const ScopedOnDone&) = delete;

 private:
  Context ctx_;
  Context::CallbackId id_;
};

}  // namespace base
