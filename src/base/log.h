// The process-wide launcher log. Every line starts with the local time "YYYY/MM/DD HH:MM:SS "
// and ends with exactly one line feed. Lines go to standard error until set_log_file() opens a
// file. All functions are safe to call from any thread; lines never interleave.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

void log_line(std::string_view text);

// printf-style convenience around log_line.
void logf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// A log file that would grow past this many bytes is renamed to "<path>.1" (replacing the
// previous one) and a new file begun.
inline constexpr unsigned long long kLogRotateBytes = 16ull << 20;

// Opens `path` for appending (created with mode 0600) and sends later lines there. On failure the log keeps its current
// destination and the error is returned.
Result<void> set_log_file(const std::string& path);

// Closes any log file and goes back to standard error.
void reset_log_to_stderr();

// Sends later lines, each whole and with its line feed, to `sink` instead of the file or
// standard error; an empty sink restores them. The sink runs under the log's lock, so it must
// return quickly and must not log itself.
void set_log_sink(std::function<void(std::string_view line)> sink);

// Logs one line (also on standard error when the log goes to a file), flushes every stream and
// ends the process with status 1 at once, from any thread.
[[noreturn]] void fatal(std::string_view text);

// Flushes every stream and ends the process with `status` at once, from any thread.
[[noreturn]] void exit_flushing(int status);

}  // namespace base
