// The TCP door: HTTP/1.1 with keep-alive, one thread per connection, handlers called on the
// connection's thread.
//
// Reply writing follows the usual network rules: the first status wins, the header map is
// taken as it is when the status is written (later changes are not sent), a body written
// without a status answers 200, a missing Content-Type is judged from the first body bytes,
// and a short reply gets a Content-Length while a long or flushed one is sent chunked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "net/http/handler.h"

namespace http {

// Request bodies are read whole before the handler runs; application bundles of about 100 MB
// are uploaded through this door.
inline constexpr std::size_t kMaxBodyBytes = std::size_t{512} << 20;

// A listening TCP socket. Movable; copies are not allowed.
class Listener {
 public:
  // Listens on the numeric address (such as "127.0.0.1" or "::1") and port; port 0 takes a
  // free port. Fails when the port is taken.
  static base::Result<Listener> listen(std::string_view address, std::uint16_t port);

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
  std::shared_ptr<Impl> impl_;
};

class Server {
 public:
  // Serves the connections of `listener` with `handler` until the listener is closed. Then it
  // closes the connections that wait for a request, lets the requests under way finish (their
  // replies carry "Connection: close") and returns. Connections taken over as WebSockets
  // are no longer the server's and stay open.
  static base::Result<void> serve(Listener& listener, Handler handler);
};

}  // namespace http
