// Who holds the other end of a loopback TCP connection. On one machine every local user can
// reach a loopback port; a door meant for one user alone tells its callers apart by the owner
// of the peer's socket, which the kernel knows for both ends of a local connection.
//
// Only a live socket names an owner: one that an open descriptor still holds (a non-zero
// inode) and that is not in TIME-WAIT. A socket whose last descriptor has closed stays in the
// kernel's tables for a while (orphaned, or as a time-wait entry) and is reported there with
// inode 0 and often uid 0, whoever opened it; a client that has only half-closed still holds
// its descriptor and still counts.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

struct inet_diag_msg;

namespace http {

// What the kernel reports of one TCP socket: its state (TCP_ESTABLISHED … as numbered in
// <netinet/tcp.h>), the inode of the socket an open descriptor holds (0 for none) and its
// owner.
struct PeerSocket {
  int state = 0;
  std::uint64_t inode = 0;
  uid_t uid = 0;
};

// The owner of `s` when it is live (see above); nothing otherwise.
std::optional<uid_t> live_owner(const PeerSocket& s);

// The socket as socket diagnostics report it.
PeerSocket peer_socket_of(const inet_diag_msg& m);

// One line of /proc/net/tcp or /proc/net/tcp6: its two addresses as the kernel prints them
// and the socket; nothing for the column names or a line that does not read.
struct ProcTcpLine {
  std::string local;
  std::string remote;
  PeerSocket socket;
};
std::optional<ProcTcpLine> parse_proc_tcp_line(std::string_view line);

// The OS user owning the live socket at the other end of the connected TCP socket `fd`, whose
// peer is on this machine: asked of the kernel's socket diagnostics by the connection's four
// addresses, or read from /proc/net/tcp (tcp6) where those cannot be asked. Fails when the
// peer's socket is not found or not live (a remote peer, or one that has closed already).
base::Result<uid_t> peer_user(int fd);

// The /proc/net/tcp half of peer_user alone.
base::Result<uid_t> peer_user_from_proc(int fd);

// Whether the peer of the connected TCP socket `fd` is a live socket of this program's
// effective user. A listener meant for that user alone closes any other connection before it
// reads a byte of it.
bool peer_is_own_user(int fd);

}  // namespace http
