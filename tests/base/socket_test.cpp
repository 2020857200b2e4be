// Sending an array of pieces on a socket: partial sends go on where they stopped, empty pieces
// are passed over, a peer that has gone is EPIPE and never a signal, and the failure callback
// decides what a full socket does. A connect with a deadline on real sockets: a loopback
// listener, a port nobody listens on, a listener whose backlog is full (the one way to hold a
// connect unanswered on loopback: the kernel drops the SYN and only retries it a second later),
// a wake-up, and Unix socket paths.
#include "base/socket.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <initializer_list>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/unique_fd.h"
#include "support.h"

namespace {

using std::chrono::steady_clock;
using namespace std::chrono_literals;

iovec piece(const std::string& s) { return {const_cast<char*>(s.data()), s.size()}; }

std::string joined(const std::vector<std::string>& parts) {
  std::string all;
  for (const auto& p : parts) all += p;
  return all;
}

TEST(AdvanceIov, DropsWhatWasSentAndTheEmptyPiecesBeforeWhatIsLeft) {
  std::string a = "abc", empty, b = "defgh";
  iovec iov[] = {piece(empty), piece(a), piece(empty), piece(b), piece(empty)};
  std::span<iovec> pending(iov);

  base::advance_iov(pending, 0);
  ASSERT_EQ(pending.size(), 4u);
  EXPECT_EQ(pending.front().iov_base, a.data());

  base::advance_iov(pending, 4);  // all of "abc", the empty piece after it, and "d"
  ASSERT_EQ(pending.size(), 2u);
  EXPECT_EQ(pending.front().iov_base, b.data() + 1);
  EXPECT_EQ(pending.front().iov_len, 4u);

  base::advance_iov(pending, 4);  // the rest of "defgh" and the empty piece at the end
  EXPECT_TRUE(pending.empty());
}

// The pieces' sizes: empty ones among them, some far larger than the small send buffer.
std::vector<std::string> some_pieces() {
  std::vector<std::string> parts;
  unsigned seed = 0;
  for (std::size_t size : std::initializer_list<std::size_t>{0, 1, 100000, 0, 0, 7, 300000, 5, 0}) {
    parts.push_back(test_support::byte_pattern(size, seed++));
  }
  return parts;
}

// Sends some_pieces() on `writer` (with `flags`) while `reader` is drained slowly, and checks
// that every byte arrives in order. Returns how often the socket was full.
int send_through(int writer, int reader, int flags) {
  const int small = 4096;
  ::setsockopt(writer, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  auto parts = some_pieces();
  const std::string want = joined(parts);
  std::string got;
  std::thread drain([&] {
    std::this_thread::sleep_for(50ms);  // the first send fills the buffer before a byte is read
    char buf[4096];
    while (got.size() < want.size()) {
      const ssize_t n = ::recv(reader, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
      std::this_thread::sleep_for(1ms);
    }
  });
  std::vector<iovec> iov;
  for (const auto& p : parts) iov.push_back(piece(p));
  int full = 0;
  std::size_t last_taken = 0;
  auto sent = base::send_iov_all(writer, iov, flags, [&](int err, std::size_t taken) -> base::Result<void> {
    if (err != EAGAIN) return base::fail(std::string("send: ") + std::strerror(err));
    ++full;
    EXPECT_GE(taken, last_taken);
    EXPECT_LT(taken, want.size());
    last_taken = taken;
    pollfd p{writer, POLLOUT, 0};
    ::poll(&p, 1, 1000);
    return {};
  });
  drain.join();
  EXPECT_TRUE(sent) << sent.error().text();
  EXPECT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want);
  return full;
}

TEST(SendIovAll, NonBlockingSendsGoOnWherePartialOnesStoppedAndEveryByteArrives) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  base::UniqueFd a(fds[0]), b(fds[1]);
  EXPECT_GT(send_through(a.get(), b.get(), MSG_DONTWAIT), 0);
}

sockaddr_in loopback4(std::uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return sa;
}

// A TCP socket bound to 127.0.0.1 on a port the system picks, listening with `backlog` unless
// it is negative; `addr` gets its address.
base::UniqueFd bound_loopback(int backlog, sockaddr_in& addr) {
  base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  addr = loopback4(0);
  socklen_t len = sizeof addr;
  if (!fd.valid() || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      (backlog >= 0 && ::listen(fd.get(), backlog) != 0)) {
    ADD_FAILURE() << "loopback socket: " << std::strerror(errno);
    return {};
  }
  return fd;
}

TEST(SendIovAll, BlockingSendsWaitInsideTheSystemCallAndEveryByteArrives) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  base::UniqueFd a(fds[0]), b(fds[1]);
  // The callback is never asked: sendmsg itself waits for room.
  EXPECT_EQ(send_through(a.get(), b.get(), 0), 0);
}

TEST(SendIovAll, PartialSendsOnALoopbackConnectionGoOnAndEveryByteArrivesInOrder) {
  sockaddr_in addr{};
  base::UniqueFd listener = bound_loopback(4, addr);
  ASSERT_TRUE(listener.valid());
  const int small = 4096;  // the accepted end's window stays small
  ::setsockopt(listener.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  base::UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  auto connected = base::connect_within(client.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr, std::nullopt);
  ASSERT_TRUE(connected) << connected.error().text();
  base::UniqueFd server(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(server.valid());
  EXPECT_GT(send_through(client.get(), server.get(), MSG_DONTWAIT), 0);
}

TEST(SendIovAll, APeerThatHasGoneIsEpipeAndNoSignal) {
  // Were MSG_NOSIGNAL missing, the default action would end the test program here.
  auto* old = std::signal(SIGPIPE, SIG_DFL);
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  base::UniqueFd a(fds[0]);
  ::close(fds[1]);
  std::string one = "one", two = "two";
  iovec iov[] = {piece(one), piece(two)};
  int seen = 0;
  auto sent = base::send_iov_all(a.get(), iov, 0, [&](int err, std::size_t taken) -> base::Result<void> {
    seen = err;
    EXPECT_EQ(taken, 0u);
    return base::fail(std::strerror(err));
  });
  std::signal(SIGPIPE, old);
  ASSERT_FALSE(sent);
  EXPECT_EQ(seen, EPIPE);
  EXPECT_EQ(sent.error().text(), std::strerror(EPIPE));
}

TEST(SendIovAll, TheCallbacksErrorEndsTheSendWithWhatWasTakenSoFar) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  base::UniqueFd a(fds[0]), b(fds[1]);
  const int small = 4096;
  ::setsockopt(a.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  auto parts = some_pieces();
  std::vector<iovec> iov;
  for (const auto& p : parts) iov.push_back(piece(p));
  std::size_t taken_when_full = 0;
  auto sent = base::send_iov_all(a.get(), iov, MSG_DONTWAIT, [&](int err, std::size_t taken) -> base::Result<void> {
    EXPECT_EQ(err, EAGAIN);
    taken_when_full = taken;
    return base::fail("full");
  });
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().text(), "full");
  EXPECT_GT(taken_when_full, 0u);  // the empty socket took the first bytes before it was full
  EXPECT_LT(taken_when_full, joined(parts).size());
  // The reader finds exactly the bytes the send counted.
  std::string got;
  char buf[65536];
  ssize_t n;
  while ((n = ::recv(b.get(), buf, sizeof buf, MSG_DONTWAIT)) > 0) got.append(buf, static_cast<std::size_t>(n));
  EXPECT_EQ(got.size(), taken_when_full);
  EXPECT_TRUE(got == joined(parts).substr(0, taken_when_full));
}

TEST(SendIovAll, EmptyPiecesAloneMakeNoSystemCall) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  base::UniqueFd a(fds[0]);
  ::close(fds[1]);  // a send would fail with EPIPE
  std::string empty;
  iovec iov[] = {piece(empty), piece(empty)};
  bool asked = false;
  auto sent = base::send_iov_all(a.get(), iov, 0, [&](int, std::size_t) -> base::Result<void> {
    asked = true;
    return base::fail("sent");
  });
  EXPECT_TRUE(sent);
  EXPECT_FALSE(asked);
  EXPECT_TRUE(base::send_iov_all(a.get(), std::span<iovec>(), 0, [](int, std::size_t) { return base::fail("sent"); }));
}

base::Result<void> connect_to(int fd, const sockaddr_in& addr, std::optional<steady_clock::time_point> deadline,
                              int wake = -1) {
  return base::connect_within(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr, deadline, wake);
}

base::UniqueFd non_blocking_tcp(int family = AF_INET) {
  return base::UniqueFd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
}

TEST(ConnectWithin, ConnectsToALoopbackListenerAndLeavesTheSocketNonBlocking) {
  sockaddr_in addr{};
  base::UniqueFd listener = bound_loopback(4, addr);
  ASSERT_TRUE(listener.valid());
  base::UniqueFd fd = non_blocking_tcp();
  auto connected = connect_to(fd.get(), addr, steady_clock::now() + 10s);
  ASSERT_TRUE(connected) << connected.error().text();
  EXPECT_NE(::fcntl(fd.get(), F_GETFL) & O_NONBLOCK, 0);
  base::UniqueFd server(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(server.valid());
  ASSERT_EQ(::send(fd.get(), "x", 1, MSG_NOSIGNAL), 1);
  char c = 0;
  EXPECT_EQ(::recv(server.get(), &c, 1, 0), 1);
  EXPECT_EQ(c, 'x');
}

TEST(ConnectWithin, APortNobodyListensOnIsRefused) {
  // Bound and not listening: the port stays ours, and a connect to it is answered with a reset.
  sockaddr_in addr{};
  base::UniqueFd held = bound_loopback(-1, addr);
  ASSERT_TRUE(held.valid());
  base::UniqueFd nb = non_blocking_tcp();
  auto refused = connect_to(nb.get(), addr, steady_clock::now() + 10s);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "connect: Connection refused");
  EXPECT_EQ(refused.error().code(), "");

  base::UniqueFd blocking(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  refused = connect_to(blocking.get(), addr, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "connect: Connection refused");
}

TEST(ConnectWithin, AnIpv6PortNobodyListensOnIsRefused) {
  base::UniqueFd held(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_loopback;
  socklen_t len = sizeof addr;
  if (!held.valid() || ::bind(held.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    GTEST_SKIP() << "no IPv6 loopback here";
  }
  ASSERT_EQ(::getsockname(held.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
  base::UniqueFd fd = non_blocking_tcp(AF_INET6);
  auto refused = base::connect_within(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr, steady_clock::now() + 10s);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "connect: Connection refused");
}

// A loopback listener whose accept queue is full: the connections that fill it are held here,
// and nobody accepts them. The kernel drops every further SYN.
struct FullListener {
  sockaddr_in addr{};
  base::UniqueFd listener;
  std::vector<base::UniqueFd> queued;
};

// The connections waiting in the listener's accept queue, and the most it holds.
std::pair<unsigned, unsigned> accept_queue(int listener) {
  tcp_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(listener, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return {0, 0};
  return {info.tcpi_unacked, info.tcpi_sacked};
}

void fill(FullListener& full) {
  full.listener = bound_loopback(1, full.addr);
  ASSERT_TRUE(full.listener.valid());
  for (;;) {
    auto [queued, most] = accept_queue(full.listener.get());
    if (queued > most) return;
    ASSERT_LT(full.queued.size(), 8u) << "the accept queue does not fill";
    base::UniqueFd fd = non_blocking_tcp();
    auto connected = connect_to(fd.get(), full.addr, steady_clock::now() + 10s);
    ASSERT_TRUE(connected) << connected.error().text();
    full.queued.push_back(std::move(fd));
    // The client is connected once the SYN-ACK is in; wait until the listener has queued it.
    const auto until = steady_clock::now() + 10s;
    while (accept_queue(full.listener.get()).first < full.queued.size()) {
      ASSERT_LT(steady_clock::now(), until) << "the listener never queued a connection";
      std::this_thread::sleep_for(1ms);
    }
  }
}

TEST(ConnectWithin, AConnectNobodyAnswersEndsAtItsDeadline) {
  FullListener full;
  ASSERT_NO_FATAL_FAILURE(fill(full));
  base::UniqueFd fd = non_blocking_tcp();
  const auto start = steady_clock::now();
  auto late = connect_to(fd.get(), full.addr, start + 300ms);
  const auto took = steady_clock::now() - start;
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().text(), "connect: i/o timeout");
  EXPECT_EQ(late.error().code(), "");
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 10s);

  // A deadline already gone gives up without waiting.
  base::UniqueFd again = non_blocking_tcp();
  late = connect_to(again.get(), full.addr, steady_clock::now() - 1s);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().text(), "connect: i/o timeout");
}

TEST(ConnectWithin, TheWakeDescriptorEndsAWaitThatHasNoDeadline) {
  FullListener full;
  ASSERT_NO_FATAL_FAILURE(fill(full));
  base::UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  ASSERT_TRUE(wake.valid());
  std::thread waker([&] {
    std::this_thread::sleep_for(100ms);
    const std::uint64_t one = 1;
    (void)!::write(wake.get(), &one, sizeof one);
  });
  base::UniqueFd fd = non_blocking_tcp();
  auto woken = connect_to(fd.get(), full.addr, std::nullopt, wake.get());
  waker.join();
  ASSERT_FALSE(woken);
  EXPECT_EQ(woken.error().text(), "connect: interrupted");
  EXPECT_TRUE(base::has_code(woken.error(), base::kErrInterrupted));
}

base::Result<void> connect_path(int fd, const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return base::connect_within(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr, std::nullopt, -1,
                              "connect " + path);
}

TEST(ConnectWithin, UnixSocketPaths) {
  test_support::TempDir tmp("varnic-socket");
  const std::string path = tmp.file("s");
  base::UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener.get(), 0), 0);

  base::UniqueFd first(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  auto connected = connect_path(first.get(), path);
  ASSERT_TRUE(connected) << connected.error().text();

  // The backlog of 0 holds one connection: a non-blocking socket is turned away at once.
  base::UniqueFd second(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  auto turned_away = connect_path(second.get(), path);
  ASSERT_FALSE(turned_away);
  EXPECT_EQ(turned_away.error().text(), "connect " + path + ": " + std::strerror(EAGAIN));

  base::UniqueFd none(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const std::string missing = tmp.file("missing");
  auto absent = connect_path(none.get(), missing);
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().text(), "connect " + missing + ": No such file or directory");
}

}  // namespace
