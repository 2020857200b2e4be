// The TCP door: HTTP/1.1 with keep-alive. A connection holds no thread while it waits for its
// next request; a pool of workers (about one per core, more while handlers wait) takes each
// connection whose request has begun, reads it and calls the handler on the worker's thread,
// which stays with the request until its reply is done. A handler may block as long as it
// needs: other connections are served meanwhile.
//
// Reply writing follows the usual network rules: the first status wins, the header map is
// taken as it is when the status is written (later changes are not sent), a body written
// without a status answers 200, a missing Content-Type is judged from the first body bytes,
// and a short reply gets a Content-Length while a long or flushed one is sent chunked. A reply
// write that makes no progress for 30 seconds fails and ends its connection.
//
// Nothing a client sends ends the process: a request that cannot be parsed is answered 400
// (431 for a header too large, 413 for a body too large) and its connection ends.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/unique_fd.h"
#include "net/http/handler.h"

namespace http {

// Request bodies are read whole before the handler runs (unless streamed, see ServerOptions);
// application bundles of about 100 MB are uploaded through this door.
inline constexpr std::size_t kMaxBodyBytes = std::size_t{512} << 20;
// The largest body a request whose route takes none may announce (see ServerOptions::body_limit).
inline constexpr std::size_t kNoBodyBytes = 64 * 1024;

// Limits and hooks of one Server::serve call. The defaults suit the launcher's TCP door; tests
// shorten the limits. None of the limits applies while a handler runs (it may wait as long as it
// needs and read a streamed body at its own pace, each read bounded by body_stall), nor to a
// connection taken over as a WebSocket.
struct ServerOptions {
  // From a connection's start, or from the first byte of a later request, to the end of the
  // request's header. A connection that has not sent it by then is closed without a reply.
  std::chrono::milliseconds header_timeout{std::chrono::seconds(10)};
  // How long a kept-alive connection may wait for its next request.
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(60)};
  // A body that brings no new byte for this long ends its connection.
  std::chrono::milliseconds body_stall{std::chrono::seconds(30)};
  // Connections served at once; further clients wait in the listener's backlog until one ends
  // (a connection taken over as a WebSocket counts until its socket closes).
  std::size_t max_connections = 512;
  // Of those places, this many are never taken by connections taken over as WebSockets, so
  // that the door's own requests are served whatever the WebSockets hold: an upgrade beyond
  // max_connections - places_kept (at least one) is refused with 503 "door-full".
  std::size_t places_kept = 64;
  // A worker thread that has waited this long without a connection to serve ends, unless it is
  // the last of its poller while that has connections: the pool shrinks back after a burst.
  std::chrono::milliseconds worker_idle{std::chrono::seconds(10)};
  std::size_t max_body_bytes = kMaxBodyBytes;

  // When set, a request whose Host is not "127.0.0.1:PORT" or "localhost:PORT" (PORT being the
  // listener's port) is answered 403 before any hook or handler sees it.
  bool local_host_only = false;

  // When set, a connection whose peer is a socket of another OS user of this machine is
  // closed as soon as it is accepted, before any byte of it is read; so is one whose peer's
  // owner cannot be decided (local::OwnerCheck, net/local/owner_check.h). The user is the
  // program's effective one, so a door run by an ordinary user refuses root's callers too.
  bool own_user_only = false;

  // Called with the request once its header has arrived and before any body byte is read;
  // `head` is complete except that `body` is empty and `body_reader` unset. Returning false
  // refuses the request: the hook has written the refusal into `w` (a hook that returns false
  // without writing gets a plain 403). The body is never read and the connection is closed
  // after the refusal unless the request had no body. A hook that returns true must not write.
  // Called on the thread serving the request, from many threads at once.
  std::function<bool(const Request& head, ResponseWriter& w)> accept_head;

  // Called for each accepted request with a body, after accept_head and before the body is
  // read: the most bytes its route takes (never more than max_body_bytes). A declared length
  // above it is refused 413 at the header, and a chunked body that grows past it 413 then.
  // 0 is a route that takes no body: the body is never read, one declared above kNoBodyBytes
  // is refused 413 at the header, and the connection ends after the reply. Unset: every
  // request may bring max_body_bytes.
  std::function<std::size_t(const Request& head)> body_limit;

  // Called for each accepted request with a body, before the body is read: true hands the
  // body to the handler as `Request::body_reader` instead of reading it into `Request::body`.
  // A body the handler leaves unread is not drained: its connection is closed after the reply.
  std::function<bool(const Request& head)> stream_body;
};

// A listening TCP socket. Movable; copies are not allowed.
class Listener {
 public:
  // Listens on the numeric address (such as "127.0.0.1" or "::1") and port; port 0 takes a
  // free port. Fails when the port is taken.
  static base::Result<Listener> listen(std::string_view address, std::uint16_t port);
  // Listens on both loopback addresses, 127.0.0.1 and [::1], of one port (local::listen_loopback,
  // net/local/loopback.h); the server serves both alike.
  static base::Result<Listener> listen_loopback(std::uint16_t port);

  Listener(Listener&&) noexcept;
  Listener& operator=(Listener&&) noexcept;
  ~Listener();

  std::uint16_t port() const;

  // Stops accepting and releases the port; a Server serving this listener then winds down
  // and returns. Safe from any thread, a handler's included; later calls do nothing.
  base::Result<void> close();

 private:
  friend class Server;
  struct Impl;
  explicit Listener(std::shared_ptr<Impl> impl);
  static base::Result<Listener> from_sockets(std::vector<base::UniqueFd> fds, std::uint16_t port);
  std::shared_ptr<Impl> impl_;
};

class Server {
 public:
  // Serves the connections of `listener` with `handler` until the listener is closed. Then it
  // closes the connections that wait for a request, lets the requests under way finish (their
  // replies carry "Connection: close") and returns. Connections taken over as WebSockets
  // are no longer the server's and stay open.
  // Fails only when accepting fails for a reason other than a shortage of descriptors or
  // memory (those pause accepting briefly and it goes on).
  static base::Result<void> serve(Listener& listener, Handler handler, ServerOptions options = {});
};

}  // namespace http
