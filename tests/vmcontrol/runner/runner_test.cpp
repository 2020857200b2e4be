// The command runner against the real sh, and runuser only as the recording fake of tests/tools
// first on PATH: no account is ever created or switched to here (the event hooks' tests switch
// to accounts of their own through the real runuser).
#include "vmcontrol/runner/run_command.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

#include "base/json/writer.h"
#include "support.h"
#include "thread_budget.h"
#include "vmcontrol/wire/errors.h"

namespace vmcontrol {
namespace {

using test_support::ScopedEnv;

// The record once the background command has finished; the test's own timeout bounds the wait.
DetachedCommand wait_finished(IRunCommand& runner, const std::string& id) {
  for (;;) {
    auto rec = runner.check_detached(id);
    // A failed lookup ends the loop as well and yields a default record. Otherwise an unknown id
    // would keep the test polling until its timeout.
    if (!rec || rec->status == kCmdFinished) return rec.value_or(DetachedCommand{});
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// On success exactly one trailing newline is cut, so "a\n\n" becomes "a\n". On failure the output
// stays as it was, so "x\n" keeps its newline in the result and in the error text.
TEST(Runner, CaptureOutput) {
  struct Case {
    std::string command;
    std::string output;
    std::string error;  // empty: success
  };
  auto runner = new_command_runner();
  for (const auto& c : std::vector<Case>{
           {R"(printf 'a\n\n')", "a\n", ""},
           {"printf a", "a", ""},
           {R"(printf 'x\n'; exit 3)", "x\n", "command failed with message: exit status 3: STDOUT: x\n STDERR: "},
           {"printf x; exit 3", "x", "command failed with message: exit status 3: STDOUT: x STDERR: "},
           {"printf o; printf e >&2; exit 1", "o", "command failed with message: exit status 1: STDOUT: o STDERR: e"},
       }) {
    CommandOutput r = runner->run_and_capture_output(c.command, "");
    EXPECT_EQ(r.output, c.output) << c.command;
    if (c.error.empty()) {
      EXPECT_FALSE(r.error) << c.command;
      EXPECT_TRUE(runner->run_and_capture_output_on_error(c.command, "")) << c.command;
    } else {
      ASSERT_TRUE(r.error) << c.command;
      EXPECT_EQ(r.error->text(), c.error);
      // The error carries the raw output next to its text, so a caller need not pick it out of the
      // message.
      auto rec = run_error_of(*r.error);
      ASSERT_NE(rec, nullptr);
      EXPECT_EQ(base::to_string(rec->stdout_bytes), c.output);
      // This runs the command a second time. It reports the same error text as the capturing call
      // but returns no output on success.
      auto on_error = runner->run_and_capture_output_on_error(c.command, "");
      ASSERT_FALSE(on_error);
      EXPECT_EQ(on_error.error().text(), c.error);
    }
  }
  // A missing program is the shell's own exit failure, its message in the error output.
  CommandOutput missing = runner->run_and_capture_output("no-such-program-here", "");
  ASSERT_TRUE(missing.error);
  EXPECT_NE(missing.error->text().find("exit status 127"), std::string::npos) << missing.error->text();
  EXPECT_NE(base::to_string(run_error_of(*missing.error)->stderr_bytes).find("not found"), std::string::npos);
}

TEST(Runner, ExitCodes) {
  struct Case {
    std::string command;
    int code;
    std::string error;  // empty: none
  };
  auto runner = new_command_runner();
  // $$ is the shell itself, so the last command kills the process being waited for. There is no
  // exit status then: the code is -1 and the error names the signal. In the other rows the error
  // is empty exactly when the code is 0.
  for (const auto& c : std::vector<Case>{{"exit 7", 7, "exit status 7"},
                                         {"true", 0, ""},
                                         {"echo ignored; echo ignored >&2", 0, ""},
                                         {"no-such-program-here", 127, "exit status 127"},
                                         {"kill -KILL $$", -1, "signal: killed"}}) {
    CommandExitCode r = runner->run_and_capture_exit_code(c.command, "");
    EXPECT_EQ(r.exit_code, c.code) << c.command;
    EXPECT_EQ(r.error ? r.error->text() : "", c.error) << c.command;
  }
}

TEST(Runner, StandardInput) {
  auto runner = new_command_runner();
  // Each input becomes one line on standard input, newline included, so wc counts two lines for
  // {"x", "y"} and one for {"x"}.
  EXPECT_TRUE(runner->run_and_pass_args_on_runtime(R"cmd(test "$(wc -l)" -eq 2)cmd", "", {"x", "y"}));
  auto one = runner->run_and_pass_args_on_runtime(R"cmd(test "$(wc -l)" -eq 2)cmd", "", {"x"});
  ASSERT_FALSE(one);
  EXPECT_EQ(one.error().text(), "command failed with message: exit status 1: STDOUT:  STDERR: ");
  // Without inputs of its own a command reads an empty input.
  EXPECT_EQ(runner->run_and_capture_output("wc -c", "").output, "0");

  // Much output on both pipes before the command reads anything: each side must keep moving.
  const std::vector<std::string> inputs(1024, std::string(1023, 'i'));
  EXPECT_TRUE(runner->run_and_pass_args_on_runtime(
      "head -c 1048576 /dev/zero; head -c 1048576 /dev/zero >&2; test \"$(wc -c)\" -eq 1048576", "", inputs));
  // Standard error is filled first here. A runner that read standard output to its end before
  // turning to the other pipe would hang.
  CommandOutput both = runner->run_and_capture_output("head -c 1048576 /dev/zero >&2; head -c 1048576 /dev/zero", "");
  EXPECT_FALSE(both.error);
  EXPECT_EQ(both.output.size(), 1048576u);
  // Inputs for a command that never reads them: the writes meet a closed pipe, and our process
  // must not get SIGPIPE for it.
  EXPECT_TRUE(runner->run_and_pass_args_on_runtime("true", "", inputs));
  // The command closes its input but lives on for a moment, so the writes fail while the process
  // is still running. An unread input alone must not turn a successful command into a failure.
  EXPECT_TRUE(runner->run_and_pass_args_on_runtime("exec 0<&-; sleep 0.1", "", inputs));
}

TEST(Runner, EnvironmentAndDescriptors) {
  ScopedEnv lib("LD_LIBRARY_PATH", "/somewhere/lib");
  ScopedEnv mine("VARNIC_RUNNER_TEST", "inherited");
  auto runner = new_command_runner();
  // ${NAME-unset} prints "unset" only if the variable does not exist, so an empty LD_LIBRARY_PATH
  // would not pass. Other variables are inherited.
  EXPECT_EQ(runner->run_and_capture_output(R"(printf '%s %s' "${LD_LIBRARY_PATH-unset}" "$VARNIC_RUNNER_TEST")", "").output,
            "unset inherited");
  EXPECT_EQ(runner->run_and_capture_output("pwd", "").output, std::filesystem::current_path().string());

  // Descriptors of ours that would survive an exec never reach the command.
  int leaky[2];
  // Neither pipe() nor the open() below sets the close-on-exec flag, so the kernel alone would
  // hand these descriptors on to the command.
  ASSERT_EQ(::pipe(leaky), 0);
  const int file = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(file, 0);
  // 0, 1 and 2 are the standard streams, and 3 is the directory that ls itself has opened to list
  // it.
  EXPECT_EQ(runner->run_and_capture_output("ls /proc/self/fd", "").output, "0\n1\n2\n3");
  ::close(leaky[0]);
  ::close(leaky[1]);
  ::close(file);
}

TEST(Runner, Detached) {
  test_support::TempDir dir("runner-test");
  auto runner = new_command_runner();
  // The command loops until this file exists. The test therefore decides when it ends, and the
  // check for a command in progress does not depend on timing.
  const std::string go = dir.file("go");
  auto started = runner->run_detached(
      "while [ ! -e " + test_support::shell_quote(go) + " ]; do sleep 0.01; done; printf 'done\\n'", "", kRunAndCapture);
  ASSERT_TRUE(started);
  EXPECT_EQ(started->status, kCmdInProgress);
  // An id has the length of a UUID in text form, 36 characters with its hyphens.
  EXPECT_EQ(started->id.size(), 36u);
  auto running = runner->check_detached(started->id);
  ASSERT_TRUE(running);
  EXPECT_EQ(running->status, kCmdInProgress);
  EXPECT_EQ(running->output, "");
  test_support::write_file(go, "");
  DetachedCommand done = wait_finished(*runner, started->id);
  EXPECT_EQ(done.status, kCmdFinished);
  EXPECT_EQ(done.output, "done");
  EXPECT_FALSE(done.error);
  base::json::Writer w;
  w.value(done);
  // finish() is called on an rvalue, so the writer is used up here. The expected text also fixes
  // the order of the keys and a null error on success.
  EXPECT_EQ(*std::move(w).finish(),
            R"({"id":")" + done.id + R"(","status":"finished","output":"done","exit_code":0,"error":null})");

  const std::string marker = dir.file("marker");
  // An unknown mode does not fail the call itself. The caller gets an id as usual and finds the
  // refusal in the finished record, and the absent marker shows that the command never ran.
  auto invalid = runner->run_detached("touch " + test_support::shell_quote(marker), "", "run_and_capture_everything");
  ASSERT_TRUE(invalid);
  DetachedCommand refused = wait_finished(*runner, invalid->id);
  ASSERT_TRUE(refused.error);
  EXPECT_EQ(refused.error.error->text(), "Invalid mode");
  EXPECT_FALSE(std::filesystem::exists(marker));

  auto coded = runner->run_detached("printf x; exit 7", "", kRunAndCaptureExitCode);
  ASSERT_TRUE(coded);
  DetachedCommand seven = wait_finished(*runner, coded->id);
  EXPECT_EQ(seven.exit_code, 7);
  // This mode keeps the exit code and drops the output, so the printed x appears nowhere in the
  // record.
  EXPECT_EQ(seven.output, "");
  EXPECT_EQ(seven.error.error->text(), "exit status 7");

  auto quiet = runner->run_detached("printf x; exit 2", "", kRunAndCaptureOnError);
  ASSERT_TRUE(quiet);
  DetachedCommand two = wait_finished(*runner, quiet->id);
  // The output field stays empty in this mode even on failure. What the command printed is found
  // only inside the error text.
  EXPECT_EQ(two.output, "");
  EXPECT_EQ(two.error.error->text(), "command failed with message: exit status 2: STDOUT: x STDERR: ");

  // The id has the right form but this runner never handed it out, so the lookup fails with an
  // error instead of an empty record.
  auto unknown = runner->check_detached("00000000-0000-4000-8000-000000000000");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(), "No such command");
}

TEST(Runner, ADetachedCommandWithoutAThreadIsRefusedWithTheError) {
  test_support::TempDir dir("runner-test");
  auto runner = new_command_runner();
  const std::string marker = dir.file("marker");
  test_support::ThreadBudgetSpent spent;
  // At least one thread must have been started to use up the budget. If not, the refusal below
  // would prove nothing about running out of threads.
  ASSERT_GE(spent.fill(), 1u);
  auto refused = runner->run_detached("touch " + test_support::shell_quote(marker), "", kRunAndCapture);
  ASSERT_FALSE(refused);
  // The code is tested through has_code because the text has context put in front of it. A caller
  // can still recognise the cause after such wrapping.
  EXPECT_TRUE(base::has_code(refused.error(), base::kErrNoThread)) << refused.error().text();
  EXPECT_TRUE(
      refused.error().text().starts_with("start background command: cannot start a thread for a background command"))
      << refused.error().text();
  // Gives a command that was started in spite of the refusal time to create the marker before its
  // absence is checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(Runner, OtherUsers) {
  test_support::TempDir bin("runner-bin");
  std::filesystem::create_symlink(test_support::tools_dir() + "/fake-runuser", bin.file("runuser"));
  const std::string log = bin.file("runuser.log");
  // The directory goes first on PATH so that its runuser is the one found. The rest of PATH stays,
  // because sh and id are still looked up there.
  ScopedEnv path("PATH", bin.str() + ":" + ::getenv("PATH"));
  ScopedEnv record("FAKE_RUNUSER_LOG", log);
  auto runner = new_command_runner();

  ASSERT_FALSE(runner->run_and_capture_output("id", "alice").error);
  const std::string seen = test_support::read_file(log);
  // The user's login shell is given "sh -c" and the command text. LD_LIBRARY_PATH is unset inside
  // that text, so it is gone whatever the login shell had set. The fake logs one "arg:" entry for
  // each argument and then the environment.
  EXPECT_TRUE(seen.starts_with("arg:-l\narg:alice\narg:-c\narg:sh\narg:-c\narg:unset LD_LIBRARY_PATH; id\nenv:")) << seen;
  EXPECT_NE(seen.find("env:FAKE_RUNUSER_LOG=" + log + "\n"), std::string::npos);

  // From here on the log exists only if runuser is started again, so its absence at the end covers
  // every call in the loop.
  std::filesystem::remove(log);
  // The first name would read as options to runuser, and the other two look like paths. Each must
  // be refused before any program starts.
  for (const char* user : {"-rf", "a/b", ".."}) {
    CommandOutput r = runner->run_and_capture_output("id", user);
    ASSERT_TRUE(r.error) << user;
    EXPECT_TRUE(base::has_code(*r.error, "invalid-account-name")) << r.error->text();
    EXPECT_NE(r.error->text().find(std::string("invalid account name \"") + user + "\""), std::string::npos);
    CommandExitCode code = runner->run_and_capture_exit_code("id", user);
    // A refused command has no exit status of its own, so the code is 1 with an error set. This
    // differs from the -1 given for a command killed by a signal.
    EXPECT_EQ(code.exit_code, 1);
    ASSERT_TRUE(code.error);
    EXPECT_TRUE(base::has_code(*code.error, "invalid-account-name"));
    EXPECT_FALSE(runner->run_and_pass_args_on_runtime("id", user, {"x"}));
    // Nothing is checked on this call itself. The missing log below shows that it started nothing
    // either.
    runner->run("id", user);
  }
  EXPECT_FALSE(std::filesystem::exists(log));
}

// Variables reach the command as the exact bytes of arguments of env, never as shell text: for
// the program's own user directly, for another one after the switch.
TEST(Runner, Variables) {
  test_support::TempDir dir("runner-variables");
  std::string every;
  // Every byte value from 1 to 255. Zero is left out because it ends a string in the environment,
  // so no variable can hold it.
  for (int b = 1; b < 256; ++b) every += static_cast<char>(b);
  // The text closes both kinds of quote and tries both forms of command substitution. If a shell
  // ever parsed the value, the file "pwned" would appear.
  const std::string hostile = "'\"$(touch " + dir.file("pwned") + ");`touch " + dir.file("pwned") + "`\n" + every;
  auto runner = new_command_runner();
  const std::string out = test_support::shell_quote(dir.file("out"));
  CommandExitCode done = runner->run_and_capture_exit_code(
      "printf '%s|%s' \"$A\" \"$B\" > " + out, "", {{"A", hostile}, {"B", ""}});
  ASSERT_FALSE(done.error) << done.error->text();
  // B is empty, so nothing follows the bar. An empty value is passed on and is not refused, unlike
  // an empty name.
  EXPECT_EQ(test_support::read_file(dir.file("out")), hostile + "|");
  runner->run("printf %s \"$A\" > " + out, "", {{"A", "-n"}});
  EXPECT_EQ(test_support::read_file(dir.file("out")), "-n");
  EXPECT_FALSE(std::filesystem::exists(dir.file("pwned")));

  // Names the shell could not refer to, and a value cut short: nothing starts.
  std::filesystem::remove(dir.file("out"));
  // In turn: a name starting with a digit, one containing "=", an empty name, and a value with a
  // zero byte in the middle. The explicit length 3 keeps that byte, since building the string from
  // the literal alone would stop at "a".
  for (const ShellVariables& bad : {ShellVariables{{"1A", "x"}}, ShellVariables{{"A=B", "x"}},
                                     ShellVariables{{"", "x"}}, ShellVariables{{"A", std::string("a\0b", 3)}}}) {
    CommandExitCode refused = runner->run_and_capture_exit_code("echo ran > " + out, "", bad);
    EXPECT_EQ(refused.exit_code, 1);
    ASSERT_TRUE(refused.error);
    // The refusal has to come before the switch of user, because the fake runuser is not yet on
    // PATH at this point.
    runner->run("echo ran > " + out, "alice", bad);
  }
  EXPECT_FALSE(std::filesystem::exists(dir.file("out")));

  // Through the switch: its login shell gets fixed text, the command and the assignments as
  // arguments after "--", and runs the user's shell in an environment with them.
  test_support::TempDir bin("runner-bin");
  std::filesystem::create_symlink(test_support::tools_dir() + "/fake-runuser", bin.file("runuser"));
  const std::string log = bin.file("runuser.log");
  ScopedEnv path("PATH", bin.str() + ":" + ::getenv("PATH"));
  ScopedEnv record("FAKE_RUNUSER_LOG", log);
  // In the fixed text, $1 is the command. It is saved and shifted away, which leaves the
  // assignments as "$@" for env. The "sh" after "--" only fills $0. The newline in B shows up as a
  // line break in the log, so "b" stands on a line without a prefix.
  runner->run_and_capture_exit_code("id", "alice", {{"A", "x y"}, {"B", "a\nb"}});
  EXPECT_TRUE(test_support::read_file(log).starts_with(
      "arg:-l\narg:alice\narg:-c\narg:text=$1; shift; exec env \"$@\" \"$SHELL\" -c \"$text\"\narg:--\narg:sh\n"
      "arg:unset LD_LIBRARY_PATH; id\narg:A=x y\narg:B=a\nb\nenv:"))
      << test_support::read_file(log);
}

TEST(Runner, ArgumentLists) {
  ScopedEnv lib("LD_LIBRARY_PATH", "/somewhere/lib");
  ScopedEnv mine("VARNIC_RUNNER_TEST", "inherited");
  auto runner = new_command_runner();
  // Every element is one argument, however it reads to a shell.
  CommandOutput awkward = runner->run_args({"printf", "%s|", "a b", "-x", "$(id)", "*", "'", ";", ""});
  EXPECT_FALSE(awkward.error);
  EXPECT_EQ(awkward.output, "a b|-x|$(id)|*|'|;||");
  // The same rule as for shell commands: one trailing newline is cut and the other stays.
  EXPECT_EQ(runner->run_args({"printf", "a\n\n"}).output, "a\n");
  EXPECT_EQ(runner->run_args({"sh", "-c", R"(printf '%s %s' "${LD_LIBRARY_PATH-unset}" "$VARNIC_RUNNER_TEST")"}).output,
            "unset inherited");
  EXPECT_EQ(runner->run_args({"wc", "-c"}).output, "0");

  // The program may be a path, so a caller can name a program that is not on PATH.
  test_support::TempDir dir("runner-args");
  const std::string tool = dir.file("my tool");
  // The script prints its argument count and first argument. "1:one arg" therefore shows that
  // neither the blank in the argument nor the one in the program's own name split anything.
  test_support::write_file(tool, "#!/bin/sh\nprintf '%s' \"$#:$1\"\nprintf oops >&2\nexit 4\n");
  std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
  CommandOutput failed = runner->run_args({tool, "one arg"});
  EXPECT_EQ(failed.output, "1:one arg");
  ASSERT_TRUE(failed.error);
  EXPECT_EQ(failed.error->text(), "command failed with message: exit status 4: STDOUT: 1:one arg STDERR: oops");
  ASSERT_NE(run_error_of(*failed.error), nullptr);
  EXPECT_EQ(base::to_string(run_error_of(*failed.error)->stderr_bytes), "oops");

  struct Refused {
    std::vector<std::string> argv;
    std::string text;
  };
  // Three commands that cannot start: a missing file, an empty list and an argument with a zero
  // byte inside. An empty text means that only the presence of the error is checked.
  for (const auto& c : std::vector<Refused>{
           {{dir.file("missing")}, "command failed with message: start " + dir.file("missing") +
                                       ": No such file or directory: STDOUT:  STDERR: "},
           {{}, "command failed with message: no program to run: STDOUT:  STDERR: "},
           {{"touch", dir.file("x") + std::string(1, '\0') + "y"}, ""},
       }) {
    CommandOutput r = runner->run_args(c.argv);
    ASSERT_TRUE(r.error);
    // A command that never started still yields a run error, here with empty outputs in its text,
    // so callers can treat both kinds of failure alike.
    EXPECT_NE(run_error_of(*r.error), nullptr);
    if (!c.text.empty()) {
      EXPECT_EQ(r.error->text(), c.text);
    }
  }
  // Cut off at its zero byte, the argument would have named this file, and touch would have
  // created it.
  EXPECT_FALSE(std::filesystem::exists(dir.file("x")));
}

TEST(Runner, ArgumentListsPiped) {
  ScopedEnv lib("LD_LIBRARY_PATH", "/somewhere/lib");
  auto runner = new_command_runner();
  // The output of the first program becomes the input of the second, and only the second one's
  // output is returned. The two lines are counted and the newline of wc is cut.
  CommandOutput lines = runner->run_args_piped({"printf", "a b\nc\n"}, {"wc", "-l"});
  EXPECT_FALSE(lines.error);
  EXPECT_EQ(lines.output, "2");
  // More than a pipe holds travels through, and both stages get the environment without it.
  EXPECT_EQ(runner->run_args_piped({"head", "-c", "3000000", "/dev/zero"}, {"wc", "-c"}).output, "3000000");
  // The first stage prints its finding into the pipe. The second copies it and adds its own, so
  // one result shows both environments.
  EXPECT_EQ(runner
                ->run_args_piped({"sh", "-c", "printf '%s' \"${LD_LIBRARY_PATH-unset}\""},
                                 {"sh", "-c", "cat; printf ' %s' \"${LD_LIBRARY_PATH-unset}\""})
                .output,
            "unset unset");

  struct Case {
    std::vector<std::string> first, second;
    std::string error;
  };
  // A failure in either stage fails the whole call, and the text starts with the program at fault.
  // In the first row the second stage succeeds, but the exit status 3 of the first is still
  // reported. Its cat waits for the first stage to close the pipe, so "one" is written before
  // "two". If a stage cannot be started, the error names that stage and both outputs are empty.
  for (const auto& c : std::vector<Case>{
           {{"sh", "-c", "printf one >&2; exit 3"},
            {"sh", "-c", "cat; printf two >&2"},
            "command failed with message: sh: exit status 3: STDOUT:  STDERR: onetwo"},
           {{"printf", "x"},
            {"sh", "-c", "cat; exit 1"},
            "command failed with message: sh: exit status 1: STDOUT: x STDERR: "},
           {{"printf", "x"},
            {"/no/such/program"},
            "command failed with message: start /no/such/program: No such file or directory: STDOUT:  STDERR: "},
           {{"/no/such/program"},
            {"cat"},
            "command failed with message: start /no/such/program: No such file or directory: STDOUT:  STDERR: "},
       }) {
    CommandOutput r = runner->run_args_piped(c.first, c.second);
    ASSERT_TRUE(r.error) << c.error;
    EXPECT_EQ(r.error->text(), c.error);
  }
}

}  // namespace
}  // namespace vmcontrol
