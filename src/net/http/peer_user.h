// Who holds the other end of a loopback TCP connection. On one machine every local user can
// reach a loopback port; a door meant for one user alone tells its callers apart by the owner
// of the peer's socket, which the kernel knows for both ends of a local connection.
#pragma once

#include <sys/types.h>

#include "base/error.h"

namespace http {

// The OS user owning the socket at the other end of the connected TCP socket `fd`, whose peer
// is on this machine: asked of the kernel's socket diagnostics by the connection's four
// addresses, or read from /proc/net/tcp (tcp6) where those cannot be asked. Fails when
// neither finds the peer's socket (a remote peer, or one that has closed already).
base::Result<uid_t> peer_user(int fd);

// The /proc/net/tcp half of peer_user alone.
base::Result<uid_t> peer_user_from_proc(int fd);

}  // namespace http
