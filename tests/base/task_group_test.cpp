#include "base/task_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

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

}  // namespace
