// The command manager: records each event, runs the commands of the actions it fires (or
// queues the firing until the actions' required events have fired too) and keeps the once-only
// commands' runs in the store's command log.
//
// Trigger may be called from any thread; firings are handled one at a time, awaited commands
// included. Background commands run on threads of their own, sharing the runner and the store
// view, and may outlive the manager (a command can be a long-lived service); nothing waits for
// them.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "vmserver/hooks/records.h"

namespace storage {
class Store;
}
namespace vmcontrol {
class IRunCommand;
}

namespace vmserver::hooks {

// What the manager needs of the store.
class CommandStore {
 public:
  virtual ~CommandStore() = default;
  virtual base::Result<> mark_event_as_completed(const std::string& event_name) = 0;
  virtual base::Result<> log_command_status(const std::string& username, const std::string& command_name,
                                            base::Time date, std::int64_t exit_code) = 0;
  // True when a run of the command for the log name ended with exit code 0.
  virtual base::Result<bool> get_command_status(const std::string& username, const std::string& command_name) = 0;
};

// The VM-control store as the manager's store view.
std::shared_ptr<CommandStore> store_view(std::shared_ptr<storage::Store> store);

class CManager {
 public:
  CManager(std::shared_ptr<vmcontrol::IRunCommand> runner, CommandsConfig commands,
           std::shared_ptr<CommandStore> store, std::map<std::string, action> actions_data,
           std::map<std::string, std::vector<std::string>> triggers);
  CManager(const CManager&) = delete;
  CManager& operator=(const CManager&) = delete;

  // Records the event, then runs (or queues) the actions it fires and any queued firings
  // whose requirements are now met. Failures are logged, never returned.
  void trigger(const std::string& event_name, const Parameters& parameters);

  // The events fired since the manager was made.
  std::map<std::string, bool> events() const;
  // Action -> user account name ("" for none) -> the parameters of the waiting firing.
  std::map<std::string, std::map<std::string, Parameters>> queue() const;

 private:
  bool requirements_met(const std::string& action_name) const;
  void run_action(const std::string& action_name, const Parameters& parameters);
  // One of the two halves of an action: root commands (`user` empty = the program's user) or
  // user commands.
  void run_lists(const CommandLists& every, const CommandLists& once, const std::string& action_name,
                 const Parameters& parameters, const std::string& run_as, const std::string& log_name, bool root);
  bool done(const std::string& log_name, const std::string& command_name);
  void run_awaited(const std::string& name, const std::string& command, const Parameters& parameters,
                   const std::string& run_as, const std::string& log_name, bool root);
  void start_background(const std::string& name, const std::string& command, const Parameters& parameters,
                        const std::string& run_as, const std::string& log_name, bool root, bool once);

  std::shared_ptr<vmcontrol::IRunCommand> commands_runner_;
  CommandsConfig commands_;
  std::shared_ptr<CommandStore> store_;
  std::map<std::string, action> actions_data_;
  std::map<std::string, bool> events_;
  std::map<std::string, std::map<std::string, Parameters>> queue_;
  std::map<std::string, std::vector<std::string>> triggers_;
  mutable std::mutex mux_;  // guards everything above
};

// Fails, making nothing, when a command's token stands where its value could not be given
// exactly or could be run as commands (check_command), naming the list and the command.
base::Result<std::shared_ptr<CManager>> new_cmanager(std::shared_ptr<vmcontrol::IRunCommand> runner,
                                                     CommandsConfig commands, std::shared_ptr<CommandStore> store,
                                                     std::map<std::string, action> actions_data,
                                                     std::map<std::string, std::vector<std::string>> triggers);

}  // namespace vmserver::hooks
