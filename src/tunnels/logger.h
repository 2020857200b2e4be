// The tunnel library's leveled logger. A logger is a small value: copies write to the same
// destination, and share its limit when it has one. A zero logger (level LogNone) writes
// nothing. Safe to use from any thread as long as its destination is.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>

namespace tunnels {

enum class LogLevel : std::uint8_t { LogNone = 0, LogError = 1, LogWarning = 2, LogInfo = 3, LogDebug = 4 };

// Takes one line, without its line feed.
using LineLogger = std::function<void(std::string_view line)>;

// At most kLogBurst lines per kLogPeriod pass a limited logger; it counts the rest and writes
// that count once the period is over (or at flush_dropped()).
inline constexpr std::size_t kLogBurst = 20;
inline constexpr std::chrono::seconds kLogPeriod{5};

class LogLimit {
 public:
  // Whether a line may go now. `dropped` gets the count of the lines held back in a period that
  // has just ended (0 when there is none to report).
  bool admit(std::size_t& dropped);
  // The count held back so far, which is then reset.
  std::size_t take_dropped();

 private:
  std::mutex mu_;  // guards the fields below
  std::chrono::steady_clock::time_point period_start_{};
  std::size_t passed_ = 0;
  std::size_t dropped_ = 0;
};

struct logger {
  logger() = default;
  logger(LogLevel l, LineLogger d, std::shared_ptr<LogLimit> lim = {})
      : level(l), dest(std::move(d)), limit(std::move(lim)) {}

  // Messages above this level are dropped.
  LogLevel level = LogLevel::LogNone;
  // Where lines go; empty means the process log.
  LineLogger dest;
  // When set, lines that pass the level also pass this limit.
  std::shared_ptr<LogLimit> limit;

  // A copy with a limit of its own, for the lines one peer can provoke.
  logger limited() const { return logger{level, dest, std::make_shared<LogLimit>()}; }
  // Writes the count of the lines the limit has held back, if any.
  void flush_dropped() const;

  // One printf-style line when `at` is within `level`; a final line feed of the format is the
  // end of the line, not part of it.
  void log(LogLevel at, const char* format, ...) const __attribute__((format(printf, 3, 4)));
  void log_error(const char* format, ...) const __attribute__((format(printf, 2, 3)));
  void log_warning(const char* format, ...) const __attribute__((format(printf, 2, 3)));
  void log_info(const char* format, ...) const __attribute__((format(printf, 2, 3)));
  void log_debug(const char* format, ...) const __attribute__((format(printf, 2, 3)));
};

}  // namespace tunnels
