// The two streams frames travel on. The plain one makes its system calls on the calling thread
// with blocking sockets, as the cheapest way for a small message to go out and come in.
#include "net/ws/detail/byte_stream.h"

#include <fcntl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "base/socket.h"
#include "crypto/tls_stream.h"

namespace ws::detail {

namespace {

// Writes that make no progress for this long in all fail, and the connection ends. Progress is
// kStallProgress bytes acknowledged by the peer: bytes the local kernel still takes into its
// own buffers while the peer takes nothing are none.
constexpr auto kWriteStall = std::chrono::seconds(30);
constexpr std::size_t kStallProgress = std::size_t{64} << 10;

class PlainStream final : public ByteStream {
 public:
  explicit PlainStream(int fd) : fd_(fd) {
    // The door and the dial leave their sockets non-blocking; reads are blocking calls, and
    // writes wait for room in poll(), under the stall limit.
    if (const int flags = ::fcntl(fd_, F_GETFL); flags >= 0 && (flags & O_NONBLOCK) != 0) {
      ::fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK);
    }
  }
  ~PlainStream() override { ::close(fd_); }

  base::Result<std::size_t> read_some(std::uint8_t* dst, std::size_t n) override {
    while (true) {
      const ssize_t got = ::recv(fd_, dst, n, 0);
      if (got >= 0) return static_cast<std::size_t>(got);
      if (errno != EINTR) return base::fail(std::strerror(errno));
    }
  }

  bool wait_readable(std::chrono::milliseconds limit) override {
    pollfd p{fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(limit.count()));
    return ready != 0 && !(ready < 0 && errno == EINTR);
  }

  bool peer_gone() const override {
    pollfd p{fd_, POLLRDHUP, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
  }

  // The stall limit counts for all writes together until what they hand over has been taken: a
  // write that has to wait goes on from when the writes stopped making progress, not from its
  // own start, so a peer that takes nothing holds the connection's writes for kWriteStall in
  // all, whatever they are.
  base::Result<void> write(std::span<const std::string_view> parts, bool may_wait) override {
    iovec few[8];
    std::vector<iovec> many;
    iovec* iov = few;
    if (parts.size() > std::size(few)) {
      many.resize(parts.size());
      iov = many.data();
    }
    std::size_t count = 0;
    std::size_t total = 0;
    for (std::string_view p : parts) {
      if (!p.empty()) iov[count++] = {const_cast<char*>(p.data()), p.size()};
      total += p.size();
    }
    const std::uint64_t before = written_;
    auto on_failure = [&](int err, std::size_t taken) -> base::Result<void> {
      written_ = before + taken;  // what wait_for_room() counts from
      if (err != EAGAIN && err != EWOULDBLOCK) return base::fail(std::strerror(err));
      if (!may_wait) return base::fail("the peer takes no more bytes");
      return wait_for_room();
    };
    if (auto sent = base::send_iov_all(fd_, std::span(iov, count), MSG_DONTWAIT, on_failure); !sent) return sent;
    written_ = before + total;
    stalled_ = false;  // all taken: a later write that waits starts the clock again
    return {};
  }

  void shut_down() override {
    if (!down_.exchange(true)) ::shutdown(fd_, SHUT_RDWR);
  }

 private:
  // Waits until the socket takes bytes again, or fails once kWriteStall has passed since the
  // writes stopped making progress.
  base::Result<void> wait_for_room() {
    const auto now = std::chrono::steady_clock::now();
    int queued = 0;  // written and not yet acknowledged
    if (::ioctl(fd_, SIOCOUTQ, &queued) != 0) queued = 0;
    const std::uint64_t acked = written_ - std::min<std::uint64_t>(written_, static_cast<std::uint64_t>(queued));
    if (!stalled_ || acked - stall_acked_ >= kStallProgress) {
      stalled_ = true;
      stalled_since_ = now;
      stall_acked_ = acked;
    }
    const auto left = stalled_since_ + kWriteStall - now;
    if (left <= std::chrono::steady_clock::duration::zero()) return base::fail("write stalled for 30 s");
    pollfd p{fd_, POLLOUT, 0};
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    if (::poll(&p, 1, static_cast<int>(ms)) < 0 && errno != EINTR) return base::fail(std::strerror(errno));
    return {};
  }

  const int fd_;
  std::atomic<bool> down_{false};
  // Since when the writes have waited without a byte taken; writes are serialised by their
  // caller, so only the writing thread touches these.
  bool stalled_ = false;
  std::chrono::steady_clock::time_point stalled_since_;
  std::uint64_t written_ = 0;  // bytes the kernel has taken, in all
  std::uint64_t stall_acked_ = 0;  // of them, acknowledged by the peer when the clock started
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
