// The thread that runs one connection's asynchronous operations. Included only by this library.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>

#include "base/context.h"

namespace ws::detail {

using error_code = boost::system::error_code;
using Done = std::function<void(error_code)>;
using Millis = std::chrono::milliseconds;

// When the caller of Loop::run stops waiting for an operation: after `after`, or when `ctx` is
// done. `action` then runs on the loop and must make the operation finish; the caller still
// waits for that, so the operation never outlives what it refers to.
struct Stop {
  std::optional<Millis> after;
  const base::Context* ctx = nullptr;
  std::function<void()> action;
};

// The public calls post work to this thread and wait. Beast allows one read and one write in
// flight at once, which gives the promised "read on one thread, send on another" without
// sharing the stream between threads.
class Loop {
 public:
  Loop() : guard_(boost::asio::make_work_guard(ioc_)), thread_([this] { ioc_.run(); }) {}
  ~Loop() { join(); }
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  boost::asio::io_context& ioc() { return ioc_; }
  bool running() const { return thread_.joinable(); }

  // Ends the thread; handlers still pending (such as the stream's handshake timer) are
  // dropped, so only call this when nobody waits on the loop any more.
  void join() {
    if (!thread_.joinable()) return;
    guard_.reset();
    ioc_.stop();
    thread_.join();
  }

  // Calls `start(done)` on the loop thread and waits for `done`.
  template <typename Start>
  error_code run(Start&& start, const Stop& stop = {}) {
    auto w = std::make_shared<Wait>();
    boost::asio::post(ioc_, [&start, w] {
      start(Done([w](error_code ec) {
        std::lock_guard lock(w->mu);
        w->ec = ec;
        w->finished = true;
        w->cv.notify_all();
      }));
    });
    std::unique_lock lock(w->mu);
    if (stop.action && (stop.after || stop.ctx)) {
      std::optional<base::ScopedOnDone> watch;
      if (stop.ctx) {
        lock.unlock();
        watch.emplace(*stop.ctx, [w] {
          std::lock_guard l(w->mu);
          w->woken = true;
          w->cv.notify_all();
        });
        lock.lock();
      }
      auto ready = [&] { return w->finished || w->woken; };
      if (stop.after) {
        w->cv.wait_for(lock, *stop.after, ready);
      } else {
        w->cv.wait(lock, ready);
      }
      if (!w->finished) {
        boost::asio::post(ioc_, [&stop, w] {
          stop.action();
          std::lock_guard l(w->mu);
          w->stop_ran = true;
          w->cv.notify_all();
        });
        w->cv.wait(lock, [&] { return w->finished && w->stop_ran; });
      }
      error_code ec = w->ec;
      lock.unlock();  // before `watch` goes, whose callback takes the lock
      return ec;
    }
    w->cv.wait(lock, [&] { return w->finished; });
    return w->ec;
  }

 private:
  struct Wait {
    std::mutex mu;
    std::condition_variable cv;
    bool finished = false;  // guarded by mu, like the rest
    bool woken = false;
    bool stop_ran = false;
    error_code ec;
  };

  boost::asio::io_context ioc_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::thread thread_;
};

}  // namespace ws::detail
