/*
 * Starts a connect and, while it is in progress, polls the socket beside a wake descriptor, then
 * takes the outcome from SO_ERROR, since a failed connect also ends the poll.
 */
#include "base/socket.h"

#include <poll.h>

#include <algorithm>
#include <string>

#include "base/fs.h"

namespace base {

Result<void> connect_within(int fd, const sockaddr* addr, socklen_t len,
                            std::optional<std::chrono::steady_clock::time_point> deadline, int wake,
                            std::string_view what) {
  int rc;
  do {
    rc = ::connect(fd, addr, len);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return {};
  if (errno != EINPROGRESS) return fail(errno_error(what, errno));
  // A descriptor of -1 is passed over by poll.
  pollfd p[2] = {{fd, POLLOUT, 0}, {wake, POLLIN, 0}};
  for (;;) {
    int timeout_ms = -1;
    if (deadline) {
      // Rounded up: 0.3 ms left polls for 1 ms, where truncating to 0 would report the timeout
      // early.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return fail(std::string(what) + ": i/o timeout");
      // The cap keeps the cast within int; a poll that ends at it finds r == 0 and loops.
      timeout_ms = static_cast<int>(std::min<long long>(left.count(), 1 << 30));
    }
    const int r = ::poll(p, 2, timeout_ms);
    if (r < 0) {
      if (errno == EINTR) continue;
      return fail(errno_error("poll", errno));
    }
    // Tested before the socket, so a wake-up wins when both are ready.
    if (p[1].revents != 0) return fail_code(std::string(kErrInterrupted), std::string(what) + ": interrupted");
    if (r > 0) break;
  }
  int err = 0;
  socklen_t size = sizeof err;
  ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &size);
  if (err != 0) return fail(errno_error(what, err));
  return {};
}

}  // namespace base
