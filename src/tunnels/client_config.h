// The settings of one tunnel dial, kept by the tunnel client for the life of its tunnel.
#pragma once

#include <chrono>
#include <cstdint>

namespace tunnels {

using DialFlags = std::uint16_t;
// Accept a server certificate that chains to a trusted one without matching the host name.
inline constexpr DialFlags InsecureSkipVerify = 1;

struct ClientConfig {
  DialFlags flags = 0;
  // Limit of the connection set-up; 0 = none.
  std::chrono::nanoseconds dial_timeout{0};
  // Wait between the TCP connection and the TLS handshake; 0 = none.
  std::chrono::nanoseconds dial_delay{0};
  // A tunnel without channels for longer than this is closed; 0 = never.
  std::chrono::nanoseconds max_stale_duration{0};
  // How often staleness is tested; 0 = every 60 seconds.
  std::chrono::nanoseconds poll_stale_interval{0};
};

}  // namespace tunnels
