#include "base/log.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

namespace base {

namespace {

struct Log {
  std::mutex mu;              // guards file and every write, so lines never interleave
  std::FILE* file = nullptr;  // null: standard error
  std::function<void(std::string_view)> sink;  // when set, takes every line instead of file
};

Log& the_log() {
  static Log* log = new Log;  // never destroyed: threads may still log while the process exits
  return *log;
}

std::string local_stamp() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return buf;
}

}  // namespace

void log_line(std::string_view text) {
  std::string line = local_stamp();
  line += text;
  if (line.empty() || line.back() != '\n') line += '\n';
  Log& log = the_log();
  std::lock_guard lock(log.mu);
  if (log.sink) {
    log.sink(line);
    return;
  }
  std::FILE* out = log.file != nullptr ? log.file : stderr;
  std::fwrite(line.data(), 1, line.size(), out);
  std::fflush(out);
}

void logf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  const int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string text;
  if (n > 0) {
    text.resize(static_cast<std::size_t>(n) + 1);
    std::vsnprintf(text.data(), text.size(), format, args);
    text.resize(static_cast<std::size_t>(n));
  }
  va_end(args);
  log_line(text);
}

Result<void> set_log_file(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "a");
  if (f == nullptr) return fail("open " + path + ": " + std::strerror(errno));
  Log& log = the_log();
  std::lock_guard lock(log.mu);
  if (log.file != nullptr) std::fclose(log.file);
  log.file = f;
  return {};
}

void reset_log_to_stderr() {
  Log& log = the_log();
  std::lock_guard lock(log.mu);
  if (log.file != nullptr) std::fclose(log.file);
  log.file = nullptr;
}

void set_log_sink(std::function<void(std::string_view line)> sink) {
  Log& log = the_log();
  std::lock_guard lock(log.mu);
  log.sink = std::move(sink);
}

void fatal(std::string_view text) {
  log_line(text);
  std::exit(1);
}

}  // namespace base
