// Starting a program and waiting for it, one copy for every caller that runs a helper program
// (the opener, the browser, the command runner, ...). No shell is involved: arguments reach the
// program as given. Every child keeps only descriptors 0, 1 and 2 of ours, so a pipe or socket
// another thread has open never leaks into it (nor keeps a peer waiting for its end).
//
// All functions are safe to call from any number of threads at once.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace base {

struct SpawnOptions {
  // Standard input, output and error on /dev/null instead of the caller's.
  bool quiet = false;
  // The child is killed when the thread that started it ends, and so when this process ends
  // in any way: for a helper that must never outlive the program. The starting thread must
  // then outlive the child (wait for it) unless the child may end early.
  bool end_with_parent = false;
};

// Starts `argv[0]` (looked up on PATH) with `argv`. Errors read "start <program>: <reason>".
Result<pid_t> spawn(const std::vector<std::string>& argv, const SpawnOptions& options = {});

// As spawn(), with `extra_env` ("NAME=value" each) added to, or replacing in, the caller's
// environment.
Result<pid_t> spawn_with_env(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env,
                             const SpawnOptions& options = {});

// How a process ended.
struct ExitStatus {
  int code = 0;    // its exit status, or -1 when a signal ended it
  int signal = 0;  // the signal that ended it, else 0

  bool success() const { return signal == 0 && code == 0; }
  // "exit status 3", or "signal: killed" (the signal's description, first letter lower-case).
  std::string text() const;
  // The failure as an error: text() as its text, this status attached (see exit_status_of).
  Error error() const;
};

// The exit status that `err`, or an error of its cause chain, carries, when a failed run made it.
std::optional<ExitStatus> exit_status_of(const Error& err);

// Waits for the process to end.
Result<ExitStatus> wait_status(pid_t pid);

// Waits for the process to end: its exit status, or 128 plus the signal that ended it.
Result<int> wait_exit(pid_t pid);

// Collects the process's exit status on a thread of its own whenever it ends, so that it
// leaves no zombie behind.
void reap_in_background(pid_t pid);

struct RunOptions {
  // Written to the program's standard input on a thread of its own, after which the input is
  // closed; absent, the program reads an empty input (/dev/null). A program that exits, or closes
  // its input, before reading it all cuts the writing short: nothing is raised in our process.
  std::optional<std::string> input;
  // Kept in RunResult; otherwise the output goes to /dev/null.
  bool capture_stdout = false;
  bool capture_stderr = false;
  // Variables left out of the program's environment, which is otherwise the caller's.
  std::vector<std::string> unset_env{};
  // The standard error goes into the captured standard output, in the order written (with
  // capture_stdout).
  bool stderr_to_stdout = false;
  // A program whose outputs are still open after this long is killed (SIGKILL) and reading
  // stops: the result keeps what it had written and reports the signal.
  std::optional<std::chrono::milliseconds> time_limit{};
};

struct RunResult {
  // How the program ended, or why waiting for it failed.
  Result<ExitStatus> exit;
  std::string stdout_text;
  std::string stderr_text;
};

// Starts the program as spawn() does, feeds its input, reads both captured outputs together (so
// a program that fills one pipe while we wait on the other cannot stall), and waits for it to
// end. Returns once the program has ended and every captured output has reached its end. Fails
// only when the program cannot be started.
Result<RunResult> run(const std::vector<std::string>& argv, const RunOptions& options = {});

struct PipelineResult {
  // How each stage ended, in stage order, or why waiting for it failed.
  std::vector<Result<ExitStatus>> exits;
  std::string stdout_text;  // the last stage's
  std::string stderr_text;  // every stage's, as they wrote it
};

// Runs the stages as run() does one program, each stage's standard output piped into the next
// one's input: the input goes to the first stage, the captured standard output is the last
// stage's, and every stage writes to the one captured standard error. Returns once every stage
// has ended. A stage that cannot be started fails the whole run, after the stages already
// started have ended (they see the end of their pipes).
Result<PipelineResult> run_pipeline(const std::vector<std::vector<std::string>>& stages,
                                    const RunOptions& options = {});

}  // namespace base
