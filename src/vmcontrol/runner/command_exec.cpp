/*
 * Runs commands through base::run and base::run_pipeline and turns what happened into the runner's
 * result types. The shell forms meet in start_and_wait, which checks the account name and
 * variables, adds the prefixes and picks the argument list; capture and capture_exit_code shape
 * its result. The argument-list forms go through capture_args instead, without a shell. A
 * background command uses the same capture functions on its own task and writes the outcome into a
 * mutex-guarded table that it owns jointly with the runner.
 */
#include <algorithm>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/bytes.h"
#include "base/format.h"
#include "base/json/writer.h"
#include "base/process.h"
#include "base/thread.h"
#include "vmcontrol/crypto/crypto.h"
#include "vmcontrol/logger/logger.h"
#include "vmcontrol/runner/account_name.h"
#include "vmcontrol/runner/run_command.h"
#include "vmcontrol/wire/errors.h"

namespace vmcontrol {
namespace {

// The name becomes the left side of a "NAME=value" argument to env, so a "=" in it would move the
// split and a leading "-" would look like an option; neither passes. "_A1" is accepted, while "",
// "1A" and "A-B" are not.
bool shell_name(std::string_view name) {
  if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  });
}

// The arguments "NAME=value" of env for the variables.
base::Result<std::vector<std::string>> assignments(const ShellVariables& variables) {
  std::vector<std::string> out;
  for (const auto& [name, value] : variables) {
    if (!shell_name(name)) return base::fail("invalid variable name " + base::quote(name));
    // The command would see the value cut short at the NUL.
    if (value.find('\0') != std::string::npos) return base::fail("the value of " + name + " holds a NUL byte");
    out.push_back(name + "=" + value);
  }
  return out;
}

// What the user's login shell runs when the command has variables: env with them and the
// user's shell with the command, all of it from the shell's arguments ("$1" the command, the
// rest the assignments), none of it read as text by this shell.
constexpr std::string_view kRunWithVariables = "text=$1; shift; exec env \"$@\" \"$SHELL\" -c \"$text\"";

// Fails itself only when a name or variable is refused or base::run gives no result. A command
// that ran and failed is a successful return whose `exit` holds the status, so callers must look
// at both levels.
base::Result<base::RunResult> start_and_wait(std::string_view command, std::string_view user,
                                             const base::RunOptions& options, const ShellVariables& variables = {}) {
  // An option-like or path-like name would change what runuser does.
  if (!user.empty() && !valid_account_name(user)) {
    return base::fail(coded_error("invalid-account-name", "invalid account name " + base::quote(user)));
  }
  auto set = assignments(variables);
  if (!set) return base::fail(set.error());
  std::string text;
  // The prefixes share one shell with the command: "ls" becomes "unset LD_LIBRARY_PATH; ls".
  for (const std::string& prefix : cmd_prefixes()) text += prefix + "; ";
  text += command;
  if (user.empty()) {
    if (variables.empty()) return base::run({"sh", "-c", text}, options);
    std::vector<std::string> argv = {"env"};
    // The assignments must come before "sh": env takes arguments as variables up to the first one
    // without "=", and runs the rest as the command.
    argv.insert(argv.end(), set->begin(), set->end());
    argv.insert(argv.end(), {"sh", "-c", text});
    return base::run(argv, options);
  }
  if (variables.empty()) return base::run({"runuser", "-l", std::string(user), "-c", "sh", "-c", text}, options);
  // The login shell's environment is the one runuser made for the user; "--" keeps the
  // arguments after it from runuser's options.
  std::vector<std::string> argv = {"runuser", "-l", std::string(user), "-c", std::string(kRunWithVariables),
                                   "--", "sh", text};
  // After "--" the login shell gets "sh" as $0, the command text as $1 and then the assignments.
  // Once the script has saved $1 and shifted, exactly the assignments are left in "$@" for env, so
  // their order after the text matters.
  argv.insert(argv.end(), set->begin(), set->end());
  return base::run(argv, options);
}

constexpr base::RunOptions kCaptureBoth{.input = std::nullopt, .capture_stdout = true, .capture_stderr = true};

// Both outputs kept; the failure, if any, as a RunError.
struct Captured {
  std::string out;
  std::optional<base::Error> error;
};

// Folds the three ways to fail into one RunError: the command did not start, its exit could not be
// learned, or its status was not success. Only the first has no output to give; the other two keep
// the text captured so far, both in `out` and in the error.
Captured capture(std::string_view command, std::string_view user, const base::RunOptions& options) {
  auto r = start_and_wait(command, user, options);
  if (!r) return {"", run_error(r.error(), {}, {})};
  if (!r->exit) return {r->stdout_text, run_error(r->exit.error(), base::to_bytes(r->stdout_text), base::to_bytes(r->stderr_text))};
  if (!r->exit->success()) {
    return {r->stdout_text,
            run_error(r->exit->error(), base::to_bytes(r->stdout_text), base::to_bytes(r->stderr_text))};
  }
  return {std::move(r->stdout_text), std::nullopt};
}

// The argument-list forms share the shell forms' environment: what the prefixes unset is left
// out of it instead.
constexpr std::string_view kUnsetPrefix = "unset ";

// Turns "unset LD_LIBRARY_PATH" into "LD_LIBRARY_PATH". Everything after "unset " is taken as one
// name, so each such prefix must unset a single variable. A prefix of another kind has no effect
// on the argument-list forms.
std::vector<std::string> unset_variables() {
  std::vector<std::string> names;
  for (const std::string& prefix : cmd_prefixes()) {
    if (prefix.starts_with(kUnsetPrefix)) names.push_back(prefix.substr(kUnsetPrefix.size()));
  }
  return names;
}

// Only the program name has to be non-empty; later arguments may be empty strings and are passed
// on as such.
base::Result<void> check_argv(const std::vector<std::string>& argv) {
  if (argv.empty() || argv.front().empty()) return base::fail("no program to run");
  for (const std::string& arg : argv) {
    // The program would see the argument cut short at the NUL.
    if (arg.find('\0') != std::string::npos) return base::fail("argument holds a NUL byte: " + base::quote(arg));
  }
  return {};
}

// Removes one line feed at most: "a\n\n" becomes "a\n". With an error the output stays as
// captured.
CommandOutput trimmed(Captured c) {
  if (!c.error && !c.out.empty() && c.out.back() == '\n') c.out.pop_back();
  return {std::move(c.out), std::move(c.error)};
}

CommandOutput capture_args(const std::vector<std::vector<std::string>>& stages) {
  // Every stage is checked before any is started, so a bad second list cannot leave the first
  // program already running.
  for (const auto& argv : stages) {
    if (auto ok = check_argv(argv); !ok) return {"", run_error(ok.error(), {}, {})};
  }
  base::RunOptions options = kCaptureBoth;
  options.unset_env = unset_variables();
  auto r = base::run_pipeline(stages, options);
  if (!r) return {"", run_error(r.error(), {}, {})};
  const bool one = stages.size() == 1;
  // Goes through the stages in pipe order and stops at the first failure. If the first program
  // exits with 2 and the second with 0, the result is still an error, and it comes with the output
  // captured from the pipeline.
  for (std::size_t i = 0; i < stages.size(); ++i) {
    const auto& exit = r->exits[i];
    std::optional<base::Error> failure;
    if (!exit) {
      failure = exit.error();
    } else if (!exit->success()) {
      failure = exit->error();
    }
    if (!failure) continue;
    // In a pipeline the bare failure would not tell which program it belongs to, so the program's
    // name is added; a single command needs no such mark.
    if (!one) failure = base::Error::wrap(*failure, stages[i][0]);
    return {r->stdout_text,
            run_error(std::move(*failure), base::to_bytes(r->stdout_text), base::to_bytes(r->stderr_text))};
  }
  return trimmed({std::move(r->stdout_text), std::nullopt});
}

CommandOutput capture_output(std::string_view command, std::string_view user) {
  return trimmed(capture(command, user, kCaptureBoth));
}

base::Result<void> capture_output_on_error(std::string_view command, std::string_view user) {
  Captured c = capture(command, user, kCaptureBoth);
  if (c.error) return base::fail(std::move(*c.error));
  return {};
}

// Code 1 is also what a command may exit with by itself, so the code alone does not tell a failed
// start from a command that ran; the error does.
CommandExitCode capture_exit_code(std::string_view command, std::string_view user,
                                  const ShellVariables& variables = {}) {
  auto r = start_and_wait(command, user, {}, variables);
  if (!r) {
    get_logger().error("cmd.Start failed on command %s with error: %s", std::string(command).c_str(),
                       r.error().text().c_str());
    return {1, r.error()};
  }
  if (!r->exit) {
    get_logger().error("cmd.Wait failed on command %s with error: %s", std::string(command).c_str(),
                       r->exit.error().text().c_str());
    return {1, r->exit.error()};
  }
  if (r->exit->success()) return {0, std::nullopt};
  return {r->exit->code, r->exit->error()};
}

// The table of background commands, shared with the tasks that fill it in.
struct DetachedTable {
  std::mutex mu;
  std::map<std::string, DetachedCommand, std::less<>> records;  // guarded by mu
};

void run_in_background(const std::shared_ptr<DetachedTable>& table, const std::string& id,
                       const std::string& command, const std::string& user, const std::string& mode) {
  std::string output;
  // Stays 0 in the modes that capture output, even when the command fails; there `error` is what
  // shows the failure.
  int exit_code = 0;
  std::optional<base::Error> error;
  if (mode == kRunAndCapture) {
    CommandOutput o = capture_output(command, user);
    output = std::move(o.output);
    error = std::move(o.error);
  } else if (mode == kRunAndCaptureOnError) {
    if (auto r = capture_output_on_error(command, user); !r) error = r.error();
  } else if (mode == kRunAndCaptureExitCode) {
    CommandExitCode c = capture_exit_code(command, user);
    exit_code = c.exit_code;
    error = std::move(c.error);
  } else {
    error = base::Error("Invalid mode");
  }
  // The lock is taken only after the command has ended, so a long command does not hold up
  // check_detached. All result fields change under this one lock, so a reader sees either the
  // untouched "in_progress" record or the complete finished one.
  std::lock_guard lock(table->mu);
  DetachedCommand& rec = table->records[id];
  rec.status = kCmdFinished;
  rec.error.error = std::move(error);
  rec.output = std::move(output);
  rec.exit_code = exit_code;
}

class CommandExec final : public IRunCommand {
 public:
  base::Result<DetachedCommand> check_detached(std::string_view id) override {
    std::lock_guard lock(detached_->mu);
    auto it = detached_->records.find(id);
    if (it == detached_->records.end()) return base::fail("No such command");
    // Copied while the lock is held, as the background task may still change the record. Asking
    // does not remove it, so a finished command can be asked about again.
    return it->second;
  }

  void run(std::string_view command, std::string_view user) override { (void)start_and_wait(command, user, {}); }

  CommandExitCode run_and_capture_exit_code(std::string_view command, std::string_view user) override {
    return capture_exit_code(command, user);
  }

  void run(std::string_view command, std::string_view user, const ShellVariables& variables) override {
    (void)start_and_wait(command, user, {}, variables);
  }

  CommandExitCode run_and_capture_exit_code(std::string_view command, std::string_view user,
                                            const ShellVariables& variables) override {
    return capture_exit_code(command, user, variables);
  }

  CommandOutput run_and_capture_output(std::string_view command, std::string_view user) override {
    return capture_output(command, user);
  }

  base::Result<void> run_and_capture_output_on_error(std::string_view command, std::string_view user) override {
    return capture_output_on_error(command, user);
  }

  base::Result<void> run_and_pass_args_on_runtime(std::string_view command, std::string_view user,
                                                  const std::vector<std::string>& inputs) override {
    base::RunOptions options = kCaptureBoth;
    // An input is set even when `inputs` is empty; it is then an empty text rather than none. The
    // inputs "a" and "b" give "a\nb\n".
    options.input.emplace();
    for (const std::string& in : inputs) *options.input += in + "\n";
    Captured c = capture(command, user, options);
    if (c.error) return base::fail(std::move(*c.error));
    return {};
  }

  base::Result<DetachedCommand> run_detached(std::string_view command, std::string_view user,
                                             std::string_view mode) override {
    auto id = random_uuid();
    if (!id) return base::fail(id.error());
    DetachedCommand rec;
    rec.id = *id;
    rec.status = kCmdInProgress;
    {
      std::lock_guard lock(detached_->mu);
      // The record must be stored before the task starts. A quick command could otherwise finish
      // first, and storing afterwards would overwrite its result with "in_progress" for good.
      detached_->records[rec.id] = rec;
    }
    // The task gets its own copies of the texts, since the caller's views may be gone before it
    // runs, and a share of the table, since the runner may be gone before it ends.
    auto started =
        base::start_detached("a background command", [records = detached_, id = rec.id, command = std::string(command),
                                                      user = std::string(user), mode = std::string(mode)] {
          run_in_background(records, id, command, user, mode);
        });
    if (!started) {
      std::lock_guard lock(detached_->mu);
      // No task will ever finish this record, so it is taken out again; its id has not been given
      // to the caller.
      detached_->records.erase(rec.id);
      return base::fail(base::Error::wrap(started.error(), "start background command"));
    }
    // This is the local copy, so it says "in_progress" even if the command has already finished;
    // check_detached gives the current state.
    return rec;
  }

  CommandOutput run_args(const std::vector<std::string>& argv) override { return capture_args({argv}); }

  CommandOutput run_args_piped(const std::vector<std::string>& first,
                               const std::vector<std::string>& second) override {
    return capture_args({first, second});
  }

 private:
  std::shared_ptr<DetachedTable> detached_ = std::make_shared<DetachedTable>();
};

}  // namespace

// Both kinds of command depend on this list: the shell forms run it as text, and unset_variables()
// reads the names out of it. The list is built once, on first use, and the reference stays valid
// for later calls.
const std::vector<std::string>& cmd_prefixes() {
  static const std::vector<std::string> prefixes = {"unset LD_LIBRARY_PATH"};
  return prefixes;
}

void CommandFailure::json_write(base::json::Writer& w) const {
  if (error) {
    w.string(error->text());
  } else {
    w.null();
  }
}

std::unique_ptr<IRunCommand> new_command_runner() { return std::make_unique<CommandExec>(); }

}  // namespace vmcontrol
