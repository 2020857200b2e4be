// The budget of what a connection holds for its peer, against a program-wide limit of its own:
// room taken before a message is made and as it grows, the one message beyond the budget, the
// fair shares and the pool of the program's limit, rooms waited for as data, and frames counted
// as they arrive.
#include "vmcontrol/conn/connection_budget.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace vmcontrol {
namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;
using Room = ConnectionBudget::Room;
using Full = ConnectionBudget::Full;

// A thread that takes room and says when it has it.
class Taker {
 public:
  Taker(ConnectionBudget& budget, Room& room, std::size_t n)
      : thread_([&budget, &room, n, this] {
          const bool got = budget.grow(room, n);
          std::lock_guard lock(mu_);
          done_ = true;
          got_ = got;
          cv_.notify_all();
        }) {}
  ~Taker() { thread_.join(); }
  // Whether it has finished, without waiting.
  bool done() {
    std::lock_guard lock(mu_);
    return done_;
  }
  bool wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return done_; });
    return got_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false, got_ = false;
  std::thread thread_;
};

// Until `program` has a waiter (the taker is blocked in its wait, not merely slow), or the taker
// finished.
void until_waiting(const ProgramBudget& program, Taker& taker) {
  while (!taker.done() && program.waiting() == 0) std::this_thread::yield();
}

TEST(ConnectionBudget, AMessageWaitsForRoomWhileQueuedMessagesFillTheBudget) {
  ProgramBudget program(256 * kMiB);
  ConnectionBudget budget(64 * kMiB, program);
  Room queued;
  ASSERT_TRUE(budget.grow(queued, 60 * kMiB));
  budget.settle(queued, 60 * kMiB);  // queued for the peer, which does not read
  Room room;
  Taker taker(budget, room, 8 * kMiB);
  until_waiting(program, taker);
  EXPECT_FALSE(taker.done());
  EXPECT_EQ(budget.held(), 60 * kMiB);
  // The peer takes the queued message: the waiting one is made.
  budget.give_out(60 * kMiB);
  EXPECT_TRUE(taker.wait());
  EXPECT_EQ(room.bytes, 8 * kMiB);
  EXPECT_EQ(room.beyond, 0u);
  budget.release(room);
  EXPECT_EQ(budget.held(), 0u);
  EXPECT_EQ(program.held(), 0u);
}

TEST(ConnectionBudget, MessagesBeingMadeThatFillTheBudgetLetOneGoBeyondIt) {
  ProgramBudget program(256 * kMiB);
  ConnectionBudget budget(64 * kMiB, program);
  // Two listings being made hold the budget between them and nothing is queued: waiting would
  // wait for ever, so one of them goes beyond the budget, and only one.
  Room a, b;
  ASSERT_TRUE(budget.grow(a, 40 * kMiB));
  ASSERT_TRUE(budget.grow(b, 20 * kMiB));
  ASSERT_TRUE(budget.grow(a, 30 * kMiB));
  EXPECT_NE(a.beyond, 0u);
  EXPECT_TRUE(budget.beyond());
  ASSERT_TRUE(budget.grow(a, 30 * kMiB));  // it keeps going
  EXPECT_EQ(budget.held(), 120 * kMiB);
  {
    Taker other(budget, b, 10 * kMiB);
    until_waiting(program, other);
    EXPECT_FALSE(other.done());
    // The large one is made and sent: the connection fits its budget again, and the other goes
    // on.
    budget.settle(a, 90 * kMiB);
    budget.give_out(90 * kMiB);
    EXPECT_TRUE(other.wait());
  }
  EXPECT_FALSE(budget.beyond());
  EXPECT_EQ(b.beyond, 0u);
  budget.release(b);
  EXPECT_EQ(program.held(), 0u);
}

TEST(ConnectionBudget, ALargeMessageWaitsWhileQueuedMessagesCanStillLeave) {
  ProgramBudget program(256 * kMiB);
  ConnectionBudget budget(64 * kMiB, program);
  Room queued;
  ASSERT_TRUE(budget.grow(queued, 30 * kMiB));
  budget.settle(queued, 30 * kMiB);
  Room large;
  Taker taker(budget, large, 100 * kMiB);
  until_waiting(program, taker);
  EXPECT_FALSE(taker.done());
  EXPECT_FALSE(budget.beyond());
  // Once the connection holds nothing else, it is the one beyond the budget.
  budget.give_out(30 * kMiB);
  EXPECT_TRUE(taker.wait());
  EXPECT_NE(large.beyond, 0u);
  budget.release(large);
  EXPECT_FALSE(budget.beyond());
}

TEST(ConnectionBudget, OneMessageAtATimeGoesBeyondTheProgramsLimit) {
  // A pool of 64 MiB beside the fair shares.
  ProgramBudget program(128 * kMiB);
  ConnectionBudget first(64 * kMiB, program), second(64 * kMiB, program), third(64 * kMiB, program);
  // Three messages being made fill the program's pool between them; nothing is queued.
  Room a, b, c;
  ASSERT_TRUE(first.grow(a, 30 * kMiB));
  ASSERT_TRUE(second.grow(b, 30 * kMiB));
  ASSERT_TRUE(third.grow(c, 4 * kMiB));
  // The first to need more goes beyond the limit (within its own budget); the next waits.
  ASSERT_TRUE(first.grow(a, 20 * kMiB));
  EXPECT_NE(a.over, 0u);
  EXPECT_EQ(a.beyond, 0u);
  EXPECT_TRUE(first.program_beyond());
  {
    Taker taker(second, b, 20 * kMiB);
    until_waiting(program, taker);
    EXPECT_FALSE(taker.done());
    // Once the program fits its limit again, the turn has ended and the next message can go on.
    first.release(a);
    EXPECT_TRUE(taker.wait());
  }
  EXPECT_EQ(program.held(), 54 * kMiB);
  second.release(b);
  third.release(c);
  EXPECT_FALSE(first.program_beyond());
  EXPECT_EQ(program.held(), 0u);
}

TEST(ConnectionBudget, ClosingEndsEveryWaitWithNothingTaken) {
  ProgramBudget program(256 * kMiB);
  ConnectionBudget budget(64 * kMiB, program);
  Room queued;
  ASSERT_TRUE(budget.grow(queued, 64 * kMiB));
  budget.settle(queued, 64 * kMiB);
  Room room;
  {
    Taker taker(budget, room, kMiB);
    until_waiting(program, taker);
    budget.close();
    EXPECT_FALSE(taker.wait());
  }
  EXPECT_EQ(room.bytes, 0u);
  EXPECT_EQ(budget.held(), 64 * kMiB);
  EXPECT_FALSE(budget.wait_in(1));
}

TEST(ConnectionBudget, AConnectionWithinItsFairShareIsLetInWhateverTheOthersHold) {
  ProgramBudget program(256 * kMiB);
  ASSERT_EQ(program.share(), 256u << 10);
  ASSERT_EQ(program.pool_limit(), 128 * kMiB);
  // 16 connections hold all the pool allows, their shares and 8 MiB each beyond them, queued
  // for peers that do not read.
  std::vector<std::unique_ptr<ConnectionBudget>> holders;
  for (int i = 0; i < 16; ++i) {
    holders.push_back(std::make_unique<ConnectionBudget>(64 * kMiB, program));
    Room r;
    ASSERT_TRUE(holders.back()->grow(r, program.share() + 8 * kMiB));
    holders.back()->settle(r, program.share() + 8 * kMiB);
  }
  EXPECT_EQ(program.pooled(), 128 * kMiB);
  // One of them asks for more: refused, and it is the program's holdings that refuse it.
  EXPECT_EQ(holders[0]->take_in(kMiB), Full::program);
  // Its own budget refuses beyond half of it.
  EXPECT_EQ(holders[1]->take_in(40 * kMiB, ConnectionBudget::kRequestShare), Full::connection);
  // A fresh connection holds nothing: its request and its reply are let in, within its share.
  ConnectionBudget fresh(64 * kMiB, program);
  EXPECT_EQ(fresh.take_in(64 << 10, ConnectionBudget::kRequestShare), Full::none);
  Room reply;
  ASSERT_TRUE(fresh.grow(reply, 128 << 10));
  fresh.settle(reply, 128 << 10);
  EXPECT_EQ(program.holders(), 17u);
  // Past its share, it waits like the others.
  Taker taker(fresh, reply, 16 * kMiB);
  until_waiting(program, taker);
  EXPECT_FALSE(taker.done());
  fresh.close();
  EXPECT_FALSE(taker.wait());
}

TEST(ConnectionBudget, TheProgramsLimitHoldsHoweverManyConnectionsTakeTheirShares) {
  ProgramBudget program(256 * kMiB);
  // As many connections as the door has places each take their whole share, while others
  // take all the pool: together they hold the limit, not more.
  std::vector<std::unique_ptr<ConnectionBudget>> conns;
  for (std::size_t i = 0; i < ProgramBudget::kSharePlaces; ++i) {
    conns.push_back(std::make_unique<ConnectionBudget>(128 * kMiB, program));
    EXPECT_EQ(conns.back()->take_in(program.share()), Full::none) << i;
  }
  for (int i = 0; i < 2; ++i) EXPECT_EQ(conns[i]->take_in(program.pool_limit() / 2), Full::none);
  EXPECT_EQ(program.held(), program.limit());
  EXPECT_EQ(conns[2]->take_in(1), Full::program);
  for (auto& c : conns) c->give_in(c->held());
  EXPECT_EQ(program.held(), 0u);
  EXPECT_EQ(program.pooled(), 0u);
}

// A function a room is handed to, and a wait for it.
struct Handed {
  std::mutex mu;
  std::condition_variable cv;
  bool called = false;
  std::optional<Room> room;
  std::function<void(std::optional<Room>)> then() {
    return [this](std::optional<Room> r) {
      std::lock_guard lock(mu);
      called = true;
      room = r;
      cv.notify_all();
    };
  }
  std::optional<Room> wait() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return called; });
    return room;
  }
  bool done() {
    std::lock_guard lock(mu);
    return called;
  }
};

TEST(ConnectionBudget, ARoomThatMustWaitIsHandedOverOnceItFitsWithNoThreadOfItsOwn) {
  ProgramBudget program(256 * kMiB);
  ConnectionBudget budget(64 * kMiB, program);
  Room queued;
  ASSERT_TRUE(budget.grow(queued, 60 * kMiB));
  budget.settle(queued, 60 * kMiB);
  Room room;
  EXPECT_EQ(budget.try_grow(room, 8 * kMiB), ConnectionBudget::Grown::later);
  EXPECT_EQ(room.bytes, 0u);
  // Many rooms wait; the program's one resumer waits for all of them.
  std::vector<std::unique_ptr<Handed>> handed;
  for (int i = 0; i < 8; ++i) {
    handed.push_back(std::make_unique<Handed>());
    ASSERT_TRUE(budget.when_room(8 * kMiB, handed.back()->then()));
  }
  EXPECT_EQ(program.parked(), 8u);
  while (program.waiting() == 0) std::this_thread::yield();
  EXPECT_EQ(program.waiting(), 1);
  EXPECT_FALSE(handed[0]->done());
  // The peer takes the queued message: every room is taken and handed over.
  budget.give_out(60 * kMiB);
  for (auto& h : handed) {
    auto got = h->wait();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->bytes, 8 * kMiB);
    budget.release(*got);
  }
  EXPECT_EQ(program.parked(), 0u);
  EXPECT_EQ(budget.held(), 0u);
  EXPECT_EQ(budget.try_grow(room, 8 * kMiB), ConnectionBudget::Grown::taken);
  budget.release(room);
}

TEST(ConnectionBudget, ARoomWaitedForIsHandedOverAsNoneOnceItsConnectionCloses) {
  ProgramBudget program(256 * kMiB);
  ConnectionBudget budget(64 * kMiB, program);
  budget.take_out(64 * kMiB);
  Handed handed;
  ASSERT_TRUE(budget.when_room(kMiB, handed.then()));
  budget.close();
  EXPECT_FALSE(handed.wait());
  Room none;
  EXPECT_EQ(budget.try_grow(none, 1), ConnectionBudget::Grown::closed);
  budget.give_out(64 * kMiB);
  EXPECT_EQ(program.held(), 0u);
}

TEST(ConnectionBudget, ArrivingBytesWaitForRoomAndCountProgramWide) {
  ProgramBudget program(256 * kMiB);
  ConnectionBudget budget(64 * kMiB, program);
  ASSERT_TRUE(budget.wait_in(60 * kMiB));
  EXPECT_EQ(program.held(), 60 * kMiB);
  std::atomic<bool> got{false};
  std::thread reader([&] { got = budget.wait_in(8 * kMiB); });
  while (program.waiting() == 0) std::this_thread::yield();
  EXPECT_FALSE(got.load());
  budget.give_in(60 * kMiB);
  reader.join();
  EXPECT_TRUE(got.load());
  budget.give_in(8 * kMiB);
  EXPECT_EQ(program.held(), 0u);
  EXPECT_EQ(program.holders(), 0u);
}

TEST(ConnectionBudget, AWaitToReadInEndsWhenThePeerHasGoneAndTakesNothing) {
  ProgramBudget program(256 * kMiB);
  ConnectionBudget budget(64 * kMiB, program);
  ASSERT_TRUE(budget.wait_in(60 * kMiB));
  std::atomic<bool> gone{false}, looked{false}, got{true};
  std::thread reader([&] {
    got = budget.wait_in(8 * kMiB, {}, [&] {
      looked = true;
      return gone.load();
    });
  });
  // Nobody gives room back: only the peer's leaving ends the wait.
  while (!looked.load()) std::this_thread::yield();
  gone = true;
  reader.join();
  EXPECT_FALSE(got.load());
  EXPECT_EQ(budget.held(), 60 * kMiB);
  EXPECT_EQ(program.waiting(), 0);
  budget.give_in(60 * kMiB);
  EXPECT_EQ(program.held(), 0u);
}

}  // namespace
}  // namespace vmcontrol
