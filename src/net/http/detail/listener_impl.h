// The state of a listening socket, shared by the Listener and the server that serves it.
// Included only by this library's server_*.cpp files.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <mutex>
#include <vector>

#include "net/http/server.h"

namespace http {

struct Listener::Impl {
  std::mutex mu;         // guards the fields below
  std::vector<int> fds;  // the listening sockets (non-blocking), one per address; empty once closed
  int wake_fd = -1;
  bool closed = false;
  bool serving = false;
  std::uint16_t port = 0;

  void close_sockets() {
    for (int fd : fds) ::close(fd);
    fds.clear();
  }
  ~Impl() {
    close_sockets();
    if (wake_fd >= 0) ::close(wake_fd);
  }
};

}  // namespace http
