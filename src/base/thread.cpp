/*
 * Starts threads under one program-wide count. A start claims a place in an atomic counter before
 * it creates the thread; the place goes back when the body is done, or at once when creation
 * throws. The ceiling is computed on first use from the constants and the cgroup files, and may be
 * replaced later. Refusals and successful starts share a small log state under a mutex, so a run
 * of refusals is logged once, not once per refusal.
 */
#include "base/thread.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <limits>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <utility>

#include "base/log.h"

namespace base {
namespace {

// The lowest pids.max of the program's pids cgroup and its parents (the v1 pids hierarchy where
// there is one, else the v2 one); none when unlimited or not found.
std::size_t cgroup_pids_limit() {
  std::ifstream self("/proc/self/cgroup");
  std::string line, path, root;
  while (std::getline(self, line)) {
    // "ID:CONTROLLERS:PATH", the v2 hierarchy's with no controllers named.
    const std::size_t first = line.find(':');
    const std::size_t second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    bool pids = false;
    for (std::size_t at = 0; at <= controllers.size();) {
      std::size_t end = controllers.find(',', at);
      if (end == std::string::npos) end = controllers.size();
      // Names are compared whole between commas, so a longer name that merely contains "pids" does
      // not match.
      pids = pids || controllers.compare(at, end - at, "pids") == 0;
      at = end + 1;
    }
    if (pids) {
      root = "/sys/fs/cgroup/pids";
      path = line.substr(second + 1);
      break;
    }
    // No break here: a later line naming pids must still replace this choice.
    if (controllers.empty() && line.compare(0, first, "0") == 0) {
      root = "/sys/fs/cgroup";
      path = line.substr(second + 1);
    }
  }
  if (path.empty() || path[0] != '/') return 0;
  std::size_t lowest = 0;
  // A parent's limit binds its children too, so "/a/b" is followed by "/a" and "/"; a level whose
  // file cannot be read is passed over.
  while (true) {
    std::ifstream max(root + (path == "/" ? std::string() : path) + "/pids.max");
    std::string value;
    if (max >> value && value != "max") {
      char* end = nullptr;
      const unsigned long long n = std::strtoull(value.c_str(), &end, 10);
      if (end != value.c_str() && *end == '\0' && n > 0 && (lowest == 0 || n < lowest)) {
        lowest = static_cast<std::size_t>(std::min<unsigned long long>(n, std::numeric_limits<std::size_t>::max()));
      }
    }
    if (path == "/") break;
    const std::size_t slash = path.rfind('/');
    path = slash == 0 ? "/" : path.substr(0, slash);
  }
  return lowest;
}

std::size_t first_limit() {
  const std::size_t pids = cgroup_pids_limit();
  std::size_t most = kThreadLimit;
  // A limit of 1000 gives 1000 - 125 = 875.
  if (pids > 0) most = std::min(most, pids - pids / 8);
  // The floor of 65 keeps the subtraction in take_place from wrapping: a pids limit of 32 gives
  // 28, raised to 65.
  return std::max(most, kThreadsKept + 1);
}

std::atomic<std::size_t>& limit_cell() {
  static std::atomic<std::size_t> limit{first_limit()};
  return limit;
}

std::atomic<std::size_t> running{0};

// Refusals since the last start that succeeded; the first of them is logged.
std::mutex refusals_mu;
std::size_t refusals = 0;  // guarded by refusals_mu
// Lets started() skip the mutex on the usual path, when nothing has been refused.
std::atomic<bool> refusing{false};

Error refused(std::string_view what, const std::string& why) {
  std::string text = "cannot start a thread for ";
  text += what;
  text += ": ";
  text += why;
  {
    std::lock_guard lock(refusals_mu);
    if (refusals++ == 0) log_line(text);
    refusing.store(true);
  }
  return Error::coded(std::string(kErrNoThread), std::move(text));
}

void started() {
  if (!refusing.load(std::memory_order_relaxed)) return;
  std::lock_guard lock(refusals_mu);
  if (refusals == 0) return;
  logf("threads start again (%zu refused meanwhile)", refusals);
  refusals = 0;
  refusing.store(false);
}

// Takes one place of the budget; false when none is left for `use`.
bool take_place(ThreadUse use) {
  const std::size_t limit = limit_cell().load();
  // With a limit of 4096, ordinary starts stop at 4032 and kept ones at 4096.
  const std::size_t most = use == ThreadUse::kept ? limit : limit - kThreadsKept;
  std::size_t now = running.load();
  // A failed exchange reloads `now`, so the bound is tested again against the fresh count and
  // racing starts cannot overshoot it.
  do {
    if (now >= most) return false;
  } while (!running.compare_exchange_weak(now, now + 1));
  return true;
}

// The body as the new thread runs it: its place is given back as it returns.
struct Counted {
  std::function<void()> body;
  void operator()() {
    struct Release {
      ~Release() { running.fetch_sub(1); }
    } release;
    // Declared after `release` and so destroyed before it: what the body captured is gone before
    // its place is free.
    std::function<void()> own = std::move(body);
    own();
  }
};

}  // namespace

Result<std::thread> start_thread(std::string_view what, std::function<void()> body, ThreadUse use) {
  if (!take_place(use)) {
    return fail(refused(what, "the program's " + std::to_string(limit_cell().load()) + " threads are in use"));
  }
  try {
    std::thread t(Counted{std::move(body)});
    started();
    return t;
  } catch (const std::system_error& e) {
    // When the constructor throws, no Counted runs to give the place back.
    running.fetch_sub(1);
    return fail(refused(what, e.code().message()));
  } catch (const std::bad_alloc&) {
    running.fetch_sub(1);
    return fail(refused(what, "out of memory"));
  }
}

Result<void> start_detached(std::string_view what, std::function<void()> body, ThreadUse use) {
  auto t = start_thread(what, std::move(body), use);
  if (!t) return fail(std::move(t.error()));
  t->detach();
  return {};
}

std::size_t threads_running() { return running.load(); }

std::size_t thread_limit() { return limit_cell().load(); }

void set_thread_limit(std::size_t most) { limit_cell().store(std::max(most, kThreadsKept + 1)); }

}  // namespace base
