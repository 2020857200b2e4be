// The command runner: runs a line of shell text as the program's own user or as another
// account, waits for it and reports nothing, the standard output, a failure with both outputs,
// or the exit status; or runs it in the background under a random id to be asked about later.
//
// Running the given shell text is the runner's job: a caller that puts a path or a name into a
// command builds that command from separate arguments instead. Account names are checked here
// (valid_account_name) before anything starts.
//
// A runner is safe for concurrent use from any number of threads; commands run concurrently
// without limit.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json/field.h"

namespace base::json {
class Writer;
}

namespace vmcontrol {

// How a background command is run: "run_and_capture", "run_and_capture_on_error" or
// "run_and_capture_exit_code". Any other text is accepted and finishes with "Invalid mode".
using RunMode = std::string;
inline constexpr std::string_view kRunAndCapture = "run_and_capture";
inline constexpr std::string_view kRunAndCaptureOnError = "run_and_capture_on_error";
inline constexpr std::string_view kRunAndCaptureExitCode = "run_and_capture_exit_code";

// "in_progress" until the background command has ended, then "finished".
using CMDStatus = std::string;
inline constexpr std::string_view kCmdInProgress = "in_progress";
inline constexpr std::string_view kCmdFinished = "finished";

// The statements put in front of every command, each followed by "; ".
const std::vector<std::string>& cmd_prefixes();

// A run's failure as the JSON form shows it: its text, or null when there is none.
struct CommandFailure {
  std::optional<base::Error> error;

  explicit operator bool() const { return error.has_value(); }
  void json_write(base::json::Writer& w) const;
};

struct DetachedCommand {
  std::string id;
  CMDStatus status;
  std::string output;  // mode "run_and_capture" only
  int exit_code = 0;   // mode "run_and_capture_exit_code" only
  CommandFailure error;

  static constexpr auto json_fields() {
    using base::json::field;
    return base::Fields{field("id", &DetachedCommand::id), field("status", &DetachedCommand::status),
                        field("output", &DetachedCommand::output), field("exit_code", &DetachedCommand::exit_code),
                        field("error", &DetachedCommand::error)};
  }
};

// The standard output and, when the command did not start or did not exit with status 0, the
// RunError (see run_error_of) with both outputs.
struct CommandOutput {
  std::string output;
  std::optional<base::Error> error;
};

// The exit code (-1 when a signal ended the command, 1 when it could not be started or waited
// for) and, unless it is 0, the failure.
struct CommandExitCode {
  int exit_code = 0;
  std::optional<base::Error> error;
};

// Variables set for one command, each a name and its exact value: the forms that take them hand
// them over as arguments of env, after the user switch, so no shell reads a value as text and
// the switch's clearing of the environment keeps none of them out. A name is a shell name
// (letters, digits and _, not first a digit); a value holds any byte but NUL.
using ShellVariables = std::vector<std::pair<std::string, std::string>>;

class IRunCommand {
 public:
  virtual ~IRunCommand() = default;

  // A copy of the background command's record; "No such command" for an id never issued.
  virtual base::Result<DetachedCommand> check_detached(std::string_view id) = 0;
  // Runs the command and waits for it; every failure is ignored.
  virtual void run(std::string_view command, std::string_view user) = 0;
  // Outputs discarded. Start and wait failures are logged; an exit with another status is not.
  virtual CommandExitCode run_and_capture_exit_code(std::string_view command, std::string_view user) = 0;
  // On success the standard output less one trailing line feed; on failure all of it, untrimmed.
  virtual CommandOutput run_and_capture_output(std::string_view command, std::string_view user) = 0;
  virtual base::Result<void> run_and_capture_output_on_error(std::string_view command, std::string_view user) = 0;
  // Writes each input and a line feed to the command's standard input, then closes it.
  virtual base::Result<void> run_and_pass_args_on_runtime(std::string_view command, std::string_view user,
                                                          const std::vector<std::string>& inputs) = 0;
  // As run() and run_and_capture_exit_code(), with the variables set in the environment the
  // command runs in (for the given user, the one the switch made), where the shell text refers
  // to them. A bad name or value fails before anything starts (run() ignores the failure).
  virtual void run(std::string_view command, std::string_view user, const ShellVariables& variables) = 0;
  virtual CommandExitCode run_and_capture_exit_code(std::string_view command, std::string_view user,
                                                    const ShellVariables& variables) = 0;
  // Starts the command in the background and returns its "in_progress" record at once.
  virtual base::Result<DetachedCommand> run_detached(std::string_view command, std::string_view user,
                                                     std::string_view mode) = 0;

  // The argument-list forms, for commands that carry paths or names: argv[0] is the program (a
  // path, or a name looked up on PATH) and every element reaches it as one argument, with no
  // shell in between. They run as the program's own user, in its environment without the
  // variables that cmd_prefixes() unsets, with an empty input; both outputs are captured, and
  // the result is as run_and_capture_output's: the standard output less one trailing line feed,
  // or all of it with a RunError. An empty list, or an argument holding a NUL byte, fails before
  // anything starts.
  virtual CommandOutput run_args(const std::vector<std::string>& argv) = 0;
  // `first`'s standard output piped into `second`'s input. The output is `second`'s; the
  // RunError's standard error holds what both wrote to theirs, and its cause names the first
  // program, in pipe order, that could not start or did not exit with status 0.
  virtual CommandOutput run_args_piped(const std::vector<std::string>& first,
                                       const std::vector<std::string>& second) = 0;
};

// A runner with an empty table of background commands. Background commands still running when
// the runner goes away finish on their own; they never touch the runner itself.
std::unique_ptr<IRunCommand> new_command_runner();

}  // namespace vmcontrol
