/*
 * Runs a callable so that its exceptions end up in the log and in a recovery callback instead of
 * reaching the caller. The reason and stack are gathered inside the catch block, then logged, and
 * only then handed to the recovery, which is guarded in turn. Thread cancellation is the exception
 * that passes through.
 */
#include "vmcontrol/requests/panic.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <array>
#include <cstdlib>
#include <exception>

#include "vmcontrol/logger/logger.h"

namespace vmcontrol {

namespace {

// Rethrows the exception being handled to learn its type, so it may only be called from inside a
// catch block; elsewhere the bare throw ends the process.
std::string reason_of_current_exception() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace

std::string stack_text() {
  std::array<void*, 64> frames{};
  const int n = ::backtrace(frames.data(), static_cast<int>(frames.size()));
  std::string out;
  char** symbols = ::backtrace_symbols(frames.data(), n);
  if (symbols == nullptr) return out;
  for (int i = 0; i < n; ++i) {
    out += '\n';
    out += symbols[i];
  }
  // backtrace_symbols() returns one allocated block holding the strings too, so only the array is
  // freed.
  std::free(symbols);
  return out;
}

void recover_on_panic(std::string_view action, const std::function<void()>& guarded,
                      const std::function<void(const PanicInfo&)>& recovery) {
  PanicInfo info;
  try {
    guarded();
    // Must stand before the catch-all, which would otherwise swallow the forced unwind; glibc
    // aborts the process when that happens.
    return;
  } catch (abi::__forced_unwind&) {
    throw;  // thread cancellation must unwind through
  } catch (...) {
    info.panic_reason = reason_of_current_exception();
    info.stack_trace = stack_text();
  }
  // A string_view need not end in a NUL, which %s requires.
  const std::string act(action);
  get_logger().error("Panic while %s.\nReason: %s.\nStacktrace:%s", act.c_str(), info.panic_reason.c_str(),
                     info.stack_trace.c_str());
  if (!recovery) return;
  try {
    recovery(info);
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    const std::string reason = reason_of_current_exception();
    get_logger().error("Panic while recovering from a panic while %s.\nReason: %s.", act.c_str(), reason.c_str());
  }
}

}  // namespace vmcontrol
