// The one way the program starts a thread. Every thread it starts counts against one
// program-wide budget while its body runs; a start the budget refuses, or the system refuses
// (std::system_error from std::thread, EAGAIN under a pid or process limit), is an error of the
// task that asked for it, never an abort. The first refusal of a run of refusals is logged,
// with its reason; the next start that succeeds logs how many were refused meanwhile.
//
// The budget is kThreadLimit threads, or 7/8 of the pids limit of the program's pids cgroup (and
// of its parents) when that is lower, so that the budget refuses before the system does. The last
// kThreadsKept of it are kept for starts marked ThreadUse::kept (the door's own workers), so
// that the door can still serve its own routes once everything else has taken its share.
// Threads started by libraries (SQLite, libcurl, the window's engine) are not counted.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>
#include <thread>

#include "base/error.h"

namespace base {

// The code of the error a refused start gives.
inline constexpr std::string_view kErrNoThread = "no-thread";

inline constexpr std::size_t kThreadLimit = 4096;
inline constexpr std::size_t kThreadsKept = 64;

enum class ThreadUse {
  ordinary,  // refused once the budget less the kept part is in use
  kept,      // may take the kept part too
};

// Starts `body` on a new thread, counted until `body` returns. On a refusal `body` is not run
// (and is dropped); the error, coded kErrNoThread, reads "cannot start a thread for <what>: ...".
Result<std::thread> start_thread(std::string_view what, std::function<void()> body,
                                 ThreadUse use = ThreadUse::ordinary);
// The same, for a thread left to end by itself.
Result<void> start_detached(std::string_view what, std::function<void()> body, ThreadUse use = ThreadUse::ordinary);

// Threads started here whose body has not returned yet.
std::size_t threads_running();
// The budget in force.
std::size_t thread_limit();
// Sets the budget (at least kThreadsKept + 1); for the program's start and for tests. Threads
// already running stay counted.
void set_thread_limit(std::size_t most);

}  // namespace base
