// The owner check every listener meant for the program's own user passes its connections
// through, before it reads a byte of them: the TCP door and the forwarded ports' listeners.
//
// A connection is the own user's when its peer is a live socket of the program's effective
// user (peer_user.h); anything else, and an owner that cannot be decided (a peer gone, an owner
// that may be an unmapped uid, a table that could not be read), is refused: closed unread.
//
// Socket diagnostics answer for one connection in one netlink exchange, on the accepting thread.
// Where they cannot be asked (no netlink socket in a sandbox, a kernel without them), the
// connection is deferred to one table reader for the whole process, which decides every
// connection that has waited since its last pass with one read of /proc/net/tcp (and tcp6): a
// flood of connections costs a pass per burst, not a pass each, and the accepting thread never
// waits for it. The decided connections come back through ready_fd() and take().
#pragma once

#include <cstddef>
#include <memory>
#include <optional>

namespace local {

namespace detail {
struct Inbox;
}

class OwnerCheck {
 public:
  enum class Verdict {
    own,       // the caller keeps the connection and serves it
    refused,   // closed here
    deferred,  // kept here until the table reader has decided it
  };

  // Connections one listener may have waiting for the table reader, decided or not; while
  // that many wait, full() holds and the listener accepts no more (they wait in its backlog).
  static constexpr std::size_t kMostWaiting = 256;

  OwnerCheck();
  // Closes the connections still waiting, now or once the table reader has decided them.
  ~OwnerCheck();
  OwnerCheck(const OwnerCheck&) = delete;
  OwnerCheck& operator=(const OwnerCheck&) = delete;

  // Decides the connection `fd`, just accepted; after refused or deferred the caller no longer
  // owns it.
  Verdict pass(int fd);

  // Readable while a deferred connection has been decided the own user's and waits in take(),
  // or after the reader refused one (full() may have changed); -1 if none could be made, in
  // which case nothing is ever deferred.
  int ready_fd() const;
  // The next deferred connection decided the own user's, now the caller's; nothing when none
  // waits (ready_fd() is then no longer readable).
  std::optional<int> take();
  // Whether kMostWaiting connections wait.
  bool full() const;

 private:
  std::shared_ptr<detail::Inbox> inbox_;
};

}  // namespace local
