/*
 * Finds the user who owns the other end of a local TCP connection. The two addresses of the
 * descriptor are read first and used swapped, since the peer's own address is our remote one. The
 * pair is looked up through netlink and, when that gives no verdict, in the /proc tables. Either
 * way the entry found becomes a PeerSocket, and live_owner alone decides whether its uid counts.
 * Failures travel as errors until the yes-or-no check turns them into a no.
 */
#include "net/http/peer_user.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "base/unique_fd.h"

namespace http {

// Both tests come before the uid is used, because uid 0 in a dead entry would otherwise pass for
// root. State 1, inode 48213, uid 1000 gives 1000; inode 0 gives nothing, whatever the uid.
std::optional<uid_t> live_owner(const PeerSocket& s) {
  if (s.inode == 0 || s.state == TCP_TIME_WAIT) return std::nullopt;
  return s.uid;
}

PeerSocket peer_socket_of(const inet_diag_msg& m) {
  return PeerSocket{m.idiag_state, m.idiag_inode, static_cast<uid_t>(m.idiag_uid)};
}

std::optional<ProcTcpLine> parse_proc_tcp_line(std::string_view line) {
  // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode
  const std::string text(line);
  char local[64], rem[64];
  unsigned state = 0;
  unsigned long uid = 0;
  unsigned long long inode = 0;
  // The starred fields are skipped and not counted, so 5 means that every wanted field was read.
  // The column names stop at "st", which is no hexadecimal number, with a count of 2. A tcp6
  // address takes 32 + 1 + 4 = 37 characters, within the 63 allowed. The state is hexadecimal:
  // "0A" reads as 10.
  if (std::sscanf(text.c_str(), " %*s %63s %63s %x %*s %*s %*s %lu %*s %llu", local, rem, &state, &uid,
                  &inode) != 5) {
    return std::nullopt;
  }
  return ProcTcpLine{local, rem, PeerSocket{static_cast<int>(state), inode, static_cast<uid_t>(uid)}};
}

namespace {

struct Ends {
  sockaddr_storage local{};
  sockaddr_storage peer{};
};

base::Result<Ends> ends_of(int fd) {
  Ends e;
  socklen_t len = sizeof e.local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&e.local), &len) != 0) {
    return base::fail(std::string("peer user: getsockname: ") + std::strerror(errno));
  }
  // getsockname has overwritten len with the size of the address it stored, so the full capacity
  // must be set again.
  len = sizeof e.peer;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&e.peer), &len) != 0) {
    return base::fail(std::string("peer user: getpeername: ") + std::strerror(errno));
  }
  if (e.local.ss_family != e.peer.ss_family ||
      (e.local.ss_family != AF_INET && e.local.ss_family != AF_INET6)) {
    return base::fail("peer user: not a TCP/IP connection");
  }
  return e;
}

// Port (network order) and the address as the kernel's 32-bit words of one end.
std::uint16_t port_of(const sockaddr_storage& ss) {
  return ss.ss_family == AF_INET ? reinterpret_cast<const sockaddr_in&>(ss).sin_port
                                 : reinterpret_cast<const sockaddr_in6&>(ss).sin6_port;
}
// The words keep the byte order they have in memory, as netlink expects. An IPv4 address fills
// only the first word; the other three stay zero.
void words_of(const sockaddr_storage& ss, std::uint32_t out[4]) {
  out[0] = out[1] = out[2] = out[3] = 0;
  if (ss.ss_family == AF_INET) {
    out[0] = reinterpret_cast<const sockaddr_in&>(ss).sin_addr.s_addr;
  } else {
    std::memcpy(out, &reinterpret_cast<const sockaddr_in6&>(ss).sin6_addr, 16);
  }
}

using Fd = base::UniqueFd;

// A peer socket found but no longer live: asking the other table gives the same answer.
constexpr const char* kPeerGone = "peer-gone";

// One exact look-up by the 4-tuple: the peer's socket is the one whose own address is our
// peer's and whose remote address is ours.
base::Result<uid_t> from_diag(const Ends& e) {
  Fd nl(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (nl.get() < 0) return base::fail(std::string("peer user: netlink: ") + std::strerror(errno));
  struct {
    nlmsghdr head;
    inet_diag_req_v2 req;
  } msg{};
  msg.head.nlmsg_len = sizeof msg;
  msg.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  // Without a dump flag this asks for the one socket described by the id, not for a listing of the
  // table.
  msg.head.nlmsg_flags = NLM_F_REQUEST;
  msg.head.nlmsg_seq = 1;
  msg.req.sdiag_family = static_cast<std::uint8_t>(e.peer.ss_family);
  msg.req.sdiag_protocol = IPPROTO_TCP;
  msg.req.idiag_states = ~0u;
  msg.req.id.idiag_sport = port_of(e.peer);
  msg.req.id.idiag_dport = port_of(e.local);
  words_of(e.peer, msg.req.id.idiag_src);
  words_of(e.local, msg.req.id.idiag_dst);
  // The no-cookie value makes the kernel match by addresses and ports alone; we have no cookie for
  // the peer's socket.
  msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(nl.get(), &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    return base::fail(std::string("peer user: netlink send: ") + std::strerror(errno));
  }
  alignas(nlmsghdr) char buf[8192];
  ssize_t n;
  do {
    n = ::recv(nl.get(), buf, sizeof buf, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return base::fail(std::string("peer user: netlink receive: ") + std::strerror(errno));
  int left = static_cast<int>(n);
  for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
    // The kernel reports a negated errno, hence the minus sign. This error carries no kPeerGone
    // code, so peer_user goes on to the /proc table.
    if (h->nlmsg_type == NLMSG_ERROR) {
      auto* err = static_cast<nlmsgerr*>(NLMSG_DATA(h));
      return base::fail(std::string("peer user: socket diagnostics: ") + std::strerror(-err->error));
    }
    if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
    auto* m = static_cast<inet_diag_msg*>(NLMSG_DATA(h));
    // Both ports must be those asked for. A listening socket on the peer's port has remote port 0
    // and so cannot stand for the connection.
    if (m->id.idiag_sport != msg.req.id.idiag_sport || m->id.idiag_dport != msg.req.id.idiag_dport) continue;
    if (auto uid = live_owner(peer_socket_of(*m))) return *uid;
    return base::fail(base::Error::coded(kPeerGone, "peer user: the peer's socket is closed"));
  }
  return base::fail("peer user: socket diagnostics found no peer socket");
}

// The kernel prints each address word as the hexadecimal of its raw value and the port in
// host order, so our own words printed alike compare as text.
std::string proc_text(const sockaddr_storage& ss) {
  std::uint32_t w[4];
  words_of(ss, w);
  char text[64];
  if (ss.ss_family == AF_INET) {
    std::snprintf(text, sizeof text, "%08X:%04X", w[0], ntohs(port_of(ss)));
  } else {
    std::snprintf(text, sizeof text, "%08X%08X%08X%08X:%04X", w[0], w[1], w[2], w[3], ntohs(port_of(ss)));
  }
  return text;
}

base::Result<uid_t> from_proc(const Ends& e) {
  const char* table = e.peer.ss_family == AF_INET ? "/proc/net/tcp" : "/proc/net/tcp6";
  std::ifstream in(table);
  if (!in) return base::fail(std::string("peer user: cannot read ") + table);
  const std::string own = proc_text(e.peer);
  const std::string remote = proc_text(e.local);
  std::string line;
  std::getline(in, line);  // the column names
  bool found = false;
  while (std::getline(in, line)) {
    auto row = parse_proc_tcp_line(line);
    if (!row || row->local != own || row->remote != remote) continue;
    // A dead row does not end the scan, since a later row with the same two addresses may be live.
    // Only when none is does the found flag turn the result into kPeerGone.
    if (auto uid = live_owner(row->socket)) return *uid;
    found = true;
  }
  if (found) return base::fail(base::Error::coded(kPeerGone, "peer user: the peer's socket is closed"));
  return base::fail(std::string("peer user: no peer socket in ") + table);
}

}  // namespace

base::Result<uid_t> peer_user(int fd) {
  auto e = ends_of(fd);
  if (!e) return std::unexpected(e.error());
  auto uid = from_diag(*e);
  // An owner or a closed peer is a final answer. Any other failure, such as netlink being
  // unavailable, leads to the /proc table, whose own error then replaces the first one.
  if (uid || base::has_code(uid.error(), kPeerGone)) return uid;
  return from_proc(*e);
}

base::Result<uid_t> peer_user_from_proc(int fd) {
  auto e = ends_of(fd);
  if (!e) return std::unexpected(e.error());
  return from_proc(*e);
}

bool peer_is_own_user(int fd) {
  auto uid = peer_user(fd);
  // A failed look-up counts as a foreign peer, so a caller that admits only on true also turns
  // away connections whose owner is unknown.
  return uid && *uid == ::geteuid();
}

}  // namespace http
