// The guard a connection runs each request under. In C++ a panic is an exception that nothing
// caught: the guard catches every one, so none leaves a request task. Hardware faults are not
// caught; they end the process.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "vmcontrol/wire/errors.h"

namespace vmcontrol {

// Runs `guarded`. If it throws, takes the stack text at the catch point, logs at Error level
// "Panic while ACTION.\nReason: REASON.\nStacktrace:STACK" (the reason is what() of a
// std::exception, else "unknown exception") and calls `recovery` with that PanicInfo. An
// exception thrown by `recovery` is logged and dropped.
void recover_on_panic(std::string_view action, const std::function<void()>& guarded,
                      const std::function<void(const PanicInfo&)>& recovery);

// The current thread's stack, one frame per line, each line starting with a line feed.
std::string stack_text();

}  // namespace vmcontrol
