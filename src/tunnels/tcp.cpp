#include "tunnels/tcp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include "base/fs.h"
#include "base/log.h"
#include "base/socket.h"
#include "net/local/loopback.h"

namespace tunnels {

namespace {

base::Error closed_accept_error(std::uint16_t port) {
  return base::Error::coded(std::string(base::kErrClosed),
                            "accept tcp 127.0.0.1:" + std::to_string(port) + ": " + base::kClosedConnectionText);
}

// How often a writer waiting for the peer looks whether the connection was ended meanwhile.
constexpr int kWakeCheckMs = 200;

void set_no_delay(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// One connection attempt with a deadline; the socket is blocking again on success.
base::Result<int> connect_one(const addrinfo* ai, std::optional<std::chrono::steady_clock::time_point> deadline) {
  int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
  if (fd < 0) return base::fail(base::errno_error("socket", errno));
  if (auto connected = base::connect_within(fd, ai->ai_addr, ai->ai_addrlen, deadline); !connected) {
    ::close(fd);
    return std::unexpected(connected.error());
  }
  int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  set_no_delay(fd);
  return fd;
}

}  // namespace

TcpConn::~TcpConn() {
  int fd = fd_.load();
  if (fd >= 0) ::close(fd);
}

base::Result<std::size_t> TcpConn::read(std::span<std::uint8_t> destination) {
  for (;;) {
    if (closed_) return base::fail(base::closed_error());
    ssize_t n = ::recv(fd_, destination.data(), destination.size(), 0);
    if (n >= 0) {
      // A shut-down socket reads as the end; after close() that is an error.
      if (n == 0 && closed_) return base::fail(base::closed_error());
      return static_cast<std::size_t>(n);
    }
    if (errno != EINTR) return base::fail(base::errno_error("read", errno));
  }
}

base::Result<void> TcpConn::write_all(std::span<const std::uint8_t> data) {
  const std::span<const std::uint8_t> one[] = {data};
  return write_all(one);
}

base::Result<void> TcpConn::write_all(std::span<const std::span<const std::uint8_t>> parts) {
  constexpr std::size_t kMaxIov = 64;
  iovec iov[kMaxIov];
  // A writer waiting for room looks at closed_ around each wait.
  auto on_failure = [this](int err, std::size_t) -> base::Result<void> {
    if (err != EAGAIN && err != EWOULDBLOCK) return base::fail(base::errno_error("write", closed_ ? EPIPE : err));
    if (closed_) return base::fail(base::closed_error());
    pollfd p{fd_, POLLOUT, 0};
    if (::poll(&p, 1, kWakeCheckMs) < 0 && errno != EINTR) return base::fail(base::errno_error("poll", errno));
    if (closed_) return base::fail(base::closed_error());
    return {};
  };
  std::size_t next = 0;  // the first part not yet sent nor in iov
  for (;;) {
    std::size_t count = 0;
    while (next < parts.size() && count < kMaxIov) {
      if (!parts[next].empty()) iov[count++] = {const_cast<std::uint8_t*>(parts[next].data()), parts[next].size()};
      ++next;
    }
    if (count == 0) return {};
    if (closed_) return base::fail(base::closed_error());
    // Never blocked inside send(): reset() cannot wake that without sending an end of stream.
    auto sent = base::send_iov_all(fd_, std::span(iov, count), MSG_DONTWAIT, on_failure);
    if (!sent) return sent;
  }
}

base::Result<std::size_t> TcpConn::read_scattered(std::span<const std::span<std::uint8_t>> destinations) {
  constexpr std::size_t kMaxIov = 64;
  iovec iov[kMaxIov];
  std::size_t count = 0;
  for (const auto& d : destinations) {
    if (count == kMaxIov) break;
    if (!d.empty()) iov[count++] = {d.data(), d.size()};
  }
  if (count == 0) return 0;
  for (;;) {
    if (closed_) return base::fail(base::closed_error());
    ssize_t n = ::readv(fd_, iov, static_cast<int>(count));
    if (n >= 0) {
      if (n == 0 && closed_) return base::fail(base::closed_error());
      return static_cast<std::size_t>(n);
    }
    if (errno != EINTR) return base::fail(base::errno_error("read", errno));
  }
}

base::Result<void> TcpConn::wait_readable() {
  for (;;) {
    if (closed_) return base::fail(base::closed_error());
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, -1);
    if (r > 0) return {};
    if (r < 0 && errno != EINTR) return base::fail(base::errno_error("poll", errno));
  }
}

base::Result<void> TcpConn::shutdown_read() {
  if (closed_) return base::fail(base::closed_error());
  if (::shutdown(fd_, SHUT_RD) != 0 && errno != ENOTCONN) return base::fail(base::errno_error("shutdown", errno));
  return {};
}

base::Result<void> TcpConn::shutdown_write() {
  std::lock_guard lock(ending_);
  if (closed_) return base::fail(base::closed_error());
  if (::shutdown(fd_, SHUT_WR) != 0 && errno != ENOTCONN) return base::fail(base::errno_error("shutdown", errno));
  return {};
}

base::Result<void> TcpConn::close() {
  std::lock_guard lock(ending_);
  if (closed_.exchange(true)) return base::fail(base::closed_error());
  ::shutdown(fd_, SHUT_RDWR);
  return {};
}

base::Result<void> TcpConn::reset() {
  std::lock_guard lock(ending_);
  if (closed_.exchange(true)) return base::fail(base::closed_error());
  // Closing the descriptor with a zero linger time sends the reset. Until then nothing may
  // send an end of stream: a reader is woken by shutting down only the reading side, a writer
  // by its next look at closed_.
  linger l{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::shutdown(fd_, SHUT_RD);
  return {};
}

bool TcpConn::reset_by_peer() const {
  tcp_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(fd_, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return false;
  // An end of data leaves the connection waiting for this side's own end (CLOSE_WAIT).
  return info.tcpi_state == TCP_CLOSE;
}

int TcpConn::release() { return fd_.exchange(-1); }

namespace {

// Makes the listening `fd` not blocking: accept() waits in poll.
int not_blocking(int fd) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  return fd;
}

}  // namespace

base::Result<std::unique_ptr<TcpListener>> TcpListener::listen(const TcpAddr& addr) {
  if (addr.ip == "127.0.0.1") {
    auto held = local::listen_loopback(addr.port);
    if (!held) return std::unexpected(held.error());
    const int fd4 = not_blocking(held->fds[0].release());
    const int fd6 = held->fds.size() > 1 ? not_blocking(held->fds[1].release()) : -1;
    return std::unique_ptr<TcpListener>(new TcpListener(fd4, fd6, held->port));
  }
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(addr.port);
  if (::inet_pton(AF_INET, addr.ip.c_str(), &sa.sin_addr) != 1) {
    return base::fail("listen tcp " + addr.to_string() + ": invalid address");
  }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return base::fail(base::errno_error("listen tcp " + addr.to_string(), errno));
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    int e = errno;
    ::close(fd);
    return base::fail(base::errno_error("listen tcp " + addr.to_string(), e));
  }
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  return std::unique_ptr<TcpListener>(new TcpListener(fd, -1, ntohs(sa.sin_port)));
}

TcpListener::~TcpListener() {
  for (int fd : fds_) {
    if (fd >= 0) ::close(fd);
  }
}

base::Result<std::unique_ptr<TcpConn>> TcpListener::accept() {
  const std::string what = "accept tcp 127.0.0.1:" + std::to_string(port_);
  for (;;) {
    if (closed_) return base::fail(closed_accept_error(port_));
    // A connection the owner check decided after it was accepted comes first.
    if (auto fd = owner_check_.take()) {
      set_no_delay(*fd);
      return std::make_unique<TcpConn>(*fd);
    }
    // While the owner check holds as many as it may, further clients wait in the backlog. A
    // descriptor of -1 is passed over by poll.
    const bool accepting = !owner_check_.full();
    pollfd p[3] = {{accepting ? fds_[0] : -1, POLLIN, 0},
                   {accepting ? fds_[1] : -1, POLLIN, 0},
                   {owner_check_.ready_fd(), POLLIN, 0}};
    if (::poll(p, 3, -1) < 0) {
      if (errno == EINTR) continue;
      return base::fail(base::errno_error(what, errno));
    }
    if (closed_) return base::fail(closed_accept_error(port_));
    for (int i = 0; i < 2; ++i) {
      if (p[i].revents == 0) continue;
      int fd = ::accept4(fds_[i], nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (closed_) return base::fail(closed_accept_error(port_));
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED) continue;
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          // A limit of the process or the system: an error of this one connection, which
          // stays in the backlog until descriptors come back, never the end of the port.
          if (!starved_) {
            base::logf("%s: %s; the port waits for descriptors to come back", what.c_str(), std::strerror(errno));
          }
          starved_ = true;
          ::poll(nullptr, 0, 100);
          continue;
        }
        return base::fail(base::errno_error(what, errno));
      }
      if (starved_) base::logf("%s: descriptors are back", what.c_str());
      starved_ = false;
      if (owner_check_.pass(fd) != local::OwnerCheck::Verdict::own) continue;
      set_no_delay(fd);
      return std::make_unique<TcpConn>(fd);
    }
  }
}

base::Result<void> TcpListener::close() {
  if (closed_.exchange(true)) return base::fail(base::closed_error());
  // Shutting a listening socket down stops it listening and wakes a blocked accept().
  for (int fd : fds_) {
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  }
  return {};
}

base::Result<std::unique_ptr<TcpConn>> dial_tcp(std::string_view host, std::uint16_t port,
                                                std::chrono::nanoseconds timeout) {
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (timeout.count() > 0) deadline = std::chrono::steady_clock::now() + timeout;
  std::string what = "dial tcp " + std::string(host) + ":" + std::to_string(port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  std::string host_text(host);
  std::string port_text = std::to_string(port);
  int rc = ::getaddrinfo(host_text.c_str(), port_text.c_str(), &hints, &list);
  if (rc != 0) return base::fail(what + ": " + ::gai_strerror(rc));
  base::Error last("no address");
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    auto fd = connect_one(ai, deadline);
    if (fd) {
      ::freeaddrinfo(list);
      return std::make_unique<TcpConn>(*fd);
    }
    last = fd.error();
  }
  ::freeaddrinfo(list);
  return base::fail(base::Error::wrap(last, what));
}

}  // namespace tunnels
