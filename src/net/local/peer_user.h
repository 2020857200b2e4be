// Who holds the other end of a loopback TCP connection. On one machine every local user can
// reach a loopback port; a listener meant for one user alone tells its callers apart by the
// owner of the peer's socket, which the kernel knows for both ends of a local connection.
//
// Only a live socket names an owner: one that an open descriptor still holds (a non-zero
// inode) and that is not in TIME-WAIT. A socket whose last descriptor has closed stays in the
// kernel's tables for a while (orphaned, or as a time-wait entry) and is reported there with
// inode 0 and often uid 0, whoever opened it; a client that has only half-closed still holds
// its descriptor and still counts.
//
// The kernel reports owners as the asking process's user namespace sees them, and a uid that
// namespace does not map as the overflow uid (65534 unless the system says otherwise). Where
// not every uid is mapped, an owner reported as the overflow uid may be anyone, the program's
// own user too when its uid is not mapped: such an owner is never taken for the program's.
//
// The look-ups here answer for one connection at a time; a listener passes its connections
// through OwnerCheck (owner_check.h), which keeps the slow one off its accepting thread.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

struct inet_diag_msg;

namespace local {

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

// How this process's user namespace shows uids: the overflow uid, and whether every uid is
// mapped (the initial namespace, or one mapping the whole range), so that no other owner can
// show as the overflow uid.
struct UidView {
  uid_t overflow = 65534;
  bool every_uid_mapped = true;
};
// This process's view, read once from /proc/sys/kernel/overflowuid and /proc/self/uid_map.
// Where either cannot be read, not every uid counts as mapped.
const UidView& own_uid_view();
// Reads a uid_map's text ("inside outside count" lines): whether it maps every uid.
bool maps_every_uid(std::string_view uid_map);

// Whether `owner`, as the kernel reported it, is certainly `own`: never an owner that could be
// an unmapped uid of another user.
bool is_own_user(uid_t owner, uid_t own, const UidView& view);
// The same for this program's effective user in its own namespace.
bool is_own_user(uid_t owner);

// The two ends of the connected TCP socket `fd`: its own address and its peer's.
struct Ends {
  sockaddr_storage local{};
  sockaddr_storage peer{};
};
base::Result<Ends> ends_of(int fd);
// True while `fd` is a connected socket: false once its peer has reset it or it has ended.
bool still_connected(int fd);

// Code of the failure whose peer socket was found closed, or not found where it had to be:
// asking another table would give the same answer.
inline constexpr const char* kPeerGone = "peer-gone";
// Code of the failure of socket diagnostics that cannot be asked here (no netlink socket, or
// a kernel without TCP socket diagnostics): the tables of /proc/net answer instead.
inline constexpr const char* kNoDiagnostics = "no-socket-diagnostics";

// The owner of the live socket at the other end of `ends`, asked of the kernel's socket
// diagnostics by the connection's four addresses: one exchange over netlink.
base::Result<uid_t> peer_user_from_diag(const Ends& ends);

// The owners of the peers of several connections, read from one pass over /proc/net/tcp
// (and /proc/net/tcp6, where an IPv6 client's v4-mapped socket is listed), read as it comes and
// only as far as the last of the peers: one entry per connection, failing for a peer not found
// live, and for every peer when a table cannot be read that far (it cannot be opened, or it
// holds more than `most_bytes` before them), which is logged, the first time, with its reason.
// Only the lines whose remote address is one of the connections' own are parsed.
std::vector<base::Result<uid_t>> peer_users_from_tables(const std::vector<Ends>& ends, std::size_t most_bytes);
inline constexpr std::size_t kMostTableBytes = std::size_t{64} << 20;

// The OS user owning the live socket at the other end of the connected TCP socket `fd`, whose
// peer is on this machine: asked of the socket diagnostics, or read from the tables where those
// cannot be asked. Fails when the peer's socket is not found or not live (a remote peer, or one
// that has closed already).
base::Result<uid_t> peer_user(int fd);

// The tables' half of peer_user alone.
base::Result<uid_t> peer_user_from_proc(int fd);

}  // namespace local
