#include "base/context.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "base/thread.h"

namespace base {

namespace {

std::atomic<Context::CallbackId> next_callback_id{1};

using TimerKey = std::pair<Context::Clock::time_point, std::uint64_t>;

}  // namespace

struct Context::State {
  explicit State(bool can_cancel) : cancellable(can_cancel) {}
  ~State();

  void finish(const Error& e);
  CallbackId add(std::function<void()> fn);
  void remove(CallbackId id);

  const bool cancellable;  // false only for the background
  std::optional<Clock::time_point> deadline;
  std::shared_ptr<State> parent;  // kept alive: its deadline and done state are ours too
  CallbackId parent_hook = 0;
  std::optional<TimerKey> timer_key;

  std::atomic<bool> is_done{false};
  std::mutex mu;  // guards err, callbacks, running, running_thread
  std::condition_variable cv;  // signals done and the end of each callback run
  std::optional<Error> err;
  std::map<CallbackId, std::function<void()>> callbacks;
  CallbackId running = 0;
  std::thread::id running_thread;
};

namespace {

// One thread fires every deadline, so a context with a deadline costs no thread of its own.
class DeadlineTimer {
 public:
  // Never destroyed: contexts held by other static objects may outlive any exit-time teardown.
  static DeadlineTimer& instance() {
    static DeadlineTimer* timer = new DeadlineTimer;
    return *timer;
  }

  TimerKey add(Context::Clock::time_point when, std::weak_ptr<Context::State> state) {
    std::lock_guard lock(mu_);
    const TimerKey key{when, next_++};
    entries_.emplace(key, std::move(state));
    if (!thread_.joinable()) {
      // The one thread of every deadline takes a kept place; refused, the next deadline added
      // tries again.
      auto deadlines = [this] { run(); };
      auto started = start_thread("the deadlines", deadlines, ThreadUse::kept);
      if (started) thread_ = std::move(*started);
    }
    cv_.notify_one();
    return key;
  }

  void remove(const TimerKey& key) {
    std::lock_guard lock(mu_);
    entries_.erase(key);
  }

 private:
  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (entries_.empty()) {
        cv_.wait(lock);
        continue;
      }
      const auto first = entries_.begin()->first.first;
      if (Context::Clock::now() < first) {
        cv_.wait_until(lock, first);
        continue;
      }
      std::vector<std::weak_ptr<Context::State>> due;
      const auto now = Context::Clock::now();
      while (!entries_.empty() && entries_.begin()->first.first <= now) {
        due.push_back(std::move(entries_.begin()->second));
        entries_.erase(entries_.begin());
      }
      lock.unlock();
      for (auto& w : due) {
        if (auto s = w.lock()) s->finish(deadline_exceeded_error());
      }
      lock.lock();
    }
  }

  std::mutex mu_;  // guards entries_, next_, thread_
  std::condition_variable cv_;
  std::map<TimerKey, std::weak_ptr<Context::State>> entries_;
  std::uint64_t next_ = 0;
  std::thread thread_;
};

const std::shared_ptr<Context::State>& background_state() {
  static const auto* s = new std::shared_ptr<Context::State>(std::make_shared<Context::State>(false));
  return *s;
}

}  // namespace

Context::State::~State() {
  if (parent && parent_hook != 0) parent->remove(parent_hook);
  if (timer_key) DeadlineTimer::instance().remove(*timer_key);
}

void Context::State::finish(const Error& e) {
  std::optional<TimerKey> timer;
  {
    std::lock_guard lock(mu);
    if (!cancellable || err) return;
    err = e;
    is_done.store(true);
    cv.notify_all();
    timer = timer_key;
  }
  if (timer) DeadlineTimer::instance().remove(*timer);
  // One at a time and still listed until started, so remove() can tell a pending callback
  // (drop it) from a running one (wait for it).
  std::unique_lock lock(mu);
  while (!callbacks.empty()) {
    auto node = callbacks.extract(callbacks.begin());
    running = node.key();
    running_thread = std::this_thread::get_id();
    lock.unlock();
    node.mapped()();
    lock.lock();
    running = 0;
    cv.notify_all();
  }
}

Context::CallbackId Context::State::add(std::function<void()> fn) {
  if (!cancellable) return 0;  // never done: nothing to run, nothing to keep
  {
    std::lock_guard lock(mu);
    if (!is_done.load()) {
      const CallbackId id = next_callback_id.fetch_add(1);
      callbacks.emplace(id, std::move(fn));
      return id;
    }
  }
  fn();
  return 0;
}

void Context::State::remove(CallbackId id) {
  if (id == 0) return;
  std::unique_lock lock(mu);
  if (callbacks.erase(id) > 0) return;
  if (running_thread == std::this_thread::get_id()) return;  // called from inside the callback
  cv.wait(lock, [&] { return running != id; });
}

Context::Context() : state_(background_state()) {}

Context Context::background() { return Context(); }

Context Context::with_cancel(const Context& parent) {
  auto s = std::make_shared<State>(true);
  s->deadline = parent.state_->deadline;
  if (parent.state_->cancellable) {
    s->parent = parent.state_;
    std::weak_ptr<State> weak = s;
    State* p = parent.state_.get();
    s->parent_hook = p->add([weak, p] {
      auto child = weak.lock();
      if (!child) return;
      std::optional<Error> e;
      {
        std::lock_guard lock(p->mu);
        e = p->err;
      }
      child->finish(e ? *e : context_canceled_error());
    });
    if (s->parent_hook == 0) s->parent.reset();  // the parent was done already; so is s
  }
  return Context(std::move(s));
}

Context Context::with_deadline(const Context& parent, Clock::time_point deadline) {
  if (parent.state_->deadline && *parent.state_->deadline <= deadline) return with_cancel(parent);
  Context c = with_cancel(parent);
  c.state_->deadline = deadline;
  if (c.done()) return c;
  if (Clock::now() >= deadline) {
    c.state_->finish(deadline_exceeded_error());
    return c;
  }
  // Set before the timer can fire: finish() reads it to take the entry out again.
  std::lock_guard lock(c.state_->mu);
  c.state_->timer_key = DeadlineTimer::instance().add(deadline, c.state_);
  return c;
}

Context Context::with_timeout(const Context& parent, std::chrono::nanoseconds timeout) {
  return with_deadline(parent, Clock::now() + timeout);
}

void Context::cancel() const { state_->finish(context_canceled_error()); }

bool Context::done() const { return state_->is_done.load(); }

std::optional<Error> Context::err() const {
  std::lock_guard lock(state_->mu);
  return state_->err;
}

std::optional<Context::Clock::time_point> Context::deadline() const { return state_->deadline; }

void Context::wait() const {
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->is_done.load(); });
}

bool Context::wait_for(std::chrono::nanoseconds timeout) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, timeout, [&] { return state_->is_done.load(); });
}

Context::CallbackId Context::on_done(std::function<void()> fn) const { return state_->add(std::move(fn)); }

void Context::remove_on_done(CallbackId id) const { state_->remove(id); }

Error context_canceled_error() { return Error::coded("canceled", "context canceled"); }
Error deadline_exceeded_error() { return Error::coded("deadline-exceeded", "context deadline exceeded"); }
bool is_context_canceled(const Error& err) { return has_code(err, "canceled"); }
bool is_deadline_exceeded(const Error& err) { return has_code(err, "deadline-exceeded"); }

}  // namespace base
