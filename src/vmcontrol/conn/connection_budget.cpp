#include "vmcontrol/conn/connection_budget.h"

#include <algorithm>

namespace vmcontrol {

ProgramBudget& program_budget() {
  static ProgramBudget budget;
  return budget;
}

std::size_t ProgramBudget::fair_share(bool asker_holds) const {
  const std::size_t holders = holders_.load(std::memory_order_relaxed) + (asker_holds ? 0 : 1);
  return std::max(limit_ / std::max<std::size_t>(holders, 1), kLeastShare);
}

ConnectionBudget::~ConnectionBudget() {
  give(out_.load(), true);
  give(held_.load(), false);
}

ConnectionBudget::Full ConnectionBudget::take_in(std::size_t n, double share) { return try_take(n, share, false); }

ConnectionBudget::Full ConnectionBudget::try_take(std::size_t n, double share, bool out) {
  const auto mine = static_cast<std::size_t>(static_cast<double>(limit_) * share);
  const auto all = static_cast<std::size_t>(static_cast<double>(program_.limit_) * share);
  std::size_t held = held_.load(std::memory_order_relaxed);
  do {
    if (n > mine || held > mine - n) return Full::connection;
  } while (!held_.compare_exchange_weak(held, held + n, std::memory_order_relaxed));
  if (held == 0 && n > 0) program_.holders_.fetch_add(1);
  // Within its fair share of the program's part a connection is let in, whatever the others
  // hold; beyond it, only while the program's part has room.
  const std::size_t share_of_all = static_cast<std::size_t>(static_cast<double>(program_.fair_share(true)) * share);
  const bool fair = n <= share_of_all && held <= share_of_all - n;
  std::size_t program = program_.held_.load(std::memory_order_relaxed);
  do {
    if (!fair && (n > all || program > all - n)) {
      // Only this connection's count held them for a moment; a waiter that looked meanwhile
      // looks again.
      if (held_.fetch_sub(n) == n) program_.holders_.fetch_sub(1);
      if (program_.waiting_.load() > 0) {
        std::lock_guard lock(program_.mu_);
        program_.room_.notify_all();
      }
      return Full::program;
    }
  } while (!program_.held_.compare_exchange_weak(program, program + n, std::memory_order_relaxed));
  if (out) out_.fetch_add(n);
  return Full::none;
}

void ConnectionBudget::add(std::size_t n, bool out) {
  if (n == 0) return;
  if (held_.fetch_add(n) == 0) program_.holders_.fetch_add(1);
  program_.held_.fetch_add(n);
  if (out) out_.fetch_add(n);
}

void ConnectionBudget::give(std::size_t n, bool out) {
  if (n == 0) return;
  // The room goes back before the message stops counting as queued: a waiter that sees
  // nothing queued sees the room freed too (grow() reads them in the other order), and does
  // not go beyond the budget for nothing.
  program_.held_.fetch_sub(n);
  const std::size_t left = held_.fetch_sub(n) - n;
  if (out) out_.fetch_sub(n);
  if (left == 0) program_.holders_.fetch_sub(1);
  // A waiter looks again under the lock, so that no freed room goes unseen (the counts and
  // the number of waiters are ordered against each other).
  if ((beyond_set_.load() && left <= limit_) ||
      (program_.over_set_.load() && program_.held_.load() <= program_.limit_)) {
    std::lock_guard lock(program_.mu_);
    end_turns_that_fit();
    program_.room_.notify_all();
  } else if (program_.waiting_.load() > 0) {
    std::lock_guard lock(program_.mu_);
    program_.room_.notify_all();
  }
}

void ConnectionBudget::end_turns_that_fit() {
  if (beyond_ != 0 && held_.load() <= limit_) {
    beyond_ = 0;
    beyond_set_.store(false);
  }
  if (program_.over_ != 0 && program_.held_.load() <= program_.limit_) {
    program_.over_ = 0;
    program_.over_set_.store(false);
  }
}

bool ConnectionBudget::fits_here(std::size_t n) const {
  const std::size_t held = held_.load();
  return n <= limit_ && held <= limit_ - n;
}

bool ConnectionBudget::fits_program(std::size_t n) const {
  const std::size_t held = held_.load(), all = program_.held_.load();
  const std::size_t share = program_.fair_share(held > 0);
  return (n <= program_.limit_ && all <= program_.limit_ - n) || (n <= share && held <= share - n);
}

bool ConnectionBudget::beyond() const { return beyond_set_.load(); }

bool ConnectionBudget::program_beyond() const { return program_.over_set_.load(); }

bool ConnectionBudget::grow(Room& room, std::size_t n) {
  // Without a wait when it fits.
  if (!closed_.load() && try_take(n, 1.0, true) == Full::none) {
    making_.fetch_add(n);
    room.bytes += n;
    return true;
  }
  std::unique_lock lock(program_.mu_);
  program_.waiting_.fetch_add(1);
  program_.room_.wait(lock, [&] {
    if (closed_.load()) return true;
    // A message whose turn beyond the budget (or the limit) has ended is one like the others.
    if (room.beyond != beyond_) room.beyond = 0;
    if (room.over != program_.over_) room.over = 0;
    // Whether anything is queued is read before the room: give() frees the room before a
    // message stops counting as queued, so a message seen gone has its room seen back too.
    const bool queued = out_.load() != making_.load();
    const bool here = room.beyond != 0 || fits_here(n);
    const bool all = room.over != 0 || fits_program(n);
    if (here && all) return true;
    // Nothing of this connection is queued for the peer, so no room comes back by the peer
    // reading (and the messages being made would wait for each other): this message goes on,
    // beyond the budget when no other one of the connection is, beyond the limit when no
    // other one of the program is.
    if (queued) return false;
    if ((!here && beyond_ != 0) || (!all && program_.over_ != 0)) return false;
    if (!here) {
      beyond_ = room.beyond = ++turns_;
      beyond_set_.store(true);
    }
    if (!all) {
      program_.over_ = room.over = ++program_.turns_;
      program_.over_set_.store(true);
    }
    return true;
  });
  program_.waiting_.fetch_sub(1);
  if (closed_.load()) return false;
  add(n, true);
  making_.fetch_add(n);
  room.bytes += n;
  return true;
}

void ConnectionBudget::settle(Room& room, std::size_t charge) {
  const std::size_t kept = std::min(room.bytes, charge);
  making_.fetch_sub(room.bytes);
  give(room.bytes - kept, true);
  add(charge - kept, true);
  room = Room{};
}

void ConnectionBudget::release(Room& room) {
  making_.fetch_sub(room.bytes);
  give(room.bytes, true);
  room = Room{};
}

bool ConnectionBudget::wait_in(std::size_t n, const std::function<void()>& before_waiting,
                               const std::function<bool()>& gone) {
  if (!closed_.load() && try_take(n, 1.0, false) == Full::none) return true;
  if (before_waiting) before_waiting();
  std::unique_lock lock(program_.mu_);
  program_.waiting_.fetch_add(1);
  auto done = [&] { return closed_.load() || (fits_here(n) && fits_program(n)); };
  bool left = false;
  if (!gone) {
    program_.room_.wait(lock, done);
  } else {
    // The look at the peer goes without the lock; room freed meanwhile is seen by the next
    // look at the counts.
    while (!program_.room_.wait_for(lock, kPeerLook, done)) {
      lock.unlock();
      left = gone();
      lock.lock();
      if (left) break;
    }
  }
  program_.waiting_.fetch_sub(1);
  if (left || closed_.load()) return false;
  add(n, false);
  return true;
}

bool ConnectionBudget::wait_answer(std::size_t n) {
  std::unique_lock lock(program_.mu_);
  program_.waiting_.fetch_add(1);
  program_.room_.wait(lock, [&] { return closed_.load() || held_.load() + n <= limit_ + kAnswerRoom; });
  program_.waiting_.fetch_sub(1);
  if (closed_.load()) return false;
  add(n, true);
  return true;
}

void ConnectionBudget::close() {
  closed_.store(true);
  std::lock_guard lock(program_.mu_);
  program_.room_.notify_all();
}

}  // namespace vmcontrol
