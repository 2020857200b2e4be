/*
 * Checks how base::Context becomes done, through cancel or a deadline, and how that state passes
 * from a context to those derived from it. The first cause stays as the error, and waiting threads
 * and registered callbacks are told of it. Several tests use a one-hour timeout as a limit that
 * should never be reached, so a done state there must come from a cancel.
 */
#include "base/context.h"

#include <atomic>
#include <gtest/gtest.h>
#include <thread>

namespace {

using namespace std::chrono_literals;
using base::Context;

TEST(Context, BackgroundIsNeverDone) {
  Context bg = Context::background();
  // Cancelling the background context has no effect; otherwise every context derived from it would
  // be at risk.
  bg.cancel();
  EXPECT_FALSE(bg.done());
  EXPECT_FALSE(bg.err());
  EXPECT_FALSE(bg.wait_for(1ms));
  EXPECT_FALSE(bg.deadline());
}

TEST(Context, CancelReachesChildrenNotParents) {
  Context parent = Context::with_cancel(Context::background());
  Context child = Context::with_cancel(parent);
  Context grandchild = Context::with_timeout(child, 1h);
  Context sibling = Context::with_cancel(parent);
  child.cancel();
  EXPECT_TRUE(child.done());
  EXPECT_TRUE(grandchild.done());
  EXPECT_FALSE(parent.done());
  EXPECT_FALSE(sibling.done());
  ASSERT_TRUE(grandchild.err());
  // The grandchild has its own deadline an hour away, so this text shows that it took over the
  // cause from child.
  EXPECT_EQ(grandchild.err()->text(), "context canceled");
  EXPECT_TRUE(base::is_context_canceled(*grandchild.err()));
  parent.cancel();
  EXPECT_TRUE(sibling.done());
  // Derived from a done context: done from the start.
  EXPECT_TRUE(Context::with_cancel(parent).done());
}

TEST(Context, DeadlinePasses) {
  // Not done before its deadline: an hour is beyond any load the test may run under.
  EXPECT_FALSE(Context::with_timeout(Context::background(), 1h).done());
  Context ctx = Context::with_timeout(Context::background(), 20ms);
  Context child = Context::with_cancel(ctx);
  ctx.wait();
  child.wait();
  ASSERT_TRUE(ctx.err());
  EXPECT_EQ(ctx.err()->text(), "context deadline exceeded");
  // The child was made without a deadline, so its error can only come from ctx.
  EXPECT_TRUE(base::is_deadline_exceeded(*child.err()));
  EXPECT_TRUE(Context::with_timeout(Context::background(), -1s).done());
  // The earlier deadline of the parent wins.
  EXPECT_EQ(Context::with_timeout(ctx, 1h).deadline(), ctx.deadline());
}

TEST(Context, CancelBeforeDeadlineKeepsCanceled) {
  Context ctx = Context::with_timeout(Context::background(), 10ms);
  ctx.cancel();
  // Waits past the 10 ms deadline, so that a timer still running would have had its chance to
  // replace the error.
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(ctx.err()->text(), "context canceled");
}

TEST(Context, CallbacksRunOnceAndCanBeRemoved) {
  Context ctx = Context::with_cancel(Context::background());
  std::atomic<int> fired{0}, removed{0};
  ctx.on_done([&] { ++fired; });
  auto id = ctx.on_done([&] { ++removed; });
  ctx.remove_on_done(id);
  ctx.cancel();
  // A second cancel must not run the callbacks again.
  ctx.cancel();
  EXPECT_EQ(fired.load(), 1);
  EXPECT_EQ(removed.load(), 0);
  // Already done: runs at once.
  EXPECT_EQ(ctx.on_done([&] { ++fired; }), 0u);
  // One call comes from the cancel and one from the late registration, which has run by the time
  // on_done returns.
  EXPECT_EQ(fired.load(), 2);
}

TEST(Context, RemoveWaitsForRunningCallback) {
  Context ctx = Context::with_cancel(Context::background());
  std::atomic<bool> started{false}, finished{false};
  auto id = ctx.on_done([&] {
    started = true;
    std::this_thread::sleep_for(50ms);
    finished = true;
  });
  std::jthread canceller([&] { ctx.cancel(); });
  while (!started) std::this_thread::yield();
  // The callback must have started before this call, or it could be removed without ever running.
  // Once running, it is waited for, so a caller may destroy what the callback uses after
  // remove_on_done returns.
  ctx.remove_on_done(id);
  EXPECT_TRUE(finished.load());
}

TEST(Context, WaitForWakesOnCancelFromOtherThread) {
  Context ctx = Context::with_cancel(Context::background());
  std::jthread canceller([&] {
    std::this_thread::sleep_for(10ms);
    ctx.cancel();
  });
  // True means that the cancel ended the wait; an expired timeout would give false, as for the
  // background context.
  EXPECT_TRUE(ctx.wait_for(1h));
}

}  // namespace
