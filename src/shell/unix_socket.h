// Small POSIX helpers shared by the single-instance lock and the control channel: an owning
// file descriptor, a listening and a connecting Unix stream socket, a same-user check of the
// peer, and line-oriented reading. Every descriptor is made close-on-exec so that
// programs we start (the system opener) never inherit a lock or a socket.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/unique_fd.h"

namespace shell {

using UniqueFd = base::UniqueFd;

// Binds and listens on `path`, replacing a stale socket file there. The socket file gets mode 0600.
// Both take a path of any length (see unix_address in the .cpp).
base::Result<UniqueFd> listen_unix(const std::filesystem::path& path);
base::Result<UniqueFd> connect_unix(const std::filesystem::path& path);

// Whether the process at the other end of a connected Unix socket runs as our own user.
bool peer_is_same_user(int fd);

// Waits until `listen_fd` has a connection or `wake_fd` becomes readable. Returns the accepted
// connection, or an invalid descriptor when woken.
base::Result<UniqueFd> accept_or_wake(int listen_fd, int wake_fd);

// A pipe whose write end wakes threads that wait with accept_or_wake().
class Waker {
 public:
  Waker();
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;
  int read_fd() const { return read_.get(); }
  void wake();

 private:
  UniqueFd read_;
  UniqueFd write_;
};

// Reads one line (without its line feed) from a stream socket, keeping any bytes after it in
// `buffer` for the next call. Returns nullopt at the end of the stream. A line longer than
// `max_line` bytes is an error.
base::Result<std::optional<std::string>> read_line(int fd, std::string& buffer, std::size_t max_line);

}  // namespace shell
