// The owner check as a listener uses it: decided at once by socket diagnostics, and, where those
// are refused (a filter makes every netlink socket fail, as a sandbox may), decided by the table
// reader off the caller's thread.
#include "net/local/owner_check.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/unique_fd.h"
#include "net/local/peer_user.h"
#include "net/local/without_socket_diagnostics.h"

namespace local {
namespace {

constexpr uid_t kOtherUser = 65534;

struct Listening {
  base::UniqueFd fd{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  std::uint16_t port = 0;
  Listening() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd.get(), 512) != 0) return;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  int accept() const { return ::accept4(fd.get(), nullptr, nullptr, SOCK_CLOEXEC); }
};

// A client connected to 127.0.0.1:`port`, from an IPv6 socket by the v4-mapped address when
// `v6` is set.
base::UniqueFd dial(std::uint16_t port, bool v6 = false) {
  base::UniqueFd s(::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int rc;
  if (v6) {
    int zero = 0;
    ::setsockopt(s.get(), IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    ::inet_pton(AF_INET6, "::ffff:127.0.0.1", &a.sin6_addr);
    a.sin6_port = htons(port);
    rc = ::connect(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    rc = ::connect(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  return rc == 0 ? std::move(s) : base::UniqueFd();
}

// A client that connects as `uid` and holds its connection until killed; -1 when this process
// cannot act as another user.
pid_t dial_as(uid_t uid, std::uint16_t port) {
  int ready[2];
  if (::pipe(ready) != 0) return -1;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ready[0]);
    if (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) ::_exit(3);
    base::UniqueFd s = dial(port);
    if (!s) ::_exit(4);
    (void)!::write(ready[1], "c", 1);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char c;
  const bool connected = ::read(ready[0], &c, 1) == 1;
  ::close(ready[0]);
  if (!connected) {
    ::waitpid(pid, nullptr, 0);
    return -1;
  }
  return pid;
}

// The connection numbers of the connections the check gives back, waiting for `count` of them.
std::set<int> take_decided(OwnerCheck& check, std::size_t count, std::string& failures) {
  std::set<int> got;
  while (got.size() < count) {
    if (auto fd = check.take()) {
      got.insert(*fd);
      continue;
    }
    pollfd p{check.ready_fd(), POLLIN, 0};
    if (::poll(&p, 1, 60'000) != 1) {
      failures += "no decision came within a minute; ";
      break;
    }
  }
  return got;
}

TEST(OwnerCheck, SocketDiagnosticsDecideAtOnce) {
  Listening listener;
  ASSERT_NE(listener.port, 0);
  OwnerCheck check;
  for (bool v6 : {false, true}) {
    base::UniqueFd client = dial(listener.port, v6);
    ASSERT_TRUE(client);
    int fd = listener.accept();
    ASSERT_GE(fd, 0);
    EXPECT_EQ(check.pass(fd), OwnerCheck::Verdict::own) << (v6 ? "v4-mapped" : "IPv4");
    ::close(fd);
  }
  // Gone before the check: refused.
  {
    base::UniqueFd client = dial(listener.port);
    int fd = listener.accept();
    linger off{1, 0};
    ::setsockopt(client.get(), SOL_SOCKET, SO_LINGER, &off, sizeof off);
    client.reset();
    EXPECT_EQ(check.pass(fd), OwnerCheck::Verdict::refused);
  }
  pid_t other = dial_as(kOtherUser, listener.port);
  if (other < 0) GTEST_SKIP() << "needs root to connect as another user";
  int fd = listener.accept();
  EXPECT_EQ(check.pass(fd), OwnerCheck::Verdict::refused);
  ::kill(other, SIGKILL);
  ::waitpid(other, nullptr, 0);
}

// Without socket diagnostics every connection is deferred and comes back decided by the table
// reader: the user's own (by either family) all, in one burst, another user's never.
TEST(OwnerCheck, WithoutSocketDiagnosticsTheTableReaderDecidesOffTheCallersThread) {
  const std::string result = local::test::without_socket_diagnostics([](std::string& failures) {
    Listening listener;
    OwnerCheck check;
    auto fail = [&](const std::string& what) { failures += what + "; "; };
    pid_t other = dial_as(kOtherUser, listener.port);
    if (other > 0) {
      int fd = listener.accept();
      if (check.pass(fd) != OwnerCheck::Verdict::deferred) fail("another user's connection was not deferred");
    }
    std::vector<base::UniqueFd> clients;
    std::set<int> own;
    for (int i = 0; i < 200 && !check.full(); ++i) {
      clients.push_back(dial(listener.port, i % 2 == 1));
      int fd = listener.accept();
      if (!clients.back() || fd < 0) {
        fail("connect " + std::to_string(i));
        break;
      }
      const OwnerCheck::Verdict v = check.pass(fd);
      if (v != OwnerCheck::Verdict::deferred) fail("connection " + std::to_string(i) + " was not deferred");
      own.insert(fd);
    }
    std::set<int> got = take_decided(check, own.size(), failures);
    if (got != own) fail("the user's connections came back " + std::to_string(got.size()) + " of " + std::to_string(own.size()));
    // The other user's was passed first, so it was decided by now: it never comes back.
    if (auto extra = check.take()) fail("another connection came back: " + std::to_string(*extra));
    for (int fd : got) ::close(fd);
    if (other > 0) {
      ::kill(other, SIGKILL);
      ::waitpid(other, nullptr, 0);
    }
  });
  EXPECT_EQ(result, "");
}

// A listener that holds as many connections as it may wait for the reader is full, and a check
// that goes before its decisions come leaves nothing open.
TEST(OwnerCheck, AFullCheckHoldsNoMoreAndAGoneCheckClosesWhatWaited) {
  const std::string result = local::test::without_socket_diagnostics([](std::string& failures) {
    Listening listener;
    std::vector<base::UniqueFd> clients;
    {
      OwnerCheck check;
      for (std::size_t i = 0; i < OwnerCheck::kMostWaiting; ++i) {
        if (check.full()) failures += "full after " + std::to_string(i) + "; ";
        clients.push_back(dial(listener.port));
        if (check.pass(listener.accept()) != OwnerCheck::Verdict::deferred) failures += "not deferred; ";
      }
      // Nothing is taken: the decided ones wait with those still deciding.
      if (!check.full()) failures += "not full; ";
      // One more is refused rather than held.
      clients.push_back(dial(listener.port));
      if (check.pass(listener.accept()) != OwnerCheck::Verdict::refused) failures += "a full check took one more; ";
    }
    // Each client sees its connection end, whether the check had gone before or after its
    // decision.
    for (std::size_t i = 0; i < clients.size(); ++i) {
      pollfd p{clients[i].get(), POLLIN, 0};
      char byte;
      if (::poll(&p, 1, 60'000) != 1 || ::recv(clients[i].get(), &byte, 1, 0) > 0) {
        failures += "client " + std::to_string(i) + " was left open; ";
        break;
      }
    }
  });
  EXPECT_EQ(result, "");
}

// A peer of another user that resets its connection after the check took it leaves its
// addresses free, and a socket of the user's may take them before the tables are read: the
// tables then name the user, while the reset connection's bytes are still there to read. Only
// the connection's own state tells them apart, and the check asks it after the tables.
TEST(OwnerCheck, AConnectionResetBeforeTheTablesAreReadIsNeverTheUsers) {
  // One try; false when the freed port was taken meanwhile by another socket of the machine (a
  // test beside this one), so that the case cannot be made on it.
  auto one_try = [](std::string& failures) {
    Listening listener;
    OwnerCheck check;
    int to_child[2], from_child[2];
    if (::pipe(to_child) != 0 || ::pipe(from_child) != 0) {
      failures += "pipe; ";
      return true;
    }
    pid_t pid = ::fork();
    if (pid == 0) {
      if (::setresgid(kOtherUser, kOtherUser, kOtherUser) != 0 || ::setresuid(kOtherUser, kOtherUser, kOtherUser) != 0)
        ::_exit(3);
      base::UniqueFd s = dial(listener.port);
      if (!s) ::_exit(4);
      sockaddr_in a{};
      socklen_t len = sizeof a;
      ::getsockname(s.get(), reinterpret_cast<sockaddr*>(&a), &len);
      std::uint16_t port = ntohs(a.sin_port);
      (void)!::send(s.get(), "GET /forged", 11, MSG_NOSIGNAL);
      (void)!::write(from_child[1], &port, sizeof port);
      char go;
      (void)!::read(to_child[0], &go, 1);
      linger reset{1, 0};
      ::setsockopt(s.get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      ::_exit(0);  // the close resets the connection
    }
    std::uint16_t port = 0;
    if (::read(from_child[0], &port, sizeof port) != sizeof port) {
      ::waitpid(pid, nullptr, 0);
      failures += "needs root to connect as another user; ";
      return true;
    }
    int fd = listener.accept();
    auto ends = ends_of(fd);
    if (!ends) failures += "the accepted connection has no ends; ";
    (void)!::write(to_child[1], "r", 1);
    ::waitpid(pid, nullptr, 0);
    for (int i = 0; i < 600 && still_connected(fd); ++i) ::usleep(10'000);
    if (still_connected(fd)) failures += "the peer's reset never arrived; ";
    // The user's own socket on the very addresses the reset one had.
    base::UniqueFd mine(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int one = 1;
    ::setsockopt(mine.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (::bind(mine.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      const bool taken = errno == EADDRINUSE;
      for (int f : {to_child[0], to_child[1], from_child[0], from_child[1]}) ::close(f);
      if (taken) return false;
      failures += "bind the freed port; ";
      return true;
    }
    a.sin_port = htons(listener.port);
    if (::connect(mine.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) failures += "connect from it; ";
    if (ends) {
      auto owners = peer_users_from_tables({*ends}, kMostTableBytes);
      if (!owners.front() || *owners.front() != ::geteuid())
        failures += "the tables did not name the user's new socket; ";
    }
    if (still_connected(fd)) failures += "the reset connection looks connected; ";
    if (check.pass(fd) != OwnerCheck::Verdict::refused) failures += "the reset connection was not refused; ";
    for (int f : {to_child[0], to_child[1], from_child[0], from_child[1]}) ::close(f);
    return true;
  };
  const std::string result = local::test::without_socket_diagnostics([&](std::string& failures) {
    for (int i = 0; i < 20; ++i) {
      if (one_try(failures)) return;
    }
    failures += "the freed port was taken by another socket in 20 tries; ";
  });
  if (result.find("needs root") != std::string::npos) GTEST_SKIP() << "needs root to connect as another user";
  EXPECT_EQ(result, "");
}

}  // namespace
}  // namespace local
