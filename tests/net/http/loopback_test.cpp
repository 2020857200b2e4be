#include "net/http/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "test_support.h"

namespace http {
namespace {

// Binding port 0 asks only whether ::1 exists, not whether a certain port is free.
bool has_ipv6_loopback() {
  base::UniqueFd s(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  return s && ::bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

// Whether this process can listen on the loopback address of `family` and `port` itself.
bool can_listen(int family, std::uint16_t port) { return bool(Listener::listen(family == AF_INET ? "127.0.0.1" : "::1", port)); }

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
    // The probe only finds a port that was free. Its sockets must go before one address is taken
    // again below.
    probe->fds.clear();
    auto other = Listener::listen(taken_family == AF_INET ? "127.0.0.1" : "::1", port);
    ASSERT_TRUE(other) << "port " << port;
    auto held = listen_loopback(port);
    // One taken address must make the whole call fail, even though the other is free.
    ASSERT_FALSE(held) << "family " << taken_family;
    EXPECT_NE(held.error().text().find("bind: Address already in use"), std::string::npos) << held.error().text();
    // The free address of the two is not kept.
    EXPECT_TRUE(can_listen(taken_family == AF_INET ? AF_INET6 : AF_INET, port) || !has_ipv6_loopback());
  }
}

TEST(Loopback, TheServerAnswersOnBothAddressesAlike) {
  auto listener = Listener::listen_loopback(0);
  ASSERT_TRUE(listener) << listener.error().text();
  const std::uint16_t port = listener->port();
  std::thread serving([&] {
    (void)Server::serve(*listener, [](Request& r, ResponseWriter& w) { (void)w.write("hello " + r.host); });
  });
  const std::string p = std::to_string(port);
  EXPECT_EQ(test::curl("-sS", "http://127.0.0.1:" + p + "/").body, "hello 127.0.0.1:" + p);
  if (has_ipv6_loopback()) {
    // -g keeps curl from reading the brackets as a range pattern.
    EXPECT_EQ(test::curl("-sS -g", "http://[::1]:" + p + "/").body, "hello [::1]:" + p);
  }
  (void)listener->close();
  serving.join();
}

}  // namespace
}  // namespace http
