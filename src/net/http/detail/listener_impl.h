// The state of a listening socket, shared by the Listener and the server that serves it.
// Included only by this library's server_*.cpp files.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <mutex>

#include "net/http/server.h"

namespace http {

struct Listener::Impl {
  std::mutex mu;  // guards the fields below
  int fd = -1;
  int wake_fd = -1;
  bool closed = false;
  bool serving = false;
  std::uint16_t port = 0;

  ~Impl() {
    if (fd >= 0) ::close(fd);
    if (wake_fd >= 0) ::close(wake_fd);
  }
};

}  // namespace http
