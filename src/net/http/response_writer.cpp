/*
 * Supplies the default WebSocket upgrade for writers that do not override it: an error, with
 * nothing written.
 */
#include "net/http/response_writer.h"

#include "net/ws/connection.h"

namespace http {

base::Result<std::unique_ptr<ws::Connection>> ResponseWriter::hijack_websocket(const Request&) {
  return base::fail_code(std::string(ws::kErrNotSupported),
                         "websocket: this connection cannot be upgraded");
}

}  // namespace http
