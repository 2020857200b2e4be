// Socket helpers every transport shares, one copy each: a connect that waits for its answer only
// until a deadline or a wake-up, and sending all of an array of pieces with sendmsg, going on
// past partial sends. (Sending one whole buffer is base::send_all, in fs.h.)
#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

#include "base/error.h"

namespace base {

// The code of connect_within's error when its wake descriptor ended the wait: not the peer's
// answer, so a caller trying one address after another stops there.
inline constexpr std::string_view kErrInterrupted = "interrupted";

// Connects the socket `fd` to `addr`. A blocking socket waits inside connect() (a Unix one for as
// long as its listener's backlog is full), made again when a signal interrupts it; the deadline
// and `wake` bound only a non-blocking socket's wait for the answer, in poll(): until `deadline`
// (none: no limit) and until `wake` (-1: none) becomes readable. The socket is left blocking or
// not as it was. Errors:
//   "<what>: <strerror>"  the connection was refused or failed;
//   "<what>: i/o timeout" the deadline passed before an answer;
//   "<what>: interrupted" `wake` became readable first (code kErrInterrupted);
//   "poll: <strerror>"    the wait itself failed.
Result<void> connect_within(int fd, const sockaddr* addr, socklen_t len,
                            std::optional<std::chrono::steady_clock::time_point> deadline, int wake = -1,
                            std::string_view what = "connect");

// Passes `pending` over its first `sent` bytes: the pieces sent whole are dropped, the first one
// left starts after what was sent, and empty pieces at the front go too.
inline void advance_iov(std::span<iovec>& pending, std::size_t sent) {
  while (!pending.empty() && sent >= pending.front().iov_len) {
    sent -= pending.front().iov_len;
    pending = pending.subspan(1);
  }
  if (!pending.empty()) {
    pending.front().iov_base = static_cast<char*>(pending.front().iov_base) + sent;
    pending.front().iov_len -= sent;
  }
}

// Sends all of `pieces` (empty ones allowed) on the socket `fd`, in order, with one sendmsg after
// another (MSG_NOSIGNAL | `flags`: a peer that has gone is EPIPE, never a SIGPIPE), each going on
// where the one before stopped; the iovecs are changed on the way. EINTR sends again. Any other
// failure calls `on_failure(errno, sent)`, `sent` the bytes taken so far: its error ends the send
// with that error, and its success (after EAGAIN, once it has waited for room) sends on.
template <typename OnFailure>
Result<void> send_iov_all(int fd, std::span<iovec> pieces, int flags, OnFailure&& on_failure) {
  advance_iov(pieces, 0);
  std::size_t sent = 0;
  while (!pieces.empty()) {
    msghdr msg{};
    msg.msg_iov = pieces.data();
    msg.msg_iovlen = std::min(pieces.size(), static_cast<std::size_t>(IOV_MAX));
    const ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL | flags);
    if (n >= 0) {
      sent += static_cast<std::size_t>(n);
      advance_iov(pieces, static_cast<std::size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (Result<void> go_on = on_failure(errno, sent); !go_on) return go_on;
  }
  return {};
}

}  // namespace base
