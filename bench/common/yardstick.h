// What the yardstick programs (bench/securechannel/minimal_echo.cpp, bench/tunnels/
// minimal_relay.cpp) share: they use nothing of the program's code, so this header includes
// only the system's.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>

namespace yardstick {

[[noreturn]] inline void die(const char* what) {
  std::perror(what);
  std::exit(1);
}

// Sends all `n` bytes; false once the connection fails.
inline bool send_all(int fd, const unsigned char* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

}  // namespace yardstick
