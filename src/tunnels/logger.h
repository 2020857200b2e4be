// The tunnel library's leveled logger. A logger is a small value: copies write to the same
// destination. A zero logger (level LogNone) writes nothing. Safe to use from any thread as
// long as its destination is.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

namespace tunnels {

enum class LogLevel : std::uint8_t { LogNone = 0, LogError = 1, LogWarning = 2, LogInfo = 3, LogDebug = 4 };

// Takes one line, without its line feed.
using LineLogger = std::function<void(std::string_view line)>;

struct logger {
  // Messages above this level are dropped.
  LogLevel level = LogLevel::LogNone;
  // Where lines go; empty means the process log.
  LineLogger dest;

  // One printf-style line when `at` is within `level`; a final line feed of the format is the
  // end of the line, not part of it.
  void log(LogLevel at, const char* format, ...) const __attribute__((format(printf, 3, 4)));
  void log_error(const char* format, ...) const __attribute__((format(printf, 2, 3)));
  void log_warning(const char* format, ...) const __attribute__((format(printf, 2, 3)));
  void log_info(const char* format, ...) const __attribute__((format(printf, 2, 3)));
  void log_debug(const char* format, ...) const __attribute__((format(printf, 2, 3)));
};

}  // namespace tunnels
