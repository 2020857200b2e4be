// The reply side of a request. The header map can be used before and after the status is
// written; what a door does with headers changed after write_header() is the door's own rule
// (the TCP server sends them with the status line; the in-memory writer keeps every change).
#pragma once

#include <memory>
#include <string_view>

#include "base/error.h"
#include "net/http/header.h"
#include "net/ws/connection.h"

namespace http {

struct Request;

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;

  virtual Header& header() = 0;
  // Sets the status. On a network door the first call wins and later ones are ignored.
  virtual void write_header(int status) = 0;
  // Appends body bytes; writes status 200 first when no status was written.
  virtual base::Result<void> write(std::string_view data) = 0;
  virtual void flush() {}
  // Gives up on a reply whose status may already be on its way (a relayed body that broke off
  // or grew too long): the door ends the exchange so that the client sees a broken transfer,
  // never a short body that looks complete. Later writes fail.
  virtual void abort() {}
  // Whether write_header() or write() has been called.
  virtual bool wrote_header() const = 0;
  // Whether the client has closed its end, so that no reply can reach it: a handler that waits
  // long for something may end its wait. A door that cannot tell answers false.
  virtual bool client_gone() const { return false; }

  // Hands the reply over to be written later, from any thread, after the handler has
  // returned: meanwhile no worker of the door waits for it and the connection holds no place
  // among those served at once. The returned writer sends the reply when it is released, and
  // the connection then ends. Null from a door that cannot (the handler then answers on its
  // own thread). After success this writer must not be used.
  virtual std::unique_ptr<ResponseWriter> reply_later() { return nullptr; }

  // Takes over the connection as a WebSocket server end (RFC 6455 upgrade of `req`).
  // Only the TCP door can do this; the others answer an error with code
  // ws::kErrNotSupported. A request that is no valid upgrade, or whose Origin names another
  // host than its Host, fails too. On failure nothing has been written: the caller answers.
  // After success the writer must not be used.
  virtual base::Result<std::unique_ptr<ws::Connection>> hijack_websocket(const Request& req);
};

}  // namespace http
