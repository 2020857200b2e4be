// Duration texts: "300ms", "-1.5h", "2h45m", "1m30s". Units "ns", "us" (or "µs"), "ms", "s", "m",
// "h"; each number may carry a fraction; one optional sign in front; "0" alone needs no unit.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// Errors read like `time: invalid duration "abc"`, `time: missing unit in duration "1"` or
// `time: unknown unit "x" in duration "1x"`. Values beyond the 64-bit nanosecond range fail.
Result<std::chrono::nanoseconds> parse_duration(std::string_view text);

// The text form: "0s", "1.5µs", "300ms", "1m30s", "2h45m0s", "-1.5s".
std::string format_duration(std::chrono::nanoseconds d);

}  // namespace base
