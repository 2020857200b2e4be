#include "base/task_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

TEST(TaskGroup, JoinsEveryTaskWhenDestroyed) {
  std::atomic<int> ran{0};
  {
    base::TaskGroup group;
    for (int i = 0; i < 8; ++i) {
      ASSERT_TRUE(group.spawn([&] {
        std::this_thread::sleep_for(10ms);
        ++ran;
      }));
    }
  }
  EXPECT_EQ(ran.load(), 8);
}

TEST(TaskGroup, ATaskMayEndTheGroupItRunsIn) {
  // The task holds the last reference to the group's owner: destroying it there must neither
  // join the task's own thread nor end the process.
  auto group = std::make_shared<base::TaskGroup>();
  // The task outlives the test's frame by its last steps: it owns what it touches.
  std::promise<void> released;
  auto ended = std::make_shared<std::promise<void>>();
  auto done = ended->get_future();
  std::shared_ptr<base::TaskGroup> last = group;
  ASSERT_TRUE(group->spawn([last = std::move(last), go = released.get_future().share(), ended]() mutable {
    go.wait();  // the test has let go of its reference
    last.reset();
    ended->set_value();
  }));
  group.reset();
  released.set_value();
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
}

TEST(TaskGroup, BeyondItsBoundTasksWaitInOrderAndNoneIsRefused) {
  constexpr int kTasks = 20;
  base::TaskGroup group(1);
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int now = 0, most = 0, waited = 0, left = 0;
  std::vector<int> order;
  for (int i = 0; i < kTasks; ++i) {
    ASSERT_TRUE(group.spawn(
        [&, i] {
          std::unique_lock lock(mu);
          most = std::max(most, ++now);
          order.push_back(i);
          cv.wait(lock, [&] { return open; });
          --now;
        },
        [&](bool starts) { ++(starts ? waited : left); }));
  }
  EXPECT_EQ(group.running(), static_cast<std::size_t>(kTasks));
  {
    std::lock_guard lock(mu);
    open = true;
  }
  cv.notify_all();
  group.join_all();
  EXPECT_EQ(group.running(), 0u);
  EXPECT_EQ(most, 1);
  EXPECT_EQ(waited, kTasks - 1);
  EXPECT_EQ(left, kTasks - 1);
  std::vector<int> expected(kTasks);
  for (int i = 0; i < kTasks; ++i) expected[i] = i;
  EXPECT_EQ(order, expected);
}

TEST(TaskGroup, AKeptThreadTakesTheNextTaskAndEndsWithTheGroup) {
  // Kept for an hour: the group's end must not wait for that.
  base::TaskGroup group(base::TaskGroup::kUnbounded, std::chrono::hours(1));
  std::thread::id first, second;
  ASSERT_TRUE(group.spawn([&] { first = std::this_thread::get_id(); }));
  group.wait_idle();
  ASSERT_TRUE(group.spawn([&] { second = std::this_thread::get_id(); }));
  group.wait_idle();
  EXPECT_EQ(first, second);
  group.join_all();
}

}  // namespace
