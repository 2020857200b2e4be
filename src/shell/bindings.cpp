/*
 * Runs bound methods and event listeners as tasks of one group, which the destructor joins, so
 * tasks may use this object freely. The method table never changes after construction and is read
 * without a lock; the listener table is changed and searched under mu_.
 */
#include "shell/bindings.h"

#include <exception>
#include <future>
#include <memory>

namespace shell {

Bindings::Bindings(std::map<std::string, BoundMethod> methods) : methods_(std::move(methods)) {}

Bindings::~Bindings() { tasks_.join_all(); }

std::vector<std::string> Bindings::method_names() const {
  std::vector<std::string> names;
  for (const auto& [name, fn] : methods_) names.push_back(name);
  return names;
}

bool Bindings::has_method(std::string_view name) const {
  return methods_.find(std::string(name)) != methods_.end();
}

void Bindings::call(std::string name, std::string args_json, Done done) {
  // Shared because the callback is needed in two places: inside the task, and below when no task
  // could be started. In that last case it runs on the caller's thread, before call returns.
  auto shared_done = std::make_shared<Done>(std::move(done));
  base::Result<void> started = tasks_.spawn([this, name = std::move(name), args = std::move(args_json), shared_done] {
    Done& reply = *shared_done;
    auto it = methods_.find(name);
    if (it == methods_.end() || !it->second) {
      reply(base::fail("no bound method named \"" + name + "\""));
      return;
    }
    base::Result<std::string> result;
    try {
      result = it->second(args);
    } catch (const std::exception& e) {
      result = base::fail("method " + name + " failed: " + e.what());
    } catch (...) {
      result = base::fail("method " + name + " failed");
    }
    // Outside the try, so an exception from the callback is not taken for a method failure and
    // answered a second time.
    reply(std::move(result));
  });
  if (!started) (*shared_done)(base::fail(started.error()));
}

base::Result<std::string> Bindings::call_and_wait(std::string name, std::string args_json) {
  std::promise<base::Result<std::string>> promise;
  auto future = promise.get_future();
  // The callback may refer to the local promise because get() below blocks until it has been set,
  // which happens on failures too.
  call(std::move(name), std::move(args_json),
       [&promise](base::Result<std::string> r) { promise.set_value(std::move(r)); });
  return future.get();
}

EventSubscription Bindings::subscribe(std::string name, EventListener listener) {
  std::lock_guard lock(mu_);
  // Ids count up from 1 and are not reused after unsubscribe, so erasing an old id cannot remove a
  // newer listener.
  EventSubscription id = next_id_++;
  listeners_.emplace(id, Listener{std::move(name), std::move(listener)});
  return id;
}

void Bindings::unsubscribe(EventSubscription subscription) {
  std::lock_guard lock(mu_);
  listeners_.erase(subscription);
}

std::size_t Bindings::deliver(std::string_view name, std::string data_json) {
  // Listeners are copied under the lock and started after it is released. One that is unsubscribed
  // in between still gets this event.
  std::vector<EventListener> targets;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, l] : listeners_) {
      if (l.name == name && l.fn) targets.push_back(l.fn);
    }
  }
  for (EventListener& fn : targets) {
    tasks_.spawn([fn = std::move(fn), data_json] {
      try {
        fn(data_json);
      } catch (...) {
        // A listener's failure stays with that listener.
      }
    });
  }
  return targets.size();
}

}  // namespace shell
