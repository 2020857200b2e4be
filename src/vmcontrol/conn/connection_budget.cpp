#include "vmcontrol/conn/connection_budget.h"

namespace vmcontrol {

ProgramBudget& program_budget() {
  static ProgramBudget budget;
  return budget;
}

ConnectionBudget::~ConnectionBudget() {
  give(out_.load(), true);
  give(held_.load(), false);
}

bool ConnectionBudget::take_in(std::size_t n, double share) {
  const auto mine = static_cast<std::size_t>(static_cast<double>(limit_) * share);
  const auto all = static_cast<std::size_t>(static_cast<double>(program_.limit_) * share);
  std::size_t held = held_.load(std::memory_order_relaxed);
  do {
    if (n > mine || held > mine - n) return false;
  } while (!held_.compare_exchange_weak(held, held + n, std::memory_order_relaxed));
  std::size_t program = program_.held_.load(std::memory_order_relaxed);
  do {
    if (n > all || program > all - n) {
      held_.fetch_sub(n, std::memory_order_relaxed);
      return false;
    }
  } while (!program_.held_.compare_exchange_weak(program, program + n, std::memory_order_relaxed));
  return true;
}

void ConnectionBudget::add(std::size_t n, bool out) {
  held_.fetch_add(n);
  program_.held_.fetch_add(n);
  if (out) {
    out_.fetch_add(n);
    program_.out_.fetch_add(n);
  }
}

void ConnectionBudget::give(std::size_t n, bool out) {
  if (n == 0) return;
  if (out) {
    out_.fetch_sub(n);
    program_.out_.fetch_sub(n);
  }
  held_.fetch_sub(n);
  program_.held_.fetch_sub(n);
  // A waiter looks again under the lock, so that no freed room goes unseen (the counts and
  // the number of waiters are ordered against each other).
  if (program_.waiting_.load() > 0) {
    std::lock_guard lock(program_.mu_);
    program_.room_.notify_all();
  }
}

template <typename Fits>
bool ConnectionBudget::wait_until(std::size_t n, Fits fits) {
  std::unique_lock lock(program_.mu_);
  program_.waiting_.fetch_add(1);
  program_.room_.wait(lock, [&] { return closed_.load() || fits(); });
  program_.waiting_.fetch_sub(1);
  if (closed_.load()) return false;
  add(n, true);
  return true;
}

bool ConnectionBudget::wait_out(std::size_t n) {
  return wait_until(n, [&] {
    const std::size_t out = out_.load(), held = held_.load();
    const bool here = out == 0 || (n <= limit_ && held <= limit_ - n);
    const std::size_t all_out = program_.out_.load(), all = program_.held_.load();
    const bool program = all_out == 0 || (n <= program_.limit_ && all <= program_.limit_ - n);
    return here && program;
  });
}

bool ConnectionBudget::wait_answer(std::size_t n) {
  return wait_until(n, [&] {
    const std::size_t held = held_.load();
    return held + n <= limit_ + kAnswerRoom;
  });
}

void ConnectionBudget::close() {
  closed_.store(true);
  std::lock_guard lock(program_.mu_);
  program_.room_.notify_all();
}

}  // namespace vmcontrol
