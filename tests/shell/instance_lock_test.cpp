#include "shell/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <future>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "shell/headless_desktop.h"
#include "shell/unix_socket.h"
#include "test_support.h"

using base::json::Value;
using shell_test::element;
using shell_test::json_of;
using shell_test::member;
using shell::HeadlessDesktop;
using shell::InstanceLock;
using shell_test::Runner;
using shell_test::Signal;
using shell_test::TempDir;

TEST(InstanceLock, SecondLaunchHandsOffAndTheFirstShowsItsWindow) {
  TempDir dir;
  Signal ready;
  Signal second_seen;
  shell::SecondLaunch seen;
  HeadlessDesktop* first_ptr = nullptr;

  shell::Options first_opts;
  first_opts.cache_dir = dir.path();
  first_opts.headless.trace_file = dir.path() / "first-trace.jsonl";
  first_opts.hooks.dom_ready = [&](shell::Desktop& d) {
    d.minimise();
    d.hide();
    ready.set();
  };
  first_opts.single_instance = shell::SingleInstance{"VarnicConnect", {"first"}, [&](const shell::SecondLaunch& l) {
                                                         seen = l;
                                                         first_ptr->unminimise();
                                                         first_ptr->show();
                                                         second_seen.set();
                                                       }};
  auto first = HeadlessDesktop::create(std::move(first_opts));
  ASSERT_TRUE(first.has_value());
  first_ptr = first->get();
  Runner run_first(**first);
  ASSERT_TRUE(ready.wait());

  std::atomic<bool> second_started{false};
  shell::Options second_opts;
  second_opts.cache_dir = dir.path();
  second_opts.hooks.startup = [&](shell::Desktop&) { second_started = true; };
  second_opts.single_instance = shell::SingleInstance{"VarnicConnect", {"-x=1", "with blank; and quote'"}, {}};
  auto second = HeadlessDesktop::create(std::move(second_opts));
  ASSERT_TRUE(second.has_value());
  auto end = (*second)->run();
  ASSERT_TRUE(end.has_value()) << end.error().text();
  EXPECT_EQ(*end, shell::RunEnd::handed_off);
  EXPECT_FALSE(second_started) << "a handed-off launch opens no window";

  ASSERT_TRUE(second_seen.wait());
  EXPECT_EQ(seen.args, (std::vector<std::string>{"-x=1", "with blank; and quote'"}));
  EXPECT_EQ(seen.working_dir, std::filesystem::current_path().native());
  auto w = (*first)->window();
  EXPECT_TRUE(w.visible);
  EXPECT_FALSE(w.minimised);

  // What a test of the running program reads: the first instance's trace file.
  std::vector<std::string> methods;
  std::istringstream lines(shell_test::read_file(dir.path() / "first-trace.jsonl"));
  for (std::string line; std::getline(lines, line);) methods.push_back(member(json_of(line), "method").as_string());
  auto at = [&](const std::string& m) { return std::find(methods.begin(), methods.end(), m) - methods.begin(); };
  ASSERT_LT(at("second_launch"), static_cast<long>(methods.size()));
  EXPECT_LT(at("second_launch"), at("unminimise"));
  EXPECT_LT(at("unminimise"), at("show"));

  (*first)->quit();
  ASSERT_TRUE(run_first.result().has_value());

  // The lock went with the first run: a new launch takes it.
  shell::Options third_opts;
  third_opts.cache_dir = dir.path();
  std::atomic<bool> third_started{false};
  third_opts.hooks.startup = [&](shell::Desktop& d) {
    third_started = true;
    d.quit();
  };
  third_opts.single_instance = shell::SingleInstance{"VarnicConnect", {}, {}};
  auto third = HeadlessDesktop::create(std::move(third_opts));
  ASSERT_TRUE(third.has_value());
  auto third_end = (*third)->run();
  ASSERT_TRUE(third_end.has_value());
  EXPECT_EQ(*third_end, shell::RunEnd::quit);
  EXPECT_TRUE(third_started);
}

TEST(InstanceLock, HeldLockIsReportedAndFreedOnRelease) {
  TempDir dir;
  Signal got;
  shell::SecondLaunch received;
  auto holder = InstanceLock::acquire(dir.path(), "VarnicConnect", [&](shell::SecondLaunch l) {
    received = std::move(l);
    got.set();
  });
  ASSERT_TRUE(holder.has_value()) << holder.error().text();
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() / "VarnicConnect.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir.path() / "VarnicConnect.sock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto again = InstanceLock::acquire(dir.path(), "VarnicConnect", {});
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(base::has_code(again.error(), shell::kErrInstanceRunning));

  ASSERT_TRUE(InstanceLock::hand_off(dir.path(), "VarnicConnect", {{"a", "b"}, "/somewhere"}).has_value());
  ASSERT_TRUE(got.wait());
  EXPECT_EQ(received.args, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(received.working_dir, "/somewhere");

  // Another id is another lock.
  EXPECT_TRUE(InstanceLock::acquire(dir.path(), "Other", {}).has_value());

  holder->reset();
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "VarnicConnect.sock"));
  EXPECT_TRUE(InstanceLock::acquire(dir.path(), "VarnicConnect", {}).has_value());
}

// A launcher that lets go of its lock (for a self-update's new copy) keeps none of it: the copy
// takes it and is handed later launches. Taken back once the copy has gone, the first answers
// again with the handler it had.
TEST(InstanceLock, LetGoLockIsTakenByAnotherAndTakenBack) {
  TempDir dir;
  Signal got;
  shell::SecondLaunch received;
  auto holder = InstanceLock::acquire(dir.path(), "VarnicConnect", [&](shell::SecondLaunch l) {
    received = std::move(l);
    got.set();
  });
  ASSERT_TRUE(holder.has_value()) << holder.error().text();
  (*holder)->let_go();
  (*holder)->let_go();
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "VarnicConnect.sock"));
  {
    auto copy = InstanceLock::take(dir.path(), "VarnicConnect");
    ASSERT_TRUE(copy.has_value()) << copy.error().text();
    auto refused = (*holder)->take_back();
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(base::has_code(refused.error(), shell::kErrInstanceRunning));
    // The first's failed attempt leaves the copy's socket in place.
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "VarnicConnect.sock"));
  }
  ASSERT_TRUE((*holder)->take_back().has_value());
  ASSERT_TRUE(InstanceLock::hand_off(dir.path(), "VarnicConnect", {{"back"}, "/again"}).has_value());
  ASSERT_TRUE(got.wait());
  EXPECT_EQ(received.args, (std::vector<std::string>{"back"}));
  auto again = InstanceLock::take(dir.path(), "VarnicConnect");
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(base::has_code(again.error(), shell::kErrInstanceRunning));
  holder->reset();
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "VarnicConnect.sock"));
}

// A holder without a window to bring forward tells later launches its address; one that gives
// none tells nothing.
TEST(InstanceLock, AHolderTellsLaterLaunchesTheAddressItGives) {
  TempDir dir;
  auto taken = InstanceLock::take(dir.path(), "VarnicConnect");
  ASSERT_TRUE(taken.has_value()) << taken.error().text();
  (*taken)->set_address("http://127.0.0.1:8080/connect?secret=abc");
  (*taken)->serve([](shell::SecondLaunch) {});
  std::string told;
  auto handed = InstanceLock::take_or_hand_off(dir.path(), "VarnicConnect", {{"later"}, "/here"}, &told);
  ASSERT_TRUE(handed.has_value()) << handed.error().text();
  EXPECT_EQ(*handed, nullptr);
  EXPECT_EQ(told, "http://127.0.0.1:8080/connect?secret=abc");
  taken->reset();

  auto silent = InstanceLock::acquire(dir.path(), "VarnicConnect", {});
  ASSERT_TRUE(silent.has_value()) << silent.error().text();
  auto plain = InstanceLock::hand_off(dir.path(), "VarnicConnect", {{"later"}, "/here"});
  ASSERT_TRUE(plain.has_value()) << plain.error().text();
  EXPECT_EQ(*plain, "");
}

// A launch taken early (before the program builds its window) keeps its lock for the shell: a
// later launch that arrives before the shell runs waits and is answered, not dropped, and the
// lock goes when the run ends.
TEST(InstanceLock, TakenLockWaitsForTheShellToAnswer) {
  TempDir dir;
  auto taken = InstanceLock::take(dir.path(), "VarnicConnect");
  ASSERT_TRUE(taken.has_value()) << taken.error().text();
  auto again = InstanceLock::take(dir.path(), "VarnicConnect");
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(base::has_code(again.error(), shell::kErrInstanceRunning));

  // Connected while nobody answers yet: the launch waits in the socket's queue.
  shell_test::LineClient later(dir.path() / "VarnicConnect.sock");
  ASSERT_TRUE(later.connected());
  auto answer = std::async(std::launch::async, [&] { return later.ask(R"({"args":["early"],"working_dir":"/there"})"); });

  shell::SecondLaunch seen;
  shell::Options opts;
  opts.cache_dir = dir.path();
  opts.single_instance = shell::SingleInstance{"VarnicConnect", {}, {}, std::move(*taken)};
  HeadlessDesktop* desktop = nullptr;
  opts.single_instance->on_second_launch = [&](const shell::SecondLaunch& l) {
    seen = l;
    desktop->quit();
  };
  auto d = HeadlessDesktop::create(std::move(opts));
  ASSERT_TRUE(d.has_value());
  desktop = d->get();
  Runner run(**d);
  auto end = run.result();
  ASSERT_TRUE(end.has_value()) << end.error().text();
  EXPECT_EQ(*end, shell::RunEnd::quit);
  EXPECT_EQ(answer.get(), R"({"ok":true})");
  EXPECT_EQ(seen.args, (std::vector<std::string>{"early"}));
  EXPECT_EQ(seen.working_dir, "/there");

  d->reset();
  EXPECT_TRUE(InstanceLock::take(dir.path(), "VarnicConnect").has_value());
}

// Two starts at the same moment: the one that finds the lock taken before its holder listens
// waits for the holder and hands over, instead of going on to serve beside it.
TEST(InstanceLock, ALaunchWaitsForAHolderThatDoesNotListenYet) {
  TempDir dir;
  base::UniqueFd held(::open((dir.path() / "VarnicConnect.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(held.valid());
  ASSERT_EQ(::flock(held.get(), LOCK_EX | LOCK_NB), 0);
  auto launch = std::async(std::launch::async, [&] {
    return InstanceLock::take_or_hand_off(dir.path(), "VarnicConnect", {{"second"}, "/here"});
  });
  // The holder listens only now.
  ASSERT_EQ(launch.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  auto listener = shell::listen_unix(dir.path() / "VarnicConnect.sock");
  ASSERT_TRUE(listener.has_value()) << listener.error().text();
  base::UniqueFd conn(::accept(listener->get(), nullptr, nullptr));
  ASSERT_TRUE(conn.valid());
  std::string buffer;
  auto line = shell::read_line(conn.get(), buffer, 4096);
  ASSERT_TRUE(line && *line);
  EXPECT_EQ(**line, R"({"args":["second"],"working_dir":"/here"})");
  ASSERT_TRUE(base::send_all(conn.get(), "{\"ok\":true}\n"));
  auto handed = launch.get();
  ASSERT_TRUE(handed.has_value()) << handed.error().text();
  EXPECT_EQ(*handed, nullptr) << "the launch took the lock instead of handing over";
}

TEST(InstanceLock, IdsThatCouldLeaveTheFolderAreRefused) {
  TempDir dir;
  for (const char* id : {"", "../x", "a/b", ".hidden", "semi;colon"}) {
    EXPECT_FALSE(InstanceLock::acquire(dir.path(), id, {}).has_value()) << id;
    EXPECT_FALSE(shell::valid_lock_id(id)) << id;
  }
  EXPECT_TRUE(shell::valid_lock_id("VarnicConnect"));
  EXPECT_TRUE(shell::valid_lock_id("com.zandmark.varnic-connect_2"));
}

TEST(InstanceLock, RunWithoutCacheFolderFails) {
  shell::Options o;
  o.single_instance = shell::SingleInstance{"VarnicConnect", {}, {}};
  auto d = HeadlessDesktop::create(std::move(o));
  ASSERT_TRUE(d.has_value());
  EXPECT_FALSE((*d)->run().has_value());
}

// A Unix socket's address holds 108 bytes, but a home folder can be longer than that leaves
// room for: the lock still listens in the folder it is given, is told apart from a stale file,
// and a later launch still reaches it, however long the folder's path is.
TEST(InstanceLock, AFolderOfAnyLengthServesAndHandsOver) {
  TempDir base;
  for (std::size_t length : {std::size_t{60}, std::size_t{120}, std::size_t{400}}) {
    std::filesystem::path dir = base.path();
    while (dir.native().size() < length) dir /= std::string(std::min<std::size_t>(40, length - dir.native().size() + 1), 'd');
    std::filesystem::create_directories(dir);
    SCOPED_TRACE(dir.native().size());
    Signal got;
    shell::SecondLaunch received;
    auto holder = InstanceLock::acquire(dir, "VarnicConnect", [&](shell::SecondLaunch l) {
      received = std::move(l);
      got.set();
    });
    ASSERT_TRUE(holder.has_value()) << holder.error().text();
    struct stat st {};
    ASSERT_EQ(::stat((dir / "VarnicConnect.sock").c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    auto again = InstanceLock::acquire_or_hand_off(dir, "VarnicConnect", {{"second"}, "/here"}, {});
    ASSERT_TRUE(again.has_value()) << again.error().text();
    EXPECT_EQ(*again, nullptr) << "the later launch handed over instead of taking the lock";
    ASSERT_TRUE(got.wait());
    EXPECT_EQ(received.args, (std::vector<std::string>{"second"}));
    EXPECT_EQ(received.working_dir, "/here");

    holder->reset();
    EXPECT_FALSE(std::filesystem::exists(dir / "VarnicConnect.sock"));
  }
}
