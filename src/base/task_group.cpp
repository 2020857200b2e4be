#include "base/task_group.h"

#include <algorithm>
#include <utility>

#include "base/thread.h"

namespace base {

TaskGroup::TaskGroup(std::size_t max_running, std::chrono::milliseconds linger) : state_(std::make_shared<State>()) {
  state_->max_running = std::max<std::size_t>(max_running, 1);
  state_->linger = linger;
}

void TaskGroup::work(const std::shared_ptr<State>& state, std::function<void()> task) {
  while (true) {
    task();
    task = nullptr;  // what the task holds goes before the task counts as ended
    std::unique_lock lock(state->mu);
    if (!state->queued.empty()) {
      Waiting next = std::move(state->queued.front());
      state->queued.pop_front();
      --state->running;  // the task that ended; the next one was counted when it came
      lock.unlock();
      if (next.waiting) next.waiting(false);
      task = std::move(next.task);
      continue;
    }
    --state->threads;
    if (--state->running == 0) state->idle.notify_all();
    if (state->linger.count() == 0 || state->joining > 0) return;
    ++state->kept;
    state->work.wait_for(lock, state->linger, [&] { return !state->handed.empty() || state->joining > 0; });
    --state->kept;
    // A task handed over while this thread was counted as kept is this thread's to run.
    if (state->handed.empty()) return;
    task = std::move(state->handed.front());
    state->handed.pop_front();
  }
}

Result<void> TaskGroup::launch(std::function<void()>& task) {
  // Each kept thread takes one handed task, so hand over only while one is left untaken.
  if (state_->kept > state_->handed.size()) {
    state_->handed.push_back(std::move(task));
    state_->work.notify_one();
    return {};
  }
  auto done = std::make_shared<bool>(false);
  auto shared = std::make_shared<std::function<void()>>(std::move(task));
  Result<std::thread> thread = start_thread("a task", [state = state_, shared, done] {
    work(state, std::move(*shared));
    std::lock_guard end(state->mu);
    *done = true;
  });
  if (!thread) {
    task = std::move(*shared);
    return fail(std::move(thread.error()));
  }
  state_->workers.push_back(Worker{done, std::move(*thread)});
  return {};
}

Result<void> TaskGroup::spawn(std::function<void()>&& task, std::function<void(bool)> waiting) {
  std::list<Worker> finished;
  Result<void> started;
  {
    std::lock_guard lock(state_->mu);
    for (auto it = state_->workers.begin(); it != state_->workers.end();) {
      if (*it->done) {
        finished.splice(finished.end(), state_->workers, it++);
      } else {
        ++it;
      }
    }
    ++state_->running;
    if (state_->threads >= state_->max_running) {
      if (waiting) waiting(true);
      state_->queued.push_back(Waiting{std::move(task), std::move(waiting)});
    } else {
      ++state_->threads;
      started = launch(task);
      if (!started) {
        --state_->threads;
        if (--state_->running == 0) state_->idle.notify_all();
      }
    }
  }
  for (Worker& w : finished) w.thread.join();
  return started;
}

bool TaskGroup::run_here(const std::function<void()>& task) {
  {
    std::lock_guard lock(state_->mu);
    if (state_->threads >= state_->max_running || !state_->queued.empty()) return false;
    ++state_->threads;
    ++state_->running;
  }
  task();
  // Here: the task that has just ended on this thread, still counted, and its place.
  while (true) {
    std::unique_lock lock(state_->mu);
    if (state_->queued.empty()) {
      --state_->threads;
      if (--state_->running == 0) state_->idle.notify_all();
      return true;
    }
    // The task that ended leaves its place to the first waiting one, on another thread.
    Waiting first = std::move(state_->queued.front());
    state_->queued.pop_front();
    --state_->running;  // the one that ended; the first was counted when it came
    lock.unlock();
    if (first.waiting) first.waiting(false);
    lock.lock();
    if (launch(first.task)) return true;
    lock.unlock();
    // No thread could be started for it: it runs here, in the place it was given.
    first.task();
  }
}

void TaskGroup::join_all() {
  std::list<Worker> all;
  {
    std::lock_guard lock(state_->mu);
    ++state_->joining;
    state_->work.notify_all();
    all.swap(state_->workers);
  }
  for (Worker& w : all) {
    if (!w.thread.joinable()) continue;
    // A task may drop the last reference to what owns the group, and so end the group on its
    // own thread: that thread only has its own end left to run, and cannot join itself.
    if (w.thread.get_id() == std::this_thread::get_id()) {
      w.thread.detach();
    } else {
      w.thread.join();
    }
  }
  std::lock_guard lock(state_->mu);
  --state_->joining;
}

void TaskGroup::wait_idle() const {
  std::unique_lock lock(state_->mu);
  state_->idle.wait(lock, [&] { return state_->running == 0; });
}

std::size_t TaskGroup::running() const {
  std::lock_guard lock(state_->mu);
  return state_->running;
}

}  // namespace base
