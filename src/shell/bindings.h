// The methods bound for the page and the listeners of the page's events, shared by the back
// ends. Every call and every delivery runs on a thread of its own, so a method that waits
// (a launch, a sign-in that waits for its result) never holds up the page or other calls.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "shell/desktop.h"
#include "base/task_group.h"

namespace shell {

class Bindings {
 public:
  using Done = std::function<void(base::Result<std::string>)>;

  explicit Bindings(std::map<std::string, BoundMethod> methods);
  // Waits for the calls and deliveries still running.
  ~Bindings();

  std::vector<std::string> method_names() const;
  bool has_method(std::string_view name) const;

  // Runs the named method on a new thread and hands its result to `done` on that thread. An
  // unknown name is answered with an error, also on a new thread.
  void call(std::string name, std::string args_json, Done done);
  // call(), waiting for the result on the caller's thread.
  base::Result<std::string> call_and_wait(std::string name, std::string args_json);

  EventSubscription subscribe(std::string name, EventListener listener);
  void unsubscribe(EventSubscription subscription);
  // Hands an event from the page to every listener of its name, each on a thread of its own.
  // Returns how many listeners it reached.
  std::size_t deliver(std::string_view name, std::string data_json);

 private:
  struct Listener {
    std::string name;
    EventListener fn;
  };

  const std::map<std::string, BoundMethod> methods_;  // fixed at construction
  mutable std::mutex mu_;                             // guards listeners_, next_id_
  std::map<EventSubscription, Listener> listeners_;
  EventSubscription next_id_ = 1;
  base::TaskGroup tasks_;  // last member: joined before the members above go away
};

}  // namespace shell
