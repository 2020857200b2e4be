#include "net/local/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>


namespace local {
namespace {

bool has_ipv6_loopback() {
  base::UniqueFd s(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // The zeroed port asks for any free one, so only a missing address makes the bind fail, not a
  // port in use.
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  return s && ::bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

// A socket listening on the loopback address of `family` and `port` alone; not valid when that
// cannot be had.
base::UniqueFd listen_one(int family, std::uint16_t port) {
  base::UniqueFd s(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int one = 1;
  ::setsockopt(s.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_storage ss{};
  socklen_t len;
  if (family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a->sin_port = htons(port);
    len = sizeof *a;
  } else {
    ::setsockopt(s.get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_loopback;
    a->sin6_port = htons(port);
    len = sizeof *a;
  }
  // A failed socket call is caught only here; the option calls before it then fail without effect.
  if (!s || ::bind(s.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(s.get(), 8) != 0) return {};
  return s;
}

// Whether this process can listen on the loopback address of `family` and `port` itself.
bool can_listen(int family, std::uint16_t port) { return bool(listen_one(family, port)); }

TEST(Loopback, BothAddressesOfOnePortAreHeld) {
  auto held = listen_loopback(0);
  ASSERT_TRUE(held) << held.error().text();
  ASSERT_NE(held->port, 0);
  EXPECT_FALSE(can_listen(AF_INET, held->port));
  if (!has_ipv6_loopback()) {
    EXPECT_EQ(held->fds.size(), 1u);
    return;
  }
  ASSERT_EQ(held->fds.size(), 2u);
  EXPECT_FALSE(can_listen(AF_INET6, held->port));
}

TEST(Loopback, APortTakenOnEitherAddressIsRefusedAndLeftAsItWas) {
  for (int taken_family : {AF_INET, AF_INET6}) {
    if (taken_family == AF_INET6 && !has_ipv6_loopback()) continue;
    auto probe = listen_loopback(0);
    ASSERT_TRUE(probe);
    const std::uint16_t port = probe->port;
    // The port must be let go first, or listen_one could not take it on one address.
    probe->fds.clear();
    auto other = listen_one(taken_family, port);
    ASSERT_TRUE(other) << "port " << port;
    auto held = listen_loopback(port);
    ASSERT_FALSE(held) << "family " << taken_family;
    EXPECT_NE(held.error().text().find("bind: Address already in use"), std::string::npos) << held.error().text();
    // The free address of the two is not kept.
    EXPECT_TRUE(can_listen(taken_family == AF_INET ? AF_INET6 : AF_INET, port) || !has_ipv6_loopback());
  }
}

}  // namespace
}  // namespace local
