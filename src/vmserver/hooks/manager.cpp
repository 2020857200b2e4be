/*
 * Turns named events into shell command runs. A firing enters at trigger, which marks the event,
 * then picks the actions bound to it and either runs them or parks their parameters in the queue
 * under the action and user. An action that runs passes through a root half and, when a user is
 * known, a user half; both read the configured lists, fill event values into the command text and
 * hand it to the runner. Exit codes written to the store's command log are read back at later
 * firings to skip once-only commands that have already succeeded.
 */
#include "vmserver/hooks/manager.h"

#include <thread>
#include <utility>

#include "base/thread.h"
#include "storage/store/store.h"
#include "vmcontrol/logger/logger.h"
#include "vmcontrol/runner/run_command.h"
#include "vmserver/hooks/substitution.h"

namespace vmserver::hooks {
namespace {

// Forwards to the store and shares its ownership, so a background task holding only this view also
// keeps the store alive.
class StoreView : public CommandStore {
 public:
  explicit StoreView(std::shared_ptr<storage::Store> store) : store_(std::move(store)) {}
  base::Result<> mark_event_as_completed(const std::string& event_name) override {
    return store_->mark_event_as_completed(event_name);
  }
  base::Result<> log_command_status(const std::string& username, const std::string& command_name, base::Time date,
                                    std::int64_t exit_code) override {
    return store_->log_command_status(username, command_name, date, exit_code);
  }
  base::Result<bool> get_command_status(const std::string& username, const std::string& command_name) override {
    return store_->get_command_status(username, command_name);
  }

 private:
  std::shared_ptr<storage::Store> store_;
};

// The pointer refers into the given map, so it stays valid only while that map is alive and the
// entry remains; null means no list has that key.
const std::map<std::string, std::string>* list_of(const CommandLists& lists, const std::string& key) {
  auto it = lists.find(key);
  return it == lists.end() ? nullptr : &it->second;
}

// The command text logged for root is the configured one, with tokens such as @:driveName: still
// in place, because callers log before substituting.
void log_debug_line(bool root, const std::string& name, const std::string& command) {
  if (root) {
    vmcontrol::get_logger().debug("Running root command: %s:%s", name.c_str(), command.c_str());
  } else {
    vmcontrol::get_logger().debug("Running user command: %s", name.c_str());
  }
}

// A failed write is only logged. For a once-only command that has just succeeded, this means a
// later firing finds no success and runs it again.
void record(CommandStore& store, bool root, const std::string& log_name, const std::string& name,
            std::int64_t exit_code) {
  if (auto logged = store.log_command_status(log_name, name, base::Time::now(), exit_code); !logged) {
    vmcontrol::get_logger().error(root ? "runAsRoot: failed to log command status with error %s"
                                       : "runAsUser: failed to log command status with error %s",
                                  logged.error().text().c_str());
  }
}

}  // namespace

std::shared_ptr<CommandStore> store_view(std::shared_ptr<storage::Store> store) {
  return std::make_shared<StoreView>(std::move(store));
}

// Does no checking of the command texts; new_cmanager does that before it calls this constructor.
CManager::CManager(std::shared_ptr<vmcontrol::IRunCommand> runner, CommandsConfig commands,
                   std::shared_ptr<CommandStore> store, std::map<std::string, action> actions_data,
                   std::map<std::string, std::vector<std::string>> triggers)
    : commands_runner_(std::move(runner)),
      commands_(std::move(commands)),
      store_(std::move(store)),
      actions_data_(std::move(actions_data)),
      triggers_(std::move(triggers)) {}

base::Result<std::shared_ptr<CManager>> new_cmanager(std::shared_ptr<vmcontrol::IRunCommand> runner,
                                                     CommandsConfig commands, std::shared_ptr<CommandStore> store,
                                                     std::map<std::string, action> actions_data,
                                                     std::map<std::string, std::vector<std::string>> triggers) {
  // All four list sets are checked before anything is moved into the manager, and the first bad
  // command ends the check. For command "mount" under "login-async" the error starts: command
  // "mount" of "login-async".
  for (const CommandLists* lists : {&commands.root_commands.ret_commands, &commands.root_commands.roo_commands,
                                    &commands.user_commands.ret_commands, &commands.user_commands.roo_commands}) {
    for (const auto& [list, named] : *lists) {
      for (const auto& [name, command] : named) {
        if (auto checked = check_command(command); !checked) {
          return base::fail("command \"" + name + "\" of \"" + list + "\": " + checked.error().text());
        }
      }
    }
  }
  return std::make_shared<CManager>(std::move(runner), std::move(commands), std::move(store),
                                    std::move(actions_data), std::move(triggers));
}

// Returns a copy made under the lock, so a call waits while a trigger on another thread is still
// running awaited commands.
std::map<std::string, bool> CManager::events() const {
  std::lock_guard lock(mux_);
  return events_;
}

std::map<std::string, std::map<std::string, Parameters>> CManager::queue() const {
  std::lock_guard lock(mux_);
  return queue_;
}

void CManager::trigger(const std::string& event_name, const Parameters& parameters) {
  std::lock_guard lock(mux_);
  // Set before any requirement is tested, so an event that both fires an action and is required by
  // it counts as met. Entries are never cleared here, so a requirement once met stays met for this
  // manager.
  events_[event_name] = true;
  if (auto marked = store_->mark_event_as_completed(event_name); !marked) {
    vmcontrol::get_logger().error("cManager: failed to mark event %s as completed with error %s", event_name.c_str(),
                                  marked.error().text().c_str());
  }
  if (auto fired = triggers_.find(event_name); fired != triggers_.end()) {
    for (const auto& action_name : fired->second) {
      if (requirements_met(action_name)) {
        run_action(action_name, parameters);
      } else {
        auto user = parameters.find("user");
        // One waiting firing is kept per action and user: a second one for the same pair replaces
        // the first one's parameters. Firings without a user share the empty key.
        queue_[action_name][user == parameters.end() ? std::string() : user->second] = parameters;
      }
    }
  }
  // Catches up on earlier firings. If "mount" is fired by user_logged_in but requires
  // home_drive_attached, alice's login is queued; when the drive event arrives, this loop runs
  // "mount" with the parameters saved at login, not those of the drive event.
  for (auto waiting = queue_.begin(); waiting != queue_.end();) {
    if (!requirements_met(waiting->first)) {
      ++waiting;
      continue;
    }
    // Taken out first: a waiting firing runs once.
    auto entries = std::move(waiting->second);
    // Copied because the erase below destroys the map node that holds the key.
    const std::string action_name = waiting->first;
    waiting = queue_.erase(waiting);
    for (const auto& [user, queued] : entries) run_action(action_name, queued);
  }
}

bool CManager::requirements_met(const std::string& action_name) const {
  auto data = actions_data_.find(action_name);
  // An action without an entry has no requirements and runs at once.
  if (data == actions_data_.end()) return true;
  for (const auto& required : data->second.required) {
    auto fired = events_.find(required);
    if (fired == events_.end() || !fired->second) return false;
  }
  return true;
}

void CManager::run_action(const std::string& action_name, const Parameters& parameters) {
  auto found = parameters.find("user");
  const std::string user = found == parameters.end() ? std::string() : found->second;
  // Root runs are logged under a name of their own, "alice_as_root" for alice and "_as_root"
  // without a user, so a once-only root command is tracked per user and apart from the user half.
  run_lists(commands_.root_commands.ret_commands, commands_.root_commands.roo_commands, action_name, parameters, "",
            user + "_as_root", true);
  // An empty run_as means the program's own user, so without this test user commands would run
  // under that account.
  if (!user.empty()) {
    run_lists(commands_.user_commands.ret_commands, commands_.user_commands.roo_commands, action_name, parameters,
              user, user, false);
  }
}

// Runs awaited lists before their background ones and repeated commands before once-only ones.
// Within a list the map sorts by name as text, so "10-b" runs before "9-a". A failing command does
// not stop those after it.
void CManager::run_lists(const CommandLists& every, const CommandLists& once, const std::string& action_name,
                         const Parameters& parameters, const std::string& run_as, const std::string& log_name,
                         bool root) {
  const std::string background = action_name + "-async";
  if (auto list = list_of(every, action_name)) {
    for (const auto& [name, command] : *list) run_awaited(name, command, parameters, run_as, log_name, root);
  }
  if (auto list = list_of(every, background)) {
    for (const auto& [name, command] : *list) {
      start_background(name, command, parameters, run_as, log_name, root, false);
    }
  }
  if (auto list = list_of(once, action_name)) {
    for (const auto& [name, command] : *list) {
      if (!done(log_name, name)) run_awaited(name, command, parameters, run_as, log_name, root);
    }
  }
  if (auto list = list_of(once, background)) {
    for (const auto& [name, command] : *list) {
      if (!done(log_name, name)) start_background(name, command, parameters, run_as, log_name, root, true);
    }
  }
}

// Looks up only the log name and command name, not the action, so equal command names in different
// lists share one status. A failed lookup counts as not done, so the command runs.
bool CManager::done(const std::string& log_name, const std::string& command_name) {
  auto status = store_->get_command_status(log_name, command_name);
  if (!status) {
    vmcontrol::get_logger().error("Failed to get commandLog for command %s with error: %s", command_name.c_str(),
                                  status.error().text().c_str());
    return false;
  }
  return *status;
}

void CManager::run_awaited(const std::string& name, const std::string& command, const Parameters& parameters,
                           const std::string& run_as, const std::string& log_name, bool root) {
  log_debug_line(root, name, command);
  vmcontrol::CommandExitCode result;
  if (auto substituted = substitute(command, parameters); !substituted) {
    // A failed substitution launches nothing and is treated as exit code 1, which leaves a
    // once-only command due at the next firing.
    result = {1, substituted.error()};
  } else {
    // The text holds references to variables in place of the event's values, so it has to be
    // passed together with the variables that define them.
    result = commands_runner_->run_and_capture_exit_code(substituted->text, run_as, substituted->variables);
  }
  if (result.error) {
    vmcontrol::get_logger().error("Error at excecuting command %s: %s", name.c_str(), result.error->text().c_str());
  }
  record(*store_, root, log_name, name, result.exit_code);
}

void CManager::start_background(const std::string& name, const std::string& command, const Parameters& parameters,
                                const std::string& run_as, const std::string& log_name, bool root, bool once) {
  log_debug_line(root, name, command);
  auto substituted = substitute(command, parameters);
  if (!substituted) {
    vmcontrol::get_logger().error("Error at excecuting command %s: %s", name.c_str(),
                                  substituted.error().text().c_str());
    // Only once-only background commands leave a log entry; for the others a failure to start
    // appears in the logger alone.
    if (once) record(*store_, root, log_name, name, 1);
    return;
  }
  // The task holds its own references, so it may outlive the manager.
  auto started = base::start_detached("an event hook's command", [runner = commands_runner_, store = store_,
                                                                  shell = std::move(*substituted), run_as, log_name,
                                                                  name, root, once] {
    // A repeated command needs no exit code, since its status is not consulted before the next
    // start.
    if (!once) {
      runner->run(shell.text, run_as, shell.variables);
      return;
    }
    // Recorded when it ends, so a once-only command that succeeded is not started again.
    auto result = runner->run_and_capture_exit_code(shell.text, run_as, shell.variables);
    record(*store, root, log_name, name, result.exit_code);
  });
  if (!started) {
    vmcontrol::get_logger().error("Error at excecuting command %s: %s", name.c_str(), started.error().text().c_str());
    if (once) record(*store_, root, log_name, name, 1);
  }
}

}  // namespace vmserver::hooks
