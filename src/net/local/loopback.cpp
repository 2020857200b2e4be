#include "net/local/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

namespace local {

namespace {

// A listening socket on the loopback address of `family` and `port`; `errno_out` keeps the
// failing call's errno.
base::Result<base::UniqueFd> listen_on(int family, std::uint16_t port, int& errno_out) {
  const std::string where = std::string(family == AF_INET ? "127.0.0.1" : "[::1]") + ":" + std::to_string(port);
  auto os_fail = [&](const char* op) {
    errno_out = errno;
    return base::fail("listen tcp " + where + ": " + op + ": " + std::strerror(errno_out));
  };
  base::UniqueFd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return os_fail("socket");
  int one = 1;
  // Lets a restarted program take its port back while old connections linger in TIME_WAIT.
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_storage ss{};
  socklen_t len;
  if (family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a->sin_port = htons(port);
    len = sizeof *a;
  } else {
    ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_loopback;
    a->sin6_port = htons(port);
    len = sizeof *a;
  }
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) return os_fail("bind");
  if (::listen(fd.get(), SOMAXCONN) != 0) return os_fail("listen");
  return fd;
}

std::uint16_t port_of(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  return ntohs(ss.ss_family == AF_INET ? reinterpret_cast<sockaddr_in&>(ss).sin_port
                                       : reinterpret_cast<sockaddr_in6&>(ss).sin6_port);
}

// No IPv6 at all, or no ::1 on the loopback device.
bool no_ipv6_loopback(int err) { return err == EAFNOSUPPORT || err == EADDRNOTAVAIL; }


constexpr std::string_view kNoPortFree =
    "listen tcp: no port free on both 127.0.0.1 and [::1]: another program holds one of the two addresses of each";

// A port free on every address of both families, as the kernel finds one for a dual-stack
// wildcard socket bound to port 0: one that another user holds on [::1] alone (or on 127.0.0.1
// alone) is never picked. The socket is held, never listening, while the loopback sockets bind
// beside it (all three with SO_REUSEADDR), so that nobody takes the port meanwhile. An invalid
// descriptor when the machine has no IPv6 at all.
base::Result<base::UniqueFd> placeholder_port(int& errno_out) {
  base::UniqueFd fd(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) {
    errno_out = errno;
    if (no_ipv6_loopback(errno_out)) return base::UniqueFd();
    return base::fail(std::string("listen tcp: socket: ") + std::strerror(errno_out));
  }
  int one = 1, zero = 0;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_any;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    errno_out = errno;
    if (errno_out == EADDRINUSE) return base::fail(std::string(kNoPortFree));
    return base::fail(std::string("listen tcp [::]:0: bind: ") + std::strerror(errno_out));
  }
  return fd;
}

}  // namespace

base::Result<LoopbackSockets> listen_loopback(std::uint16_t port) {
  // Another socket may still take the picked port on one address between the pick and the bind
  // (a bind beside a placeholder of its own): further picks are tried.
  constexpr int kPicks = 64;
  const int picks = port == 0 ? kPicks : 1;
  for (int pick = 0; pick < picks; ++pick) {
    int err = 0;
    base::UniqueFd placeholder;
    std::uint16_t want = port;
    if (port == 0) {
      auto p = placeholder_port(err);
      if (!p) return std::unexpected(p.error());
      placeholder = std::move(*p);
      if (placeholder) want = port_of(placeholder.get());
    }
    auto v4 = listen_on(AF_INET, want, err);
    if (!v4) {
      if (port == 0 && placeholder && err == EADDRINUSE) continue;
      return std::unexpected(v4.error());
    }
    LoopbackSockets held;
    held.port = port_of(v4->get());
    if (held.port == 0) return base::fail(std::string("listen tcp 127.0.0.1: getsockname: ") + std::strerror(errno));
    held.fds.push_back(std::move(*v4));
    auto v6 = listen_on(AF_INET6, held.port, err);
    if (v6) {
      held.fds.push_back(std::move(*v6));
      return held;
    }
    if (no_ipv6_loopback(err)) return held;
    if (port != 0 || err != EADDRINUSE) return std::unexpected(v6.error());
  }
  return base::fail(std::string(kNoPortFree));
}

}  // namespace local
