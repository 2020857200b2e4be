// Local addresses of the ports a tunnel end connects to or listens on.
#pragma once

#include <cstdint>
#include <string>

namespace tunnels {

struct TcpAddr {
  std::string ip;
  std::uint16_t port = 0;
  // "ip:port"
  std::string to_string() const { return ip + ":" + std::to_string(port); }
};

// "localhost:<port>"
std::string laddr(std::uint16_t port);
// The IPv4 loopback address 127.0.0.1 with `port`, with no name lookup, so it cannot fail.
TcpAddr ltcp_addr(std::uint16_t port);

}  // namespace tunnels
