#include "tunnels/logger.h"

#include <cstdarg>
#include <cstdio>
#include <string>

#include "base/log.h"

namespace tunnels {

namespace {

void vlog(const logger& l, LogLevel at, const char* format, va_list args) {
  if (static_cast<int>(l.level) < static_cast<int>(at)) return;
  va_list copy;
  va_copy(copy, args);
  int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (n < 0) return;
  std::string line(static_cast<std::size_t>(n) + 1, '\0');
  std::vsnprintf(line.data(), line.size(), format, args);
  line.resize(static_cast<std::size_t>(n));
  if (!line.empty() && line.back() == '\n') line.pop_back();
  if (l.dest) {
    l.dest(line);
  } else {
    base::log_line(line);
  }
}

}  // namespace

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
