/*
 * Builds local addresses from a port, by host name or numeric IPv4.
 */
#include "tunnels/addr.h"

namespace tunnels {

std::string laddr(std::uint16_t port) { return "localhost:" + std::to_string(port); }

TcpAddr ltcp_addr(std::uint16_t port) { return TcpAddr{"127.0.0.1", port}; }

}  // namespace tunnels
