#include "base/thread.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/task_group.h"

namespace {

// Threads held until released, each started as `use`.
class Held {
 public:
  ~Held() { release(); }
  base::Result<void> start(base::ThreadUse use) {
    auto t = base::start_thread(
        "a held thread",
        [this] {
          std::unique_lock lock(mu_);
          cv_.wait(lock, [&] { return released_; });
        },
        use);
    if (!t) return base::fail(t.error());
    threads_.push_back(std::move(*t));
    return {};
  }
  void release() {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
    for (std::thread& t : threads_) t.join();
    threads_.clear();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  std::vector<std::thread> threads_;
};

// The budget of one test: `ordinary` threads beyond those already running, and the kept part.
class Budget {
 public:
  explicit Budget(std::size_t ordinary) : before_(base::thread_limit()) {
    base::set_thread_limit(base::threads_running() + ordinary + base::kThreadsKept);
    base::set_log_sink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  ~Budget() {
    base::set_log_sink({});
    base::set_thread_limit(before_);
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::size_t before_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST(Thread, ABudgetSpentRefusesTheNextStartWithAnErrorAndKeepsItsKeptPart) {
  const std::size_t before = base::threads_running();
  Budget budget(3);
  Held held;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(held.start(base::ThreadUse::ordinary));
  EXPECT_EQ(base::threads_running(), before + 3);

  // An ordinary start beyond the budget, and a detached one: refused, their bodies not run.
  bool ran = false;
  auto refused = base::start_thread("the fourth", [&] { ran = true; });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), base::kErrNoThread);
  EXPECT_NE(refused.error().text().find("cannot start a thread for the fourth: the program's"), std::string::npos)
      << refused.error().text();
  ASSERT_FALSE(base::start_detached("a detached one", [&] { ran = true; }));
  EXPECT_FALSE(ran);
  EXPECT_EQ(base::threads_running(), before + 3);

  // The kept part is there for the starts that may take it, and then it is spent too.
  for (std::size_t i = 0; i < base::kThreadsKept; ++i) ASSERT_TRUE(held.start(base::ThreadUse::kept));
  ASSERT_FALSE(held.start(base::ThreadUse::kept));

  // Once the threads end their places come back.
  held.release();
  EXPECT_EQ(base::threads_running(), before);
  auto again = base::start_thread("after the release", [&] { ran = true; });
  ASSERT_TRUE(again) << again.error().text();
  again->join();
  EXPECT_TRUE(ran);
  EXPECT_EQ(base::threads_running(), before);

  // For each run of refusals one line as it begins and one as starts succeed again.
  const std::vector<std::string> lines = budget.lines();
  const char* const expected[] = {"cannot start a thread for the fourth", "(2 refused meanwhile)",
                                  "cannot start a thread for a held thread", "(1 refused meanwhile)"};
  ASSERT_EQ(lines.size(), std::size(expected));
  for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_NE(lines[i].find(expected[i]), std::string::npos) << lines[i];
}

TEST(Thread, ATaskGroupGivesTheRefusalToTheTaskThatAskedAndLivesOn) {
  Budget budget(1);
  Held held;
  ASSERT_TRUE(held.start(base::ThreadUse::ordinary));
  base::TaskGroup group;
  bool ran = false;
  std::function<void()> task = [&] { ran = true; };
  auto refused = group.spawn(std::move(task));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), base::kErrNoThread);
  EXPECT_EQ(group.running(), 0u);
  ASSERT_TRUE(task) << "the task is left as it was";
  EXPECT_FALSE(ran);
  held.release();
  ASSERT_TRUE(group.spawn(std::move(task)));
  group.wait_idle();
  EXPECT_TRUE(ran);
}

// Every thread the program starts goes through base::start_thread: no source of src/ but its
// own starts a std::thread or std::jthread (a temporary, a variable or a member made with its
// body), nor uses std::async or pthread_create.
TEST(Thread, EveryStartInTheProgramGoesThroughTheBudget) {
  static const std::regex raw(
      R"(std::j?thread\s*[({]|std::j?thread\s+\w+\s*[({]\s*(\[|&?[\w:]+\s*[,)}])|\bthread\w*_\s*\(\s*\[|)"
      R"(std::async\s*\(|pthread_create\s*\()");
  const std::filesystem::path src = std::filesystem::path(VARNIC_SOURCE_DIR) / "src";
  std::vector<std::string> found;
  for (const auto& e : std::filesystem::recursive_directory_iterator(src)) {
    const auto ext = e.path().extension();
    if (!e.is_regular_file() || (ext != ".cpp" && ext != ".h")) continue;
    if (e.path() == src / "base" / "thread.cpp") continue;
    std::ifstream in(e.path());
    int number = 0;
    for (std::string line; std::getline(in, line);) {
      ++number;
      const auto code = line.substr(0, line.find("//"));
      if (code.find("thread") == std::string::npos && code.find("async") == std::string::npos) continue;
      if (std::regex_search(code, raw)) {
        found.push_back(std::filesystem::relative(e.path(), VARNIC_SOURCE_DIR).string() + ":" + std::to_string(number) +
                        ": " + line);
      }
    }
  }
  EXPECT_TRUE(found.empty()) << [&] {
    std::string all;
    for (const auto& f : found) all += f + "\n";
    return all;
  }();
}

}  // namespace
