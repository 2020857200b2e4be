#include "net/local/peer_user.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>

#include "base/log.h"
#include "base/unique_fd.h"

namespace local {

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
  if (std::sscanf(text.c_str(), " %*s %63s %63s %x %*s %*s %*s %lu %*s %llu", local, rem, &state, &uid,
                  &inode) != 5) {
    return std::nullopt;
  }
  return ProcTcpLine{local, rem, PeerSocket{static_cast<int>(state), inode, static_cast<uid_t>(uid)}};
}

namespace {

// The whole (small) text of a file under /proc; nothing when it cannot be read.
std::optional<std::string> read_small(const char* path) {
  base::UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return text;
    text.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace

bool maps_every_uid(std::string_view uid_map) {
  unsigned long long inside = 0, outside = 0, count = 0;
  const std::string text(uid_map);
  int used = 0;
  if (std::sscanf(text.c_str(), " %llu %llu %llu %n", &inside, &outside, &count, &used) != 3) return false;
  // One line mapping all of 0 … 2^32-2 onto itself; anything else leaves some uid unmapped.
  return inside == 0 && outside == 0 && count == 4294967295ull && text.find_first_not_of(" \t\n", used) == std::string::npos;
}

const UidView& own_uid_view() {
  static const UidView view = [] {
    UidView v;
    if (auto text = read_small("/proc/sys/kernel/overflowuid")) {
      unsigned long uid = 0;
      if (std::sscanf(text->c_str(), "%lu", &uid) == 1) v.overflow = static_cast<uid_t>(uid);
    }
    auto map = read_small("/proc/self/uid_map");
    v.every_uid_mapped = map && maps_every_uid(*map);
    return v;
  }();
  return view;
}

bool is_own_user(uid_t owner, uid_t own, const UidView& view) {
  if (!view.every_uid_mapped && owner == view.overflow) return false;
  return owner == own;
}

bool is_own_user(uid_t owner) { return is_own_user(owner, ::geteuid(), own_uid_view()); }

base::Result<Ends> ends_of(int fd) {
  Ends e;
  socklen_t len = sizeof e.local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&e.local), &len) != 0) {
    return base::fail(std::string("peer user: getsockname: ") + std::strerror(errno));
  }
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

namespace {

// Port (network order) and the address as the kernel's 32-bit words of one end.
std::uint16_t port_of(const sockaddr_storage& ss) {
  return ss.ss_family == AF_INET ? reinterpret_cast<const sockaddr_in&>(ss).sin_port
                                 : reinterpret_cast<const sockaddr_in6&>(ss).sin6_port;
}
void words_of(const sockaddr_storage& ss, std::uint32_t out[4]) {
  out[0] = out[1] = out[2] = out[3] = 0;
  if (ss.ss_family == AF_INET) {
    out[0] = reinterpret_cast<const sockaddr_in&>(ss).sin_addr.s_addr;
  } else {
    std::memcpy(out, &reinterpret_cast<const sockaddr_in6&>(ss).sin6_addr, 16);
  }
}

base::Error no_diagnostics(const std::string& why) {
  return base::Error::coded(kNoDiagnostics, "peer user: " + why);
}

// The socket whose own end is `src` and whose other end is `dst`, as socket diagnostics
// report it; nothing when the kernel has no such socket.
base::Result<std::optional<PeerSocket>> diag_find(const sockaddr_storage& src, const sockaddr_storage& dst) {
  base::UniqueFd nl(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!nl) return base::fail(no_diagnostics(std::string("netlink: ") + std::strerror(errno)));
  struct {
    nlmsghdr head;
    inet_diag_req_v2 req;
  } msg{};
  msg.head.nlmsg_len = sizeof msg;
  msg.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.head.nlmsg_flags = NLM_F_REQUEST;
  msg.head.nlmsg_seq = 1;
  msg.req.sdiag_family = static_cast<std::uint8_t>(src.ss_family);
  msg.req.sdiag_protocol = IPPROTO_TCP;
  msg.req.idiag_states = ~0u;
  msg.req.id.idiag_sport = port_of(src);
  msg.req.id.idiag_dport = port_of(dst);
  words_of(src, msg.req.id.idiag_src);
  words_of(dst, msg.req.id.idiag_dst);
  msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(nl.get(), &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    return base::fail(no_diagnostics(std::string("netlink send: ") + std::strerror(errno)));
  }
  alignas(nlmsghdr) char buf[8192];
  ssize_t n;
  do {
    n = ::recv(nl.get(), buf, sizeof buf, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return base::fail(no_diagnostics(std::string("netlink receive: ") + std::strerror(errno)));
  int left = static_cast<int>(n);
  for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
    if (h->nlmsg_type == NLMSG_ERROR) {
      auto* err = static_cast<nlmsgerr*>(NLMSG_DATA(h));
      if (err->error == -ENOENT) return std::optional<PeerSocket>();
      return base::fail(no_diagnostics(std::string("socket diagnostics: ") + std::strerror(-err->error)));
    }
    if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
    auto* m = static_cast<inet_diag_msg*>(NLMSG_DATA(h));
    if (m->id.idiag_sport != msg.req.id.idiag_sport || m->id.idiag_dport != msg.req.id.idiag_dport) continue;
    return std::optional<PeerSocket>(peer_socket_of(*m));
  }
  return std::optional<PeerSocket>();
}

base::Error peer_gone() { return base::Error::coded(kPeerGone, "peer user: the peer's socket is closed"); }

}  // namespace

base::Result<uid_t> peer_user_from_diag(const Ends& e) {
  // The peer's socket is the one whose own address is our peer's and whose remote address is ours.
  auto peer = diag_find(e.peer, e.local);
  if (!peer) return std::unexpected(peer.error());
  if (*peer) {
    if (auto uid = live_owner(**peer)) return *uid;
    return base::fail(peer_gone());
  }
  // Not found: the peer has gone, unless these diagnostics do not list TCP sockets at all,
  // which our own end of the connection shows.
  auto own = diag_find(e.local, e.peer);
  if (!own) return std::unexpected(own.error());
  if (*own) return base::fail(peer_gone());
  return base::fail(no_diagnostics("socket diagnostics do not list TCP sockets"));
}

namespace {

// The kernel prints each address word as the hexadecimal of its raw value and the port in
// host order, so our own words printed alike compare as text. An IPv4 address is printed as
// the IPv6 table prints its v4-mapped form when `mapped` is set.
std::string proc_text(const sockaddr_storage& ss, bool mapped = false) {
  std::uint32_t w[4];
  words_of(ss, w);
  char text[64];
  if (ss.ss_family == AF_INET && !mapped) {
    std::snprintf(text, sizeof text, "%08X:%04X", w[0], ntohs(port_of(ss)));
  } else {
    if (ss.ss_family == AF_INET) {
      const std::uint32_t v4 = w[0];
      w[0] = w[1] = 0;
      w[2] = htonl(0xffff);
      w[3] = v4;
    }
    std::snprintf(text, sizeof text, "%08X%08X%08X%08X:%04X", w[0], w[1], w[2], w[3], ntohs(port_of(ss)));
  }
  return text;
}

// One pass over `table`: for each line whose two addresses are a key of `wanted`, the socket it
// reports goes to every connection the key names. A line is looked at only as far as its
// remote address, which must be one of the keys' (the door's own: another user's listeners
// and connections fail there), and the pass ends once every key has its live owner. False when
// the table cannot be read to that point within `most_bytes`.
struct Found {
  std::optional<uid_t> owner;  // the live socket's owner
  bool seen = false;           // a socket of the connection's addresses, live or not
};
bool scan_table(const char* table, const std::unordered_map<std::string, std::vector<std::size_t>>& wanted,
                std::vector<Found>& found, std::size_t most_bytes) {
  base::UniqueFd fd(::open(table, O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  std::string pending;  // the part of a line a read cut off
  std::string key;
  std::vector<char> buf(256 << 10);
  std::size_t total = 0;
  // The remote addresses of the keys (the listeners' own), and the keys still without an owner.
  std::vector<std::string_view> remotes;
  for (const auto& [k, _] : wanted) {
    std::string_view remote = std::string_view(k).substr(k.find(' ') + 1);
    if (std::find(remotes.begin(), remotes.end(), remote) == remotes.end()) remotes.push_back(remote);
  }
  std::size_t unowned = wanted.size();
  auto line_of = [&](std::string_view line) {
    // "  sl: local remote st …": the second and third words.
    std::size_t i = line.find_first_not_of(' ');
    if (i == std::string_view::npos) return;
    i = line.find(' ', i);
    std::size_t l0 = line.find_first_not_of(' ', i);
    if (l0 == std::string_view::npos) return;
    std::size_t l1 = line.find(' ', l0);
    std::size_t r0 = line.find_first_not_of(' ', l1);
    if (r0 == std::string_view::npos) return;
    std::size_t r1 = line.find(' ', r0);
    if (r1 == std::string_view::npos) return;
    if (std::find(remotes.begin(), remotes.end(), line.substr(r0, r1 - r0)) == remotes.end()) return;
    key.assign(line.substr(l0, l1 - l0));
    key += ' ';
    key.append(line.substr(r0, r1 - r0));
    auto hit = wanted.find(key);
    if (hit == wanted.end()) return;
    auto row = parse_proc_tcp_line(line);
    if (!row) return;
    const std::optional<uid_t> uid = live_owner(row->socket);
    if (uid && !found[hit->second.front()].owner) --unowned;
    for (std::size_t k : hit->second) {
      found[k].seen = true;
      if (uid) found[k].owner = *uid;
    }
  };
  while (unowned > 0) {
    ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    total += static_cast<std::size_t>(n);
    if (total > most_bytes) return false;
    std::string_view chunk(buf.data(), static_cast<std::size_t>(n));
    for (;;) {
      std::size_t end = chunk.find('\n');
      if (end == std::string_view::npos) {
        pending.append(chunk);
        break;
      }
      if (pending.empty()) {
        line_of(chunk.substr(0, end));
      } else {
        pending.append(chunk.substr(0, end));
        line_of(pending);
        pending.clear();
      }
      chunk.remove_prefix(end + 1);
    }
  }
  if (unowned > 0 && !pending.empty()) line_of(pending);
  return true;
}

}  // namespace

std::vector<base::Result<uid_t>> peer_users_from_tables(const std::vector<Ends>& ends, std::size_t most_bytes) {
  std::vector<Found> found(ends.size());
  std::unordered_map<std::string, std::vector<std::size_t>> v4, v6;
  for (std::size_t k = 0; k < ends.size(); ++k) {
    auto& keys = ends[k].peer.ss_family == AF_INET ? v4 : v6;
    keys[proc_text(ends[k].peer) + " " + proc_text(ends[k].local)].push_back(k);
  }
  std::vector<base::Result<uid_t>> out(ends.size(), base::fail("peer user: no peer socket in /proc/net/tcp"));
  auto unreadable = [&](const char* table) {
    const std::string bound = most_bytes >= (1u << 20) ? std::to_string(most_bytes >> 20) + " MiB"
                                                       : std::to_string(most_bytes) + " bytes";
    const std::string why = std::string("peer user: cannot read ") + table +
                            " whole (it cannot be opened, or it holds more than " + bound +
                            " before the waiting sockets)";
    static std::once_flag said;
    std::call_once(said,
                   [&] { base::log_line("owner check: " + why + "; the connections waiting for it are refused"); });
    for (auto& r : out) r = base::fail(why);
    return out;
  };
  if (!v4.empty() && !scan_table("/proc/net/tcp", v4, found, most_bytes)) return unreadable("/proc/net/tcp");
  // Without IPv6 (a kernel booted without it) there is no tcp6 and no IPv6 client: an IPv4 peer
  // not found live in tcp is then simply not there, and the others of the pass stand.
  const bool no_v6_table = v6.empty() && ::access("/proc/net/tcp6", F_OK) != 0 && errno == ENOENT;
  // An IPv6 client that reached 127.0.0.1 (by ::ffff:127.0.0.1) holds an IPv6 socket, listed
  // in tcp6 alone with both addresses v4-mapped.
  for (std::size_t k = 0; k < ends.size(); ++k) {
    if (ends[k].peer.ss_family != AF_INET || found[k].owner) continue;
    v6[proc_text(ends[k].peer, true) + " " + proc_text(ends[k].local, true)].push_back(k);
  }
  if (!v6.empty() && !no_v6_table && !scan_table("/proc/net/tcp6", v6, found, most_bytes)) {
    return unreadable("/proc/net/tcp6");
  }
  for (std::size_t k = 0; k < ends.size(); ++k) {
    if (found[k].owner) {
      out[k] = *found[k].owner;
    } else if (found[k].seen) {
      out[k] = base::fail(peer_gone());
    } else if (ends[k].peer.ss_family == AF_INET6) {
      out[k] = base::fail("peer user: no peer socket in /proc/net/tcp6");
    }
  }
  return out;
}

bool still_connected(int fd) {
  sockaddr_storage peer{};
  socklen_t len = sizeof peer;
  return ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0;
}

namespace {

// The tables' answer for one connection, and then whether it is still up: a peer that reset
// before the read may have left its addresses to another socket.
base::Result<uid_t> from_tables(int fd, const Ends& e) {
  auto uid = std::move(peer_users_from_tables({e}, kMostTableBytes).front());
  if (uid && !still_connected(fd)) return base::fail(peer_gone());
  return uid;
}

}  // namespace

base::Result<uid_t> peer_user_from_proc(int fd) {
  auto e = ends_of(fd);
  if (!e) return std::unexpected(e.error());
  return from_tables(fd, *e);
}

base::Result<uid_t> peer_user(int fd) {
  auto e = ends_of(fd);
  if (!e) return std::unexpected(e.error());
  auto uid = peer_user_from_diag(*e);
  if (uid || !base::has_code(uid.error(), kNoDiagnostics)) return uid;
  return from_tables(fd, *e);
}

}  // namespace local
