// Helpers for the shell tests: a private temporary folder, a desktop running on its own thread,
// and a small line client for Unix sockets.
#pragma once

#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "shell/headless_desktop.h"
#include "support.h"

namespace shell_test {

using test_support::TempDir;

inline std::string read_file(const std::filesystem::path& p) { return test_support::read_file(p); }
inline void write_file(const std::filesystem::path& p, const std::string& text) { test_support::write_file(p, text); }

// Runs a desktop's run() on a thread of its own, as a program's main thread would.
class Runner {
 public:
  explicit Runner(shell::Desktop& d) {
    future_ = std::async(std::launch::async, [&d] { return d.run(); });
  }
  ~Runner() {
    if (future_.valid()) future_.wait();
  }
  // The run's result; fails the test instead of hanging when run() does not return.
  base::Result<shell::RunEnd> result() {
    if (future_.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      ADD_FAILURE() << "run() did not return";
      std::abort();
    }
    return future_.get();
  }

 private:
  std::future<base::Result<shell::RunEnd>> future_;
};

// A one-shot signal with a generous guard against hanging tests.
class Signal {
 public:
  void set() {
    std::call_once(once_, [this] { p_.set_value(); });
  }
  bool wait() { return f_.wait_for(std::chrono::seconds(20)) == std::future_status::ready; }

 private:
  std::promise<void> p_;
  std::shared_future<void> f_ = p_.get_future().share();
  std::once_flag once_;
};

// A line client of a Unix stream socket.
class LineClient {
 public:
  explicit LineClient(const std::filesystem::path& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  }
  ~LineClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool connected() const { return connected_; }
  // Sends one line and returns the answer line ("" at the end of the stream).
  std::string ask(const std::string& line) {
    std::string out = line + "\n";
    if (::send(fd_, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size())) return "";
    return read_line();
  }
  std::string read_line() {
    for (;;) {
      auto nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        std::string l = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return l;
      }
      char chunk[4096];
      ssize_t n = ::recv(fd_, chunk, sizeof(chunk), 0);
      if (n <= 0) return "";
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::string buffer_;
};

}  // namespace shell_test
