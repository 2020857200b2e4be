// The two streams frames travel on. The plain one makes its system calls on the calling thread
// with blocking sockets, as the cheapest way for a small message to go out and come in.
#include "net/ws/detail/byte_stream.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "crypto/tls_stream.h"

namespace ws::detail {

namespace {

// A send that makes no progress for this long fails and ends the connection.
constexpr auto kWriteStall = std::chrono::seconds(30);

class PlainStream final : public ByteStream {
 public:
  explicit PlainStream(int fd) : fd_(fd) {
    // The door and the dial leave their sockets non-blocking; frames go with blocking calls.
    if (const int flags = ::fcntl(fd_, F_GETFL); flags >= 0 && (flags & O_NONBLOCK) != 0) {
      ::fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK);
    }
    // A blocking send returns what it managed once the stall limit passes without progress, and
    // fails when it managed nothing: a peer that stops reading cannot hold a writer for ever.
    const timeval stall{std::chrono::duration_cast<std::chrono::seconds>(kWriteStall).count(), 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &stall, sizeof stall);
  }
  ~PlainStream() override { ::close(fd_); }

  base::Result<std::size_t> read_some(std::uint8_t* dst, std::size_t n) override {
    while (true) {
      const ssize_t got = ::recv(fd_, dst, n, 0);
      if (got >= 0) return static_cast<std::size_t>(got);
      if (errno != EINTR) return base::fail(std::strerror(errno));
    }
  }

  base::Result<void> write(std::span<const std::string_view> parts, bool may_wait) override {
    iovec few[8];
    std::vector<iovec> many;
    iovec* iov = few;
    if (parts.size() > std::size(few)) {
      many.resize(parts.size());
      iov = many.data();
    }
    std::size_t count = 0;
    for (std::string_view p : parts) {
      if (!p.empty()) iov[count++] = {const_cast<char*>(p.data()), p.size()};
    }
    iovec* next = iov;
    const int flags = MSG_NOSIGNAL | (may_wait ? 0 : MSG_DONTWAIT);
    while (count > 0) {
      msghdr msg{};
      msg.msg_iov = next;
      msg.msg_iovlen = std::min<std::size_t>(count, IOV_MAX);
      const ssize_t sent = ::sendmsg(fd_, &msg, flags);
      if (sent < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          return base::fail(may_wait ? "write stalled for 30 s" : "the peer takes no more bytes");
        }
        return base::fail(std::strerror(errno));
      }
      auto left = static_cast<std::size_t>(sent);
      while (count > 0 && left >= next->iov_len) {
        left -= next->iov_len;
        ++next;
        --count;
      }
      if (count > 0) {
        next->iov_base = static_cast<char*>(next->iov_base) + left;
        next->iov_len -= left;
      }
    }
    return {};
  }

  void shut_down() override {
    if (!down_.exchange(true)) ::shutdown(fd_, SHUT_RDWR);
  }

 private:
  const int fd_;
  std::atomic<bool> down_{false};
};

class TlsByteStream final : public ByteStream {
 public:
  explicit TlsByteStream(std::unique_ptr<crypto::TlsStream> tls) : tls_(std::move(tls)) {}

  base::Result<std::size_t> read_some(std::uint8_t* dst, std::size_t n) override {
    return tls_->read(std::span<std::uint8_t>(dst, n));
  }

  base::Result<void> write(std::span<const std::string_view> parts, bool may_wait) override {
    // A client's frame comes as one part; more are joined so that they go out as one record.
    std::string_view whole = parts.size() == 1 ? parts[0] : std::string_view();
    std::string joined;
    if (parts.size() > 1) {
      for (std::string_view p : parts) joined.append(p);
      whole = joined;
    }
    const crypto::ByteView bytes(reinterpret_cast<const std::uint8_t*>(whole.data()), whole.size());
    // A deadline already passed sends what the socket takes at once and ends the connection
    // rather than wait; the stream's own stall limit bounds every other write.
    return may_wait ? tls_->write(bytes) : tls_->write(bytes, std::chrono::steady_clock::now());
  }

  void shut_down() override {
    if (!down_.exchange(true)) (void)tls_->close();
  }

 private:
  std::unique_ptr<crypto::TlsStream> tls_;
  std::atomic<bool> down_{false};
};

}  // namespace

std::unique_ptr<ByteStream> plain_stream(int fd) { return std::make_unique<PlainStream>(fd); }

std::unique_ptr<ByteStream> tls_stream(std::unique_ptr<crypto::TlsStream> tls) {
  return std::make_unique<TlsByteStream>(std::move(tls));
}

}  // namespace ws::detail
