// Listening on both loopback addresses of one port. A browser asked for "localhost" tries
// [::1] before 127.0.0.1, so a program that holds only 127.0.0.1:P leaves [::1]:P to any other
// local user, who then receives the visits meant for it. A local listener holds both.
#pragma once

#include <cstdint>
#include <vector>

#include "base/error.h"
#include "base/unique_fd.h"

namespace local {

struct LoopbackSockets {
  // Listening TCP sockets, blocking and close-on-exec: 127.0.0.1's, then [::1]'s unless the
  // machine has no IPv6 loopback.
  std::vector<base::UniqueFd> fds;
  std::uint16_t port = 0;
};

// Listens on 127.0.0.1:`port` and [::1]:`port`; port 0 takes one that is free on both. Fails,
// holding neither, when either is taken; on a machine without an IPv6 loopback (no IPv6, or
// none on the loopback device) 127.0.0.1 alone is held.
base::Result<LoopbackSockets> listen_loopback(std::uint16_t port);

}  // namespace local
