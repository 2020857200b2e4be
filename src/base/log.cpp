#include "base/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

namespace base {

namespace {

struct Log {
  std::mutex mu;              // guards file, path, size and every write, so lines never interleave
  std::FILE* file = nullptr;  // null: standard error
  std::function<void(std::string_view)> sink;  // when set, takes every line instead of file
  std::string path;
  std::uint64_t size = 0;     // bytes in the file now
};

// Opens `path` for appending, created with mode 0600: the log may hold addresses and names the
// user would not show to other users of the machine.
std::FILE* open_private(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  std::FILE* f = ::fdopen(fd, "a");
  if (f == nullptr) ::close(fd);
  return f;
}

// Moves a full log file aside (one previous file is kept) and starts a new one. Holds log.mu.
void rotate(Log& log) {
  std::fclose(log.file);
  log.file = nullptr;
  std::string previous = log.path + ".1";
  (void)std::rename(log.path.c_str(), previous.c_str());
  log.file = open_private(log.path);
  log.size = 0;
}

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
  if (log.file != nullptr && log.size + line.size() > kLogRotateBytes) rotate(log);
  std::FILE* out = log.file != nullptr ? log.file : stderr;
  std::fwrite(line.data(), 1, line.size(), out);
  std::fflush(out);
  if (out != stderr) log.size += line.size();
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
  std::FILE* f = open_private(path);
  if (f == nullptr) return fail("open " + path + ": " + std::strerror(errno));
  struct stat st {};
  std::uint64_t size = ::fstat(::fileno(f), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  Log& log = the_log();
  std::lock_guard lock(log.mu);
  if (log.file != nullptr) std::fclose(log.file);
  log.file = f;
  log.path = path;
  log.size = size;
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
  // The reason also reaches a user who started the program from a terminal.
  {
    Log& log = the_log();
    std::lock_guard lock(log.mu);
    if (log.file != nullptr) {
      std::string line(text);
      if (line.empty() || line.back() != '\n') line += '\n';
      std::fwrite(line.data(), 1, line.size(), stderr);
    }
  }
  // No static destructor may run while other threads still work: flush, then end at once.
  std::fflush(nullptr);
  std::_Exit(1);
}

}  // namespace base
