// The loopback listener of forwarded ports: both loopback addresses held, a port free only when
// both are, and another OS user's connections closed before accept() sees them.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <thread>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <vector>

#include "net/local/without_socket_diagnostics.h"
#include "tunnels/tcp.h"

namespace tunnels {
namespace {

// Whether this machine's loopback interface has its IPv6 address.
bool has_ipv6_loopback() {
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// A socket of `family` bound to its loopback address and `port`; -errno when the bind fails.
int bind_loopback(int family, std::uint16_t port) {
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  int rc;
  if (family == AF_INET6) {
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    a.sin6_port = htons(port);
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (rc != 0) {
    int e = errno;
    ::close(fd);
    return -e;
  }
  return fd;
}

// Connects to the loopback address of `family` at `port`; -1 on failure.
int connect_loopback(int family, std::uint16_t port) {
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int rc;
  if (family == AF_INET6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    a.sin6_port = htons(port);
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (rc != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(LoopbackListener, HoldsBothLoopbackAddressesOfItsPort) {
  if (!has_ipv6_loopback()) GTEST_SKIP() << "no IPv6 loopback here: 127.0.0.1 alone is held";
  auto l = TcpListener::listen(ltcp_addr(0));
  ASSERT_TRUE(l) << l.error().text();
  const std::uint16_t port = (*l)->port();
  EXPECT_TRUE((*l)->holds_ipv6_loopback());
  // Nobody else can take either address of the port.
  for (int family : {AF_INET, AF_INET6}) {
    int taken = bind_loopback(family, port);
    EXPECT_EQ(taken, -EADDRINUSE) << family;
    if (taken >= 0) ::close(taken);
  }
  // Both are served.
  for (int family : {AF_INET6, AF_INET}) {
    int c = connect_loopback(family, port);
    ASSERT_GE(c, 0) << family;
    auto accepted = (*l)->accept();
    ASSERT_TRUE(accepted) << accepted.error().text();
    const std::uint8_t byte = 'x';
    ASSERT_EQ(::send(c, &byte, 1, MSG_NOSIGNAL), 1);
    std::uint8_t got = 0;
    auto n = (*accepted)->read(std::span(&got, 1));
    ASSERT_TRUE(n);
    EXPECT_EQ(got, 'x');
    ::close(c);
  }
  // Closing ends an accept() that waits on another thread.
  auto waiting = std::async(std::launch::async, [&] { return (*l)->accept(); });
  ASSERT_TRUE((*l)->close());
  auto after = waiting.get();
  ASSERT_FALSE(after);
  EXPECT_TRUE(base::has_code(after.error(), base::kErrClosed));
}

// Whether this process runs in a network of its own, as ctest runs the suite (tests/support/
// in-own-network): one whose only interface is the loopback, never the machine's when the test
// binary is run by hand.
bool in_a_network_of_its_own() {
  FILE* f = std::fopen("/proc/self/net/dev", "r");
  if (f == nullptr) return false;
  char line[512];
  int interfaces = 0;
  bool only_loopback = true;
  for (int n = 0; std::fgets(line, sizeof line, f) != nullptr; ++n) {
    if (n < 2) continue;  // the two lines of column names
    const std::string name = std::string(line).substr(0, std::string(line).find(':'));
    ++interfaces;
    if (name.find_first_not_of(' ') == std::string::npos || name.substr(name.find_first_not_of(' ')) != "lo") {
      only_loopback = false;
    }
  }
  std::fclose(f);
  return interfaces == 1 && only_loopback;
}

// The ports the system picks from, narrowed for this test's network; false where the network is
// the machine's or the setting cannot be written.
bool narrow_port_range(int first, int last) {
  if (!in_a_network_of_its_own()) return false;
  FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "w");
  if (f == nullptr) return false;
  const bool ok = std::fprintf(f, "%d %d\n", first, last) > 0;
  return std::fclose(f) == 0 && ok;
}

TEST(LoopbackListener, APickedPortIsFreeOnBothAddressesWhileAnotherProgramHoldsMostIpv6Ones) {
  if (!has_ipv6_loopback()) GTEST_SKIP() << "no IPv6 loopback here";
  constexpr int kFirst = 40000, kLast = 40199, kFree = 40150;
  if (!narrow_port_range(kFirst, kLast)) GTEST_SKIP() << "the port range of this network cannot be set";
  // Another program listens on [::1] of every port of the range but one.
  std::vector<int> squatted;
  for (int port = kFirst; port <= kLast; ++port) {
    if (port == kFree) continue;
    int fd = bind_loopback(AF_INET6, static_cast<std::uint16_t>(port));
    ASSERT_GE(fd, 0) << port;
    ASSERT_EQ(::listen(fd, 1), 0);
    squatted.push_back(fd);
  }
  auto l = TcpListener::listen(ltcp_addr(0));
  ASSERT_TRUE(l) << l.error().text();
  EXPECT_EQ((*l)->port(), kFree);
  EXPECT_TRUE((*l)->holds_ipv6_loopback());
  // With that one taken too, the failure says why.
  auto none = TcpListener::listen(ltcp_addr(0));
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().text().find("no port free on both 127.0.0.1 and [::1]"), std::string::npos)
      << none.error().text();
  for (int fd : squatted) ::close(fd);
}

TEST(LoopbackListener, APortWhoseIpv6AddressIsTakenIsNotFree) {
  if (!has_ipv6_loopback()) GTEST_SKIP() << "no IPv6 loopback here";
  auto first = TcpListener::listen(ltcp_addr(0));
  ASSERT_TRUE(first);
  const std::uint16_t port = (*first)->port();
  ASSERT_TRUE((*first)->close());
  first->reset();
  // Another program listens on [::1] of the port alone.
  int squatter = bind_loopback(AF_INET6, port);
  ASSERT_GE(squatter, 0);
  ASSERT_EQ(::listen(squatter, 1), 0);
  auto refused = TcpListener::listen(ltcp_addr(port));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "listen tcp [::1]:" + std::to_string(port) + ": bind: Address already in use");
  // 127.0.0.1 of the port was not kept either.
  int v4 = bind_loopback(AF_INET, port);
  EXPECT_GE(v4, 0);
  if (v4 >= 0) ::close(v4);
  ::close(squatter);
}

// Out of descriptors, a forwarded port goes on listening: the connection that waits is taken
// once descriptors are back, and so is the next.
TEST(LoopbackListener, APortThatRunsOutOfDescriptorsTakesTheConnectionOnceTheyAreBack) {
  auto l = TcpListener::listen(ltcp_addr(0));
  ASSERT_TRUE(l) << l.error().text();
  const std::uint16_t port = (*l)->port();
  int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client, 0);
  // The accepting thread is started, and waits, before the descriptors run out: the sanitizers'
  // own checks want a descriptor of their own the first time they meet a type.
  std::atomic<bool> started{false}, done{false};
  std::optional<base::Result<std::unique_ptr<TcpConn>>> accepted;
  std::thread acceptor([&] {
    started = true;
    accepted.emplace((*l)->accept());
    done = true;
  });
  while (!started) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::vector<int> filler;
  for (int fd; (fd = ::dup(client)) >= 0;) filler.push_back(fd);
  const int why = errno;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  const int connected = ::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a);
  // The accept meets the limit and waits instead of failing.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const bool ended_early = done;
  for (int fd : filler) ::close(fd);
  ASSERT_EQ(why, EMFILE);
  ASSERT_EQ(connected, 0);
  EXPECT_FALSE(ended_early);
  acceptor.join();
  ASSERT_TRUE(*accepted) << accepted->error().text();
  int next = connect_loopback(AF_INET, port);
  ASSERT_GE(next, 0);
  auto again = (*l)->accept();
  EXPECT_TRUE(again) << again.error().text();
  ::close(next);
  ::close(client);
}

TEST(LoopbackListener, AnotherUsersConnectionIsClosedBeforeAcceptSeesIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  auto l = TcpListener::listen(ltcp_addr(0));
  ASSERT_TRUE(l);
  const std::uint16_t port = (*l)->port();
  for (int family : {AF_INET, AF_INET6}) {
    if (family == AF_INET6 && !(*l)->holds_ipv6_loopback()) continue;
    SCOPED_TRACE(family);
    // accept() waits meanwhile, and returns the user's own connection, made after the other's.
    auto waiting = std::async(std::launch::async, [&] { return (*l)->accept(); });
    // The other user connects, sends and waits for an answer: it must see its connection end.
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) _exit(2);
      int c = connect_loopback(family, port);
      if (c < 0) _exit(3);
      const char hello[] = "from another user";
      (void)::send(c, hello, sizeof hello, MSG_NOSIGNAL);
      char buf[16];
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      const char verdict = n <= 0 ? 'c' : 'a';  // closed, or answered
      (void)!::write(report[1], &verdict, 1);
      _exit(0);
    }
    ::close(report[1]);
    char verdict = 0;
    ASSERT_EQ(::read(report[0], &verdict, 1), 1);
    ::close(report[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(verdict, 'c');
    int own = connect_loopback(family, port);
    ASSERT_GE(own, 0);
    const char mine[] = "mine";
    ASSERT_EQ(::send(own, mine, 4, MSG_NOSIGNAL), 4);
    auto accepted = waiting.get();
    ASSERT_TRUE(accepted) << accepted.error().text();
    std::uint8_t buf[16];
    auto n = (*accepted)->read(buf);
    ASSERT_TRUE(n);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *n), "mine");
    ::close(own);
  }
}

// Where socket diagnostics cannot be asked, accept() still returns the user's own connections,
// an IPv6 client of 127.0.0.1 among them, and never another user's: the owner check decides
// them from the kernel's tables.
TEST(LoopbackListener, WithoutSocketDiagnosticsTheOwnerIsReadFromTheTables) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  const std::string result = local::test::without_socket_diagnostics([](std::string& failures) {
    auto l = TcpListener::listen(ltcp_addr(0));
    if (!l) {
      failures = l.error().text();
      return;
    }
    const std::uint16_t port = (*l)->port();
    // Another user's connection first: it must see its connection end unanswered.
    int report[2];
    if (::pipe(report) != 0) return;
    pid_t child = ::fork();
    if (child == 0) {
      if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) _exit(2);
      int c = connect_loopback(AF_INET, port);
      (void)!::write(report[1], c >= 0 ? "k" : "x", 1);
      char buf[16];
      const char verdict = c >= 0 && ::recv(c, buf, sizeof buf, 0) <= 0 ? 'c' : 'a';
      (void)!::write(report[1], &verdict, 1);
      _exit(0);
    }
    ::close(report[1]);
    char connected = 0;
    if (::read(report[0], &connected, 1) != 1 || connected != 'k') failures += "another user could not connect; ";
    struct Client {
      int family;
      const char* address;
    };
    for (const Client& c : {Client{AF_INET, "127.0.0.1"}, Client{AF_INET6, "::ffff:127.0.0.1"}}) {
      int own = ::socket(c.family, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_storage ss{};
      socklen_t len;
      if (c.family == AF_INET) {
        auto* a = reinterpret_cast<sockaddr_in*>(&ss);
        a->sin_family = AF_INET;
        ::inet_pton(AF_INET, c.address, &a->sin_addr);
        a->sin_port = htons(port);
        len = sizeof *a;
      } else {
        int zero = 0;
        ::setsockopt(own, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
        auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
        a->sin6_family = AF_INET6;
        ::inet_pton(AF_INET6, c.address, &a->sin6_addr);
        a->sin6_port = htons(port);
        len = sizeof *a;
      }
      if (::connect(own, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::send(own, "mine", 4, MSG_NOSIGNAL) != 4) {
        failures += std::string("cannot connect from ") + c.address + "; ";
        continue;
      }
      auto accepted = (*l)->accept();
      std::uint8_t buf[16];
      auto n = accepted ? (*accepted)->read(buf) : base::Result<std::size_t>(base::fail("not accepted"));
      if (!n || std::string(reinterpret_cast<char*>(buf), *n) != "mine") {
        failures += std::string("the connection from ") + c.address + " was not the one accepted; ";
      }
      ::close(own);
    }
    // The other user's connection, accepted before the user's own, was closed unread.
    char verdict = 0;
    if (::read(report[0], &verdict, 1) != 1 || verdict != 'c') failures += "another user's connection was not closed; ";
    ::close(report[0]);
    ::waitpid(child, nullptr, 0);
  });
  EXPECT_EQ(result, "");
}

}  // namespace
}  // namespace tunnels
