#include "vmcontrol/conn/connection_budget.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "base/thread.h"

namespace vmcontrol {

ProgramBudget& program_budget() {
  // Never destroyed: the resumer's thread may outlive main().
  static ProgramBudget* budget = new ProgramBudget;
  return *budget;
}

ProgramBudget::~ProgramBudget() {
  std::unique_lock lock(mu_);
  resumer_gone_.wait(lock, [&] { return !resumer_running_; });
}

std::size_t ProgramBudget::parked() const {
  std::lock_guard lock(mu_);
  return parked_.size();
}

void ProgramBudget::resume() {
  std::unique_lock lock(mu_);
  waiting_.fetch_add(1);
  std::vector<std::pair<std::function<void(std::optional<BudgetRoom>)>, std::optional<BudgetRoom>>> ready;
  while (!parked_.empty()) {
    // In the order they were parked; a smaller one that fits goes before a larger one that
    // does not.
    for (auto it = parked_.begin(); it != parked_.end();) {
      ConnectionBudget& budget = *it->budget;
      BudgetRoom room;
      if (budget.closed_.load()) {
        ready.emplace_back(std::move(it->then), std::nullopt);
      } else if (budget.may_grow(room, it->bytes)) {
        budget.take_grown(room, it->bytes);
        ready.emplace_back(std::move(it->then), room);
      } else {
        ++it;
        continue;
      }
      it = parked_.erase(it);
    }
    if (ready.empty()) {
      room_.wait(lock);
      continue;
    }
    // What is handed over may give room back and queue more: outside the lock.
    lock.unlock();
    for (auto& [then, room] : ready) then(room);
    ready.clear();
    lock.lock();
  }
  waiting_.fetch_sub(1);
  resumer_running_ = false;
  resumer_gone_.notify_all();
}

ConnectionBudget::~ConnectionBudget() {
  {
    std::lock_guard lock(program_.mu_);
    program_.parked_.remove_if([this](const ProgramBudget::Parked& p) { return p.budget == this; });
    program_.room_.notify_all();
  }
  give(out_.load(), true);
  give(held_.load(), false);
}

ConnectionBudget::Full ConnectionBudget::take_in(std::size_t n, double share) { return try_take(n, share, false); }

ConnectionBudget::Full ConnectionBudget::try_take(std::size_t n, double share, bool out) {
  const auto mine = static_cast<std::size_t>(static_cast<double>(limit_) * share);
  std::size_t held = held_.load(std::memory_order_relaxed);
  do {
    if (n > mine || held > mine - n) return Full::connection;
  } while (!held_.compare_exchange_weak(held, held + n, std::memory_order_relaxed));
  counted(held, held + n);
  // Within its share a connection is let in whatever the others hold; what it holds beyond the
  // share comes from the pool while the pool (its `share` part) has room.
  const std::size_t growth = program_.pooled_part(held + n) - program_.pooled_part(held);
  const auto pool = static_cast<std::size_t>(static_cast<double>(program_.pool_limit_) * share);
  const bool fair = static_cast<double>(held + n) <= static_cast<double>(program_.share_) * share;
  if (!fair && growth > 0 && program_.pooled_.load() > pool) {
    // Only this connection's counts held them for a moment; a waiter that looked meanwhile
    // looks again.
    const std::size_t was = held_.fetch_sub(n);
    counted(was, was - n);
    if (program_.waiting_.load() > 0) {
      std::lock_guard lock(program_.mu_);
      program_.room_.notify_all();
    }
    return Full::program;
  }
  if (out) out_.fetch_add(n);
  return Full::none;
}

void ConnectionBudget::counted(std::size_t was, std::size_t now) {
  // Every change of held_ moves the pool by exactly what it moves of it, so the pool is the
  // sum of what the connections hold beyond their shares, whatever order changes come in.
  if (now > was) {
    program_.pooled_.fetch_add(program_.pooled_part(now) - program_.pooled_part(was));
    program_.held_.fetch_add(now - was);
    if (was == 0) program_.holders_.fetch_add(1);
  } else {
    program_.pooled_.fetch_sub(program_.pooled_part(was) - program_.pooled_part(now));
    program_.held_.fetch_sub(was - now);
    if (now == 0) program_.holders_.fetch_sub(1);
  }
}

void ConnectionBudget::add(std::size_t n, bool out) {
  if (n == 0) return;
  const std::size_t was = held_.fetch_add(n);
  counted(was, was + n);
  if (out) out_.fetch_add(n);
}

void ConnectionBudget::give(std::size_t n, bool out) {
  if (n == 0) return;
  // The room goes back before the message stops counting as queued: a waiter that sees
  // nothing queued sees the room freed too (grow() reads them in the other order), and does
  // not go beyond the budget for nothing.
  const std::size_t was = held_.fetch_sub(n);
  const std::size_t left = was - n;
  counted(was, left);
  if (out) out_.fetch_sub(n);
  // A waiter looks again under the lock, so that no freed room goes unseen (the counts and
  // the number of waiters are ordered against each other).
  if ((beyond_set_.load() && left <= limit_) ||
      (program_.over_set_.load() && program_.pooled_.load() <= program_.pool_limit_)) {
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
  if (program_.over_ != 0 && program_.pooled_.load() <= program_.pool_limit_) {
    program_.over_ = 0;
    program_.over_set_.store(false);
  }
}

bool ConnectionBudget::fits_here(std::size_t n) const {
  const std::size_t held = held_.load();
  return n <= limit_ && held <= limit_ - n;
}

bool ConnectionBudget::fits_program(std::size_t n) const {
  const std::size_t held = held_.load();
  const std::size_t growth = program_.pooled_part(held + n) - program_.pooled_part(held);
  const std::size_t pooled = program_.pooled_.load();
  return growth == 0 || (growth <= program_.pool_limit_ && pooled <= program_.pool_limit_ - growth);
}

bool ConnectionBudget::beyond() const { return beyond_set_.load(); }

bool ConnectionBudget::program_beyond() const { return program_.over_set_.load(); }

bool ConnectionBudget::may_grow(Room& room, std::size_t n) {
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
}

void ConnectionBudget::take_grown(Room& room, std::size_t n) {
  add(n, true);
  making_.fetch_add(n);
  room.bytes += n;
}

bool ConnectionBudget::grow(Room& room, std::size_t n) {
  // Without a wait when it fits.
  if (!closed_.load() && try_take(n, 1.0, true) == Full::none) {
    making_.fetch_add(n);
    room.bytes += n;
    return true;
  }
  std::unique_lock lock(program_.mu_);
  program_.waiting_.fetch_add(1);
  program_.room_.wait(lock, [&] { return closed_.load() || may_grow(room, n); });
  program_.waiting_.fetch_sub(1);
  if (closed_.load()) return false;
  take_grown(room, n);
  return true;
}

ConnectionBudget::Grown ConnectionBudget::try_grow(Room& room, std::size_t n) {
  if (closed_.load()) return Grown::closed;
  if (try_take(n, 1.0, true) == Full::none) {
    making_.fetch_add(n);
    room.bytes += n;
    return Grown::taken;
  }
  std::lock_guard lock(program_.mu_);
  if (closed_.load()) return Grown::closed;
  if (!may_grow(room, n)) return Grown::later;
  take_grown(room, n);
  return Grown::taken;
}

bool ConnectionBudget::when_room(std::size_t n, std::function<void(std::optional<Room>)> then) {
  std::lock_guard lock(program_.mu_);
  if (!program_.resumer_running_) {
    if (!base::start_detached("the room budget's resumer", [program = &program_] { program->resume(); })) return false;
    program_.resumer_running_ = true;
  }
  program_.parked_.push_back(ProgramBudget::Parked{this, n, std::move(then)});
  program_.room_.notify_all();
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
