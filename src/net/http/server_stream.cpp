// The socket stream a request is read from: each read bounded by the header's deadline or by
// the body's limit per read.
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "net/http/detail/server_state.h"

namespace http::detail {

namespace asio = boost::asio;

std::size_t FdStream::read_into(asio::mutable_buffer target, error_code& ec) {
  while (true) {
    int timeout_ms = -1;
    if (deadline_) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - Clock::now()).count();
      if (left <= 0) {
        ec = asio::error::timed_out;
        return 0;
      }
      timeout_ms = static_cast<int>(std::min<long long>(left, 1 << 30));
    } else if (per_read_) {
      timeout_ms = static_cast<int>(std::min<long long>(per_read_->count(), 1 << 30));
    }
    pollfd p{fd_, POLLIN, 0};
    int rc = ::poll(&p, 1, timeout_ms);
    if (rc < 0) {
      if (errno == EINTR) continue;
      ec = error_code(errno, boost::system::system_category());
      return 0;
    }
    if (rc == 0) {
      if (deadline_) continue;  // checked against the clock above
      ec = asio::error::timed_out;
      return 0;
    }
    ssize_t n = ::recv(fd_, target.data(), target.size(), 0);
    if (n > 0) return static_cast<std::size_t>(n);
    if (n == 0) {
      ec = asio::error::eof;
      return 0;
    }
    if (errno == EINTR || errno == EAGAIN) continue;
    ec = error_code(errno, boost::system::system_category());
    return 0;
  }
}

// Tries the socket before waiting: a body under way usually has bytes queued, and the wait
// would be one more system call per read.
std::size_t FdStream::recv_some(char* out, std::size_t size, error_code& ec) {
  ec = {};
  while (true) {
    ssize_t n = ::recv(fd_, out, size, MSG_DONTWAIT);
    if (n > 0) return static_cast<std::size_t>(n);
    if (n == 0) {
      ec = asio::error::eof;
      return 0;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      ec = error_code(errno, boost::system::system_category());
      return 0;
    }
    int timeout_ms = per_read_ ? static_cast<int>(std::min<long long>(per_read_->count(), 1 << 30)) : -1;
    pollfd p{fd_, POLLIN, 0};
    int rc = ::poll(&p, 1, timeout_ms);
    if (rc < 0 && errno != EINTR) {
      ec = error_code(errno, boost::system::system_category());
      return 0;
    }
    if (rc == 0) {
      ec = asio::error::timed_out;
      return 0;
    }
  }
}

}  // namespace http::detail
