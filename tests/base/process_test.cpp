// Starting programs: how their ends read, and the start failure, with real programs.
#include "base/process.h"

#include <gtest/gtest.h>

#include <thread>

namespace base {
namespace {

TEST(Process, ExitStatuses) {
  struct Case {
    std::string script;
    int code;
    int signal;
    int legacy;  // what wait_exit gives
    std::string text;
  };
  // A death by signal leaves code at -1, and wait_exit folds it into 128 plus the signal's number:
  // 15 gives 143, 11 gives 139.
  for (const auto& c : std::vector<Case>{{"exit 0", 0, 0, 0, "exit status 0"},
                                         {"exit 5", 5, 0, 5, "exit status 5"},
                                         {"kill -TERM $$", -1, 15, 143, "signal: terminated"},
                                         {"kill -SEGV $$", -1, 11, 139, "signal: segmentation fault"}}) {
    auto pid = spawn({"sh", "-c", c.script}, {.quiet = true});
    ASSERT_TRUE(pid);
    auto st = wait_status(*pid);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->code, c.code) << c.script;
    EXPECT_EQ(st->signal, c.signal) << c.script;
    EXPECT_EQ(st->text(), c.text);
    EXPECT_EQ(st->success(), c.legacy == 0);
    // An ended child can be waited for only once, so wait_exit needs a second run of the same
    // script.
    pid = spawn({"sh", "-c", c.script}, {.quiet = true});
    ASSERT_TRUE(pid);
    // No case expects -100, so a failed wait cannot pass for a match.
    EXPECT_EQ(wait_exit(*pid).value_or(-100), c.legacy);
  }
}

TEST(Process, AChildThatEndsWithItsParentDiesWithTheThreadThatStartedIt) {
  SpawnOptions options{.quiet = false, .end_with_parent = true};
  auto started = spawn({"sh", "-c", "exit 7"}, options);
  ASSERT_TRUE(started);
  EXPECT_EQ(wait_exit(*started), 7);
  // A program that cannot be started is an error from spawn itself, not an exit status found by a
  // later wait.
  auto missing = spawn({"/nonexistent/program"}, options);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "start /nonexistent/program: No such file or directory");

  // Starts as a failure, so the check after the join holds only if the thread's spawn succeeded.
  Result<pid_t> child = fail("not started");
  // The thread ends right after its spawn while the test process lives on, so the signal 9 seen
  // below comes from the thread's end. Without it the wait would last the sleep's ten minutes.
  std::thread([&] { child = spawn({"sleep", "600"}, options); }).join();
  ASSERT_TRUE(child);
  auto st = wait_status(*child);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->signal, 9);
}

TEST(Process, AFailedRunsErrorCarriesItsExitStatus) {
  auto pid = spawn({"sh", "-c", "exit 9"}, {.quiet = true});
  ASSERT_TRUE(pid);
  auto st = wait_status(*pid);
  ASSERT_TRUE(st);
  const Error err = Error::wrap(st->error(), "add policy");
  EXPECT_EQ(err.text(), "add policy: exit status 9");
  auto carried = exit_status_of(err);
  ASSERT_TRUE(carried);
  EXPECT_EQ(carried->code, 9);
  EXPECT_EQ(carried->signal, 0);
  // The status travels inside the error and is not read back from its words: the same text alone
  // yields none.
  EXPECT_FALSE(exit_status_of(Error("exit status 9")));
}

TEST(Process, RunCapturesApart) {
  // read takes the fed line without its newline, so stdout is "out" followed by "fed".
  auto r = run({"sh", "-c", "printf out; printf err >&2; read line; printf \"$line\"; exit 4"},
               {.input = "fed\n", .capture_stdout = true, .capture_stderr = true});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->stdout_text, "outfed");
  EXPECT_EQ(r->stderr_text, "err");
  ASSERT_TRUE(r->exit);
  EXPECT_EQ(r->exit->code, 4);

  // Uncaptured outputs go nowhere, not to our own.
  auto quiet = run({"sh", "-c", "echo lost; echo lost >&2"}, {.input = std::nullopt, .capture_stdout = false,
                                                               .capture_stderr = true});
  ASSERT_TRUE(quiet);
  EXPECT_EQ(quiet->stdout_text, "");
  EXPECT_EQ(quiet->stderr_text, "lost\n");

  auto missing = run({"no-such-program-here"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "start no-such-program-here: No such file or directory");
  // An empty argument list gives an error result.
  EXPECT_FALSE(run({}));
}

TEST(Process, RunMergesOutputsAndKillsAtItsTimeLimit) {
  RunOptions merged;
  merged.capture_stdout = true;
  merged.stderr_to_stdout = true;
  // The writes alternate between the two streams, so "123" shows that both reach one place in the
  // order written.
  auto r = run({"sh", "-c", "printf 1; printf 2 >&2; printf 3"}, merged);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->stdout_text, "123");
  EXPECT_EQ(r->stderr_text, "");

  // The limit must leave the shell time to print under any load, and the quick run below must
  // end well inside it: what is measured is that the limit kills, not how soon.
  RunOptions limited;
  limited.capture_stdout = true;
  limited.time_limit = std::chrono::seconds(3);
  // exec puts sleep in the shell's own process, so the kill hits it directly; a sleep left as a
  // child could hold the output open.
  auto slow = run({"sh", "-c", "printf early; exec sleep 600"}, limited);
  // Reaching the limit is no error of run: the output printed before the kill is kept, and the
  // exit tells of the signal.
  ASSERT_TRUE(slow);
  EXPECT_EQ(slow->stdout_text, "early");
  ASSERT_TRUE(slow->exit);
  EXPECT_EQ(slow->exit->text(), "signal: killed");

  auto quick = run({"sh", "-c", "printf done"}, limited);
  ASSERT_TRUE(quick && quick->exit);
  EXPECT_TRUE(quick->exit->success());
  EXPECT_EQ(quick->stdout_text, "done");
}

}  // namespace
}  // namespace base
