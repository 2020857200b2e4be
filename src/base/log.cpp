#include "base/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>

#include "base/format.h"

namespace base {

namespace {

// One opened log file. Writers hold a reference while they write, outside the log's lock, so a
// rotation never closes a descriptor under a write nor lets its number be reused meanwhile.
struct LogFile {
  int fd = -1;
  explicit LogFile(int f) : fd(f) {}
  ~LogFile() {
    if (fd >= 0) ::close(fd);
  }
};

struct Log {
  std::mutex mu;                  // guards file, sink, path and size; no write happens under it
  std::shared_ptr<LogFile> file;  // null: standard error
  std::function<void(std::string_view)> sink;  // when set, takes every line instead of file
  std::string path;
  std::uint64_t size = 0;         // bytes in the file now, counting lines still being written
};

// Opens `path` for appending, created with mode 0600: the log may hold addresses and names the
// user would not show to other users of the machine. Every line is one append-mode write, so
// lines of concurrent writers never interleave.
std::shared_ptr<LogFile> open_private(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  return std::make_shared<LogFile>(fd);
}

// Moves a full log file aside (one previous file is kept) and starts a new one. Holds log.mu.
// When no new file can be made (no inode left, say), the full one goes back to its name and takes
// the lines on, and the next try comes after as many bytes again.
void rotate(Log& log) {
  std::string previous = log.path + ".1";
  // The previous file goes first: on ext4, a rename over an existing file starts writing the
  // renamed file's data out before it returns, which can take milliseconds while every line
  // waits for the lock.
  (void)::unlink(previous.c_str());
  log.size = 0;
  if (std::rename(log.path.c_str(), previous.c_str()) != 0) return;
  if (auto fresh = open_private(log.path)) {
    log.file = std::move(fresh);
    return;
  }
  (void)std::rename(previous.c_str(), log.path.c_str());
}

// Writes `line` whole to `fd`, or as much of it as goes before a failure (a full disk);
// `appending` when `fd` was opened with O_APPEND. Returns the bytes written.
std::size_t write_line(int fd, std::string_view line, bool appending) {
  const std::size_t whole = line.size();
  while (!line.empty()) {
#ifdef __linux__
    // On a descriptor opened for appending, Linux's pwrite appends whatever the offset, and
    // unlike write it does not take the descriptor's position lock: threads that log at once
    // then wait only for the file's own short lock, not for each other's whole write.
    ssize_t n = appending ? ::pwrite(fd, line.data(), line.size(), 0) : ::write(fd, line.data(), line.size());
#else
    (void)appending;
    ssize_t n = ::write(fd, line.data(), line.size());
#endif
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    line.remove_prefix(static_cast<std::size_t>(n));
  }
  return whole - line.size();
}

Log& the_log() {
  static Log* log = new Log;  // never destroyed: threads may still log while the process exits
  return *log;
}

std::string local_stamp() {
  // Each thread keeps the stamp of the second it last logged in: localtime_r takes the C
  // library's time zone lock, which threads logging at once would otherwise contend for.
  thread_local std::time_t second = -1;
  thread_local char stamp[32];
  const std::time_t now = std::time(nullptr);
  if (now != second) {
    std::tm tm{};
    localtime_r(&now, &tm);
    std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
    second = now;
  }
  return stamp;
}

}  // namespace

void log_line(std::string_view text) {
  std::string line = local_stamp();
  line += text;
  if (line.empty() || line.back() != '\n') line += '\n';
  Log& log = the_log();
  std::shared_ptr<LogFile> file;
  {
    std::lock_guard lock(log.mu);
    if (log.sink) {
      log.sink(line);
      return;
    }
    if (log.file != nullptr && log.size + line.size() > kLogRotateBytes) rotate(log);
    file = log.file;
    if (file != nullptr) log.size += line.size();
  }
  // Written outside the lock: requests that log do not wait for each other's writes. What could
  // not be written (a full disk) is taken off the count again, so lines that never reached the
  // file do not bring its rotation, and with it the loss of the file kept before it, nearer.
  if (file != nullptr) {
    const std::size_t unwritten = line.size() - write_line(file->fd, line, true);
    if (unwritten != 0) {
      std::lock_guard lock(log.mu);
      if (log.file == file) log.size -= std::min<std::uint64_t>(unwritten, log.size);
    }
  } else {
    write_line(STDERR_FILENO, line, false);
  }
}

void logf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = vformat(format, args).value_or("");
  va_end(args);
  log_line(text);
}

Result<void> set_log_file(const std::string& path) {
  std::shared_ptr<LogFile> f = open_private(path);
  if (f == nullptr) return fail("open " + path + ": " + std::strerror(errno));
  struct stat st {};
  std::uint64_t size = ::fstat(f->fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  Log& log = the_log();
  std::lock_guard lock(log.mu);
  log.file = std::move(f);
  log.path = path;
  log.size = size;
  return {};
}

void reset_log_to_stderr() {
  Log& log = the_log();
  std::lock_guard lock(log.mu);
  log.file.reset();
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
      write_line(STDERR_FILENO, line, false);
    }
  }
  exit_flushing(1);
}

void exit_flushing(int status) {
  // No static destructor may run while other threads still work: flush, then end at once.
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace base
