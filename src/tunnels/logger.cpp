/*
 * Turns printf-style calls into single lines for the logger's destination, or for the process log
 * when it has none. A line must pass the level and then the limit before it is formatted. The
 * count of held-back lines goes out ahead of the first line after the period ends, or through
 * flush_dropped().
 */
#include "tunnels/logger.h"

#include <cstdarg>
#include <optional>
#include <string>
#include <utility>

#include "base/duration.h"
#include "base/format.h"
#include "base/log.h"

namespace tunnels {

namespace {

void write(const logger& l, std::string_view line) {
  if (l.dest) {
    l.dest(line);
  } else {
    base::log_line(line);
  }
}

void write_dropped(const logger& l, std::size_t dropped) {
  write(l, std::to_string(dropped) + " more lines dropped; at most " + std::to_string(kLogBurst) + " pass every " +
               base::format_duration(kLogPeriod));
}

void vlog(const logger& l, LogLevel at, const char* format, va_list args) {
  // Checked before the limit, so a line above the level uses up no place in the burst.
  if (static_cast<int>(l.level) < static_cast<int>(at)) return;
  if (l.limit) {
    std::size_t dropped = 0;
    bool pass = l.limit->admit(dropped);
    // Written outside the limit's lock and not counted in the burst.
    if (dropped > 0) write_dropped(l, dropped);
    if (!pass) return;
  }
  std::optional<std::string> text = base::vformat(format, args);
  if (!text) return;
  std::string& line = *text;
  if (!line.empty() && line.back() == '\n') line.pop_back();
  write(l, line);
}

}  // namespace

bool LogLimit::admit(std::size_t& dropped) {
  auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mu_);
  dropped = 0;
  if (now - period_start_ >= kLogPeriod) {
    dropped = dropped_;
    dropped_ = 0;
    passed_ = 0;
    period_start_ = now;
  }
  if (passed_ < kLogBurst) {
    ++passed_;
    return true;
  }
  ++dropped_;
  return false;
}

std::size_t LogLimit::take_dropped() {
  std::lock_guard lock(mu_);
  // The period and passed_ stay as they are, so flushing opens no new burst.
  return std::exchange(dropped_, 0);
}

void logger::flush_dropped() const {
  if (!limit) return;
  if (std::size_t dropped = limit->take_dropped(); dropped > 0) write_dropped(*this, dropped);
}

// A macro because va_start must run in the variadic function itself.
#define TUNNELS_LOG_AT(level)        \
  va_list args;                      \
  va_start(args, format);            \
  vlog(*this, level, format, args);  \
  va_end(args)

void logger::log(LogLevel at, const char* format, ...) const { TUNNELS_LOG_AT(at); }
void logger::log_error(const char* format, ...) const { TUNNELS_LOG_AT(LogLevel::LogError); }
void logger::log_warning(const char* format, ...) const { TUNNELS_LOG_AT(LogLevel::LogWarning); }
void logger::log_info(const char* format, ...) const { TUNNELS_LOG_AT(LogLevel::LogInfo); }
void logger::log_debug(const char* format, ...) const { TUNNELS_LOG_AT(LogLevel::LogDebug); }

#undef TUNNELS_LOG_AT

}  // namespace tunnels
