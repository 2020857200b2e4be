// The command manager against the real runner, /bin/sh and the in-memory store: what ran,
// with which values, is read back from the files the commands append to.
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <thread>

#include "hooks_fixture.h"
#include "vmcontrol/log_recorder.h"
#include "vmserver/hooks/manager.h"

namespace hooks_test {
namespace {

using vmserver::hooks::action;
using vmserver::hooks::CManager;
using vmserver::hooks::CommandsConfig;
using vmserver::hooks::new_cmanager;
using vmserver::hooks::Parameters;

// The logger writes its messages in lower case.
std::string lower(std::string s) {
  // The cast to unsigned char is needed because tolower is undefined for negative values, which a
  // plain char can hold for bytes above 127.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Compares whole lines, including the level prefix such as "Error: ", which keeps its capital
// letter.
bool has_line(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Action A waits for user_logged_in, and the queue keeps one entry per action and user. Four
// firings therefore leave three entries, because alice's "second" replaces her "first".
TEST_F(Hooks, QueuedFiringsWaitForTheirRequirementsAndRunOncePerUser) {
  CommandsConfig config;
  config.root_commands.ret_commands["A"]["r"] = "printf 'root %s %s\\n' @:user: @:driveName: >> " + q("out");
  config.user_commands.ret_commands["A"]["u"] = "printf 'user %s %s\\n' @:user: @:driveName: >> " + q("out");
  auto manager = *new_cmanager(runner, config, vmserver::hooks::store_view(store),
                              {{"A", action{"drive_attached", {"user_logged_in"}}}}, {{"drive_attached", {"A"}}});
  // Has to come before the requirement is met: user commands are started through the runuser found
  // on PATH, and the real one needs root.
  fake_runuser();

  manager->trigger("drive_attached", {{"user", "alice"}, {"driveName", "first"}});
  manager->trigger("drive_attached", {{"user", "alice"}, {"driveName", "second"}});
  manager->trigger("drive_attached", {{"user", "bob"}, {"driveName", "third"}});
  // Without a user the firing is queued under the empty name. When it runs, only the root command
  // does, with @:user: left as written.
  manager->trigger("drive_attached", {{"driveName", "nobody's"}});
  EXPECT_FALSE(exists("out"));
  auto queued = manager->queue();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued["A"].size(), 3u);
  EXPECT_EQ(queued["A"][""], (Parameters{{"driveName", "nobody's"}}));
  EXPECT_EQ(queued["A"]["alice"].at("driveName"), "second");

  // An event that fires no action still counts, here and in the store.
  manager->trigger("user_logged_in", {{"user", "carol"}});
  // The queue drains in the order of the user names (empty, alice, bob), root command before user
  // command. One login meets the requirement for all of them, though it was carol's, and carol
  // herself gets no line because her event fires no action.
  EXPECT_EQ(read("out"),
            "root @:user: nobody's\n"
            "root alice second\nuser alice second\n"
            "root bob third\nuser bob third\n");
  EXPECT_TRUE(manager->queue().empty());
  EXPECT_EQ(manager->events(), (std::map<std::string, bool>{{"drive_attached", true}, {"user_logged_in", true}}));
  auto completed = store->get_completed_events();
  ASSERT_TRUE(completed);
  std::vector<std::string> names;
  for (const auto& e : *completed) names.push_back(e.event_name);
  std::sort(names.begin(), names.end());
  // Repeated names are dropped so that the check does not depend on how many rows the store keeps
  // per event. unique only removes neighbours, hence the sort first.
  names.erase(std::unique(names.begin(), names.end()), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"drive_attached", "user_logged_in"}));

  // Met from now on: a firing runs at once.
  manager->trigger("drive_attached", {{"driveName", "late"}});
  EXPECT_TRUE(read("out").ends_with("root @:user: late\n"));
}

// A once-only command is repeated until a run exits with 0. With exit codes 1, 1, 0 the first
// three firings run it and the fourth skips it. Success is looked up by log name and command name,
// where root runs are logged as "alice_as_root" and user runs as "alice".
TEST_F(Hooks, OnceOnlyCommandsRunUntilOneRunSucceedsPerLogName) {
  CommandsConfig config;
  // The exit code is read from a file at each run, so the test can turn failure into success
  // between firings without changing the command.
  const std::string once = "echo ran >> " + q("runs") + "; exit \"$(cat " + q("code") + ")\"";
  config.root_commands.roo_commands["A"]["once"] = once;
  config.user_commands.roo_commands["A"]["once"] = "echo user >> " + q("user-runs");
  // The event names only A; commands listed under "A-async" go along with it but run in the
  // background.
  config.root_commands.roo_commands["A-async"]["bg"] = "echo bg >> " + q("bg-runs");
  auto manager = *new_cmanager(runner, config, vmserver::hooks::store_view(store), {}, {{"user_logged_in", {"A"}}});
  fake_runuser();
  vmcontrol::testing::LogRecorder log;

  dir.write("code", "1");
  manager->trigger("user_logged_in", {{"user", "alice"}});
  // Without this wait the next firing could find no successful record of bg yet and start it a
  // second time.
  await_rows("alice_as_root", "bg", 1);
  manager->trigger("user_logged_in", {{"user", "alice"}});
  dir.write("code", "0");
  manager->trigger("user_logged_in", {{"user", "alice"}});
  manager->trigger("user_logged_in", {{"user", "alice"}});
  EXPECT_EQ(read("runs"), "ran\nran\nran\n");
  auto root_rows = rows("alice_as_root", "once");
  ASSERT_EQ(root_rows.size(), 3u);
  EXPECT_EQ(root_rows[0].exit_code, 1);
  EXPECT_EQ(root_rows[1].exit_code, 1);
  EXPECT_EQ(root_rows[2].exit_code, 0);
  // The user's own list of the same name is done apart from the root one.
  EXPECT_EQ(read("user-runs"), "user\n");
  auto user_rows = rows("alice", "once");
  ASSERT_EQ(user_rows.size(), 1u);
  EXPECT_EQ(user_rows[0].username, "alice");
  EXPECT_EQ(user_rows[0].command_name, "once");
  EXPECT_EQ(user_rows[0].exit_code, 0);
  // The background once-only command was recorded when it ended and never started again.
  EXPECT_EQ(read("bg-runs"), "bg\n");
  EXPECT_EQ(rows("alice_as_root", "bg").size(), 1u);
  auto lines = log.take();
  // Counting the start messages can also reveal a second start whose output had not reached the
  // file when it was read.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.starts_with("Debug: running root command: bg:"); }),
            1);
  EXPECT_TRUE(has_line(lines, "Error: error at excecuting command once: exit status 1")) << ::testing::PrintToString(lines);
}

// The command blocks on opening the FIFO until feed writes to it, which lets the test drop its
// manager and runner while the command is surely unfinished.
TEST_F(Hooks, BackgroundCommandsOutliveTheManager) {
  ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
  CommandsConfig config;
  config.root_commands.roo_commands["A-async"]["wait"] = "read x < " + q("fifo") + "; echo \"$x\" @:user: >> " +
                                                         q("out");
  auto manager = *new_cmanager(runner, config, vmserver::hooks::store_view(store), {}, {{"vpn_connected", {"A"}}});
  // A weak pointer watches the runner's lifetime without prolonging it.
  std::weak_ptr<vmcontrol::IRunCommand> weak_runner = runner;
  manager->trigger("vpn_connected", {{"user", "alice"}});
  // Trigger has returned while the command waits; nothing of the test keeps the manager or
  // the runner now.
  manager.reset();
  // The fixture holds a runner reference of its own, so it has to be dropped as well. The store
  // stays, since await_rows reads the record from it.
  runner.reset();
  feed("fifo", "hello");
  auto recorded = await_rows("alice_as_root", "wait", 1);
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].exit_code, 0);
  EXPECT_EQ(read("out"), "hello alice\n");
  // The runner goes once the task lets it go.
  for (int i = 0; i < 6000 && !weak_runner.expired(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The record is written before the task lets the runner go, so the loop above allows up to 6000
  // waits of 10 ms, about a minute.
  EXPECT_TRUE(weak_runner.expired());
}

TEST_F(Hooks, UserCommandsRunAsTheUserThroughTheRunner) {
  CommandsConfig config;
  config.root_commands.ret_commands["A"]["n"] = "echo root >> " + q("out");
  // Root and user command share the name "n"; their rows stay apart because the root run's log
  // name ends in "_as_root".
  config.user_commands.ret_commands["A"]["n"] = "echo @:user: >> " + q("out");
  auto manager = *new_cmanager(runner, config, vmserver::hooks::store_view(store), {}, {{"user_logged_in", {"A"}}});
  fake_runuser();
  vmcontrol::testing::LogRecorder log;

  manager->trigger("user_logged_in", {{"user", "alice"}});
  // Root commands do not pass through runuser, so the log checked next holds a single call, the
  // one for alice.
  EXPECT_EQ(read("out"), "root\nalice\n");
  // The value goes as an argument of env, after the switch; the text only refers to it.
  EXPECT_EQ(read("runuser.log"),
            "arg:-l\narg:alice\narg:-c\narg:text=$1; shift; exec env \"$@\" \"$SHELL\" -c \"$text\"\narg:--\narg:sh\n"
            "arg:unset LD_LIBRARY_PATH; echo \"${VARNIC_HOOK_VALUE_1}\" >> " + q("out") +
                "\narg:VARNIC_HOOK_VALUE_1=alice\n");

  // A name the runner refuses: nothing starts as it; the run is logged and recorded as failed.
  std::filesystem::remove(dir.file("runuser.log"));
  manager->trigger("user_logged_in", {{"user", "-rf"}});
  EXPECT_FALSE(exists("runuser.log"));
  auto refused = rows("-rf", "n");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].exit_code, 1);
  // The refusal concerns only running as that account: the root command of the same firing still
  // runs and succeeds.
  EXPECT_EQ(rows("-rf_as_root", "n").at(0).exit_code, 0);

  auto lines = log.take();
  // The path is lowered to match the logged text, and the expected line has )) where the command
  // has >>.
  EXPECT_TRUE(has_line(lines, "Debug: running root command: n:echo root )) " + lower(q("out")))) << ::testing::PrintToString(lines);
  EXPECT_TRUE(has_line(lines, "Debug: running user command: n")) << ::testing::PrintToString(lines);
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.starts_with("Error: error at excecuting command n: ") && l.find("invalid account name") != std::string::npos;
  })) << ::testing::PrintToString(lines);
}

// A store view whose every operation fails.
class FailingStore : public vmserver::hooks::CommandStore {
 public:
  // Each operation fails with its own text, so a logged error can be traced to the call that
  // caused it.
  base::Result<> mark_event_as_completed(const std::string&) override { return base::fail("no marks"); }
  base::Result<> log_command_status(const std::string&, const std::string&, base::Time, std::int64_t) override {
    return base::fail("no logs");
  }
  base::Result<bool> get_command_status(const std::string&, const std::string&) override {
    return base::fail("no status");
  }
};

// With the status unreadable, a once-only command counts as not yet done and runs at each firing,
// so two firings give "once" twice. Within a firing the every-time commands come before the
// once-only ones.
TEST_F(Hooks, StoreFailuresAreLoggedAndCommandsStillRun) {
  CommandsConfig config;
  config.root_commands.ret_commands["A"]["every"] = "echo every >> " + q("out");
  config.root_commands.roo_commands["A"]["once"] = "echo once >> " + q("out");
  auto manager = *new_cmanager(runner, config, std::make_shared<FailingStore>(), {}, {{"vpn_connected", {"A"}}});
  vmcontrol::testing::LogRecorder log;
  manager->trigger("vpn_connected", {});
  manager->trigger("vpn_connected", {});
  EXPECT_EQ(read("out"), "every\nonce\nevery\nonce\n");
  auto lines = log.take();
  EXPECT_TRUE(has_line(lines, "Error: cmanager: failed to mark event vpn_connected as completed with error no marks")) << ::testing::PrintToString(lines);
  EXPECT_TRUE(has_line(lines, "Error: failed to get commandlog for command once with error: no status")) << ::testing::PrintToString(lines);
  EXPECT_TRUE(has_line(lines, "Error: runasroot: failed to log command status with error no logs")) << ::testing::PrintToString(lines);
}

// The trigger of the second thread has to wait until the first firing's command has ended. If the
// two overlapped, "start 2" would appear before "end 1".
TEST_F(Hooks, FiringsFromTwoThreadsRunOneAfterTheOther) {
  ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
  CommandsConfig config;
  config.root_commands.ret_commands["A"]["slow"] = "echo start @:n: >> " + q("out") + "; read x < " + q("fifo") +
                                                   "; echo end @:n: >> " + q("out");
  auto manager = *new_cmanager(runner, config, vmserver::hooks::store_view(store), {}, {{"vpn_connected", {"A"}}});
  std::thread first([&] { manager->trigger("vpn_connected", {{"n", "1"}}); });
  // The first command is running once its shell opens the FIFO.
  const int fd = ::open(dir.file("fifo").c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  std::thread second([&] { manager->trigger("vpn_connected", {{"n", "2"}}); });
  // Give the second firing the chance to start early, were it allowed to.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // Until now the open but silent write end kept the first command blocked in its read, as it saw
  // neither data nor end of file. This line releases it.
  ASSERT_EQ(::write(fd, "x\n", 2), 2);
  ::close(fd);
  // Joining first makes sure the first command's reader is gone; otherwise feed could open the
  // FIFO against that reader and the second command would never get its line.
  first.join();
  feed("fifo", "y");
  second.join();
  EXPECT_EQ(read("out"), "start 1\nend 1\nstart 2\nend 2\n");
}

}  // namespace
}  // namespace hooks_test
