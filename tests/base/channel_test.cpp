/*
 * Runs base::Channel between threads, both as a rendezvous channel, where a send completes only
 * when a receiver takes the value, and with a buffer. The tests cover blocking and non-blocking
 * calls, closing, giving up through a context or timeout, and collecting values with to_slice.
 * Short sleeps let another thread reach its blocking call first; joins make its results visible
 * before they are checked.
 */
#include "base/channel.h"

#include <algorithm>
#include <atomic>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

TEST(Channel, RendezvousSendWaitsForReceiver) {
  base::Channel<std::string> ch;
  std::atomic<bool> sent{false};
  std::jthread sender([&] {
    EXPECT_TRUE(ch.send("hello"));
    sent = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(sent.load());  // nobody has received yet
  EXPECT_EQ(ch.recv(), "hello");
  // recv may return before the sender thread has stored true in sent, so the thread must end
  // before the flag is read.
  sender.join();
  EXPECT_TRUE(sent.load());
}

TEST(Channel, RendezvousTrySendNeedsWaitingReceiver) {
  base::Channel<int> ch;
  EXPECT_FALSE(ch.try_send(1));
  // The refused try_send must leave nothing behind for a later receiver.
  EXPECT_EQ(ch.try_recv(), std::nullopt);
  // The new thread may not have reached recv yet, so the loop below repeats try_send until it
  // meets a waiting receiver.
  std::jthread receiver([&] { EXPECT_EQ(ch.recv(), 2); });
  while (!ch.try_send(2)) std::this_thread::yield();
}

TEST(Channel, CloseFailsWaitingSenderAndEndsReceivers) {
  base::Channel<int> ch;
  std::jthread sender([&] { EXPECT_FALSE(ch.send(1)); });
  // Gives the sender time to block, so that close has a waiting send to wake. If it starts late,
  // the send still fails, because the channel is closed by then.
  std::this_thread::sleep_for(20ms);
  ch.close();
  sender.join();
  EXPECT_EQ(ch.recv(), std::nullopt);
  EXPECT_FALSE(ch.send(2));
  ch.close();  // idempotent
}

TEST(Channel, BufferedKeepsValuesAfterClose) {
  base::Channel<int> ch(2);
  EXPECT_TRUE(ch.send(1));
  EXPECT_TRUE(ch.send(2));
  // Both places are taken, so try_send refuses at once where send would wait.
  EXPECT_FALSE(ch.try_send(3));
  ch.close();
  // Closing stops new values but keeps 1 and 2; receivers get nullopt only once those are taken.
  EXPECT_FALSE(ch.send(4));
  EXPECT_EQ(ch.recv(), 1);
  EXPECT_EQ(ch.try_recv(), 2);
  EXPECT_EQ(ch.recv(), std::nullopt);
}

TEST(Channel, ManyProducersDeliverEverythingOnce) {
  for (std::size_t cap : {0u, 3u}) {
    base::Channel<int> ch(cap);
    std::vector<std::jthread> producers;
    for (int p = 0; p < 4; ++p) {
      producers.emplace_back([&ch, p] {
        // Producer p sends p * 1000 to p * 1000 + 249, so no two values are equal and the largest,
        // 3249, fits in seen.
        for (int i = 0; i < 250; ++i) ASSERT_TRUE(ch.send(p * 1000 + i));
      });
    }
    std::vector<int> seen(4000, 0);
    // Nobody closes this channel, so the loop ends by count: 4 producers times 250 values.
    for (int n = 0; n < 1000; ++n) {
      auto v = ch.recv();
      ASSERT_TRUE(v);
      ++seen[static_cast<std::size_t>(*v)];
    }
    // Destroying the jthreads joins them while the channel still exists.
    producers.clear();
    int total = 0;
    for (int s : seen) {
      EXPECT_LE(s, 1);
      total += s;
    }
    EXPECT_EQ(total, 1000);
  }
}

TEST(Channel, ReceiveGivesUpOnContextOrTimeout) {
  base::Channel<int> ch;
  EXPECT_EQ(ch.recv_for(10ms), std::nullopt);
  auto ctx = base::Context::with_cancel(base::Context::background());
  std::jthread canceller([&] {
    std::this_thread::sleep_for(20ms);
    ctx.cancel();
  });
  EXPECT_EQ(ch.recv(ctx), std::nullopt);
  EXPECT_EQ(ch.recv(ctx), std::nullopt);  // already done: returns at once
  // Giving up a receive must not close the channel for others.
  EXPECT_FALSE(ch.closed());
}

TEST(Channel, SendGivesUpOnContextAndWithdrawsValue) {
  base::Channel<int> ch;
  auto ctx = base::Context::with_timeout(base::Context::background(), 20ms);
  EXPECT_FALSE(ch.send(1, ctx));
  EXPECT_EQ(ch.try_recv(), std::nullopt);  // the withdrawn value is not delivered later
  base::Channel<int> full(1);
  ASSERT_TRUE(full.send(1));
  // The buffer is full and ctx has already run out during the first send, so this send cannot wait
  // for room.
  EXPECT_FALSE(full.send(2, ctx));
}

// Tasks report into the channel, their starter closes it once they have ended, and to_slice
// gives every report: in order from one sender, all of them from many, none from none; over a
// rendezvous channel and a buffered one alike.
TEST(Channel, ToSliceCollectsEveryValueUntilTheClose) {
  for (const std::size_t capacity : {std::size_t{0}, std::size_t{1}, std::size_t{64}}) {
    base::Channel<std::string> one(capacity);
    std::thread sender([&] {
      for (int i = 0; i < 200; ++i) ASSERT_TRUE(one.send("e" + std::to_string(i)));
      one.close();
    });
    const std::vector<std::string> got = base::to_slice(one);
    sender.join();
    ASSERT_EQ(got.size(), 200u) << capacity;
    for (int i = 0; i < 200; ++i) EXPECT_EQ(got[static_cast<std::size_t>(i)], "e" + std::to_string(i));

    base::Channel<int> many(capacity);
    std::vector<std::thread> tasks;
    for (int t = 0; t < 8; ++t) {
      tasks.emplace_back([&many, t] {
        for (int i = 0; i < 50; ++i) EXPECT_TRUE(many.send(t * 50 + i));
      });
    }
    // Joining has to happen on its own thread while this one receives. With capacity 0 the tasks
    // cannot finish until their values are taken, so joining them here first would block forever.
    // The close comes after the joins because a later send would fail.
    std::thread closer([&] {
      for (auto& task : tasks) task.join();
      many.close();
    });
    std::vector<int> all = base::to_slice(many);
    closer.join();
    // The tasks interleave freely, so only the set of values is fixed. Sorted, t * 50 + i must
    // give 0 to 399 without gap or repeat.
    std::sort(all.begin(), all.end());
    ASSERT_EQ(all.size(), 400u) << capacity;
    for (int i = 0; i < 400; ++i) EXPECT_EQ(all[static_cast<std::size_t>(i)], i);

    base::Channel<int> none(capacity);
    none.close();
    EXPECT_TRUE(base::to_slice(none).empty());
  }
}

}  // namespace
