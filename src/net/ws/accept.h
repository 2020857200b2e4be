// The server end of a WebSocket: an HTTP door hands over a socket whose request asked for the
// upgrade. The door checks the request (method, tokens, version, origin); this answers it.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "net/ws/connection.h"

namespace ws {

struct UpgradeRequest {
  std::string target;
  Headers headers;  // as the client sent them, Host included
  // What the door read past the request's head (a first frame sent in the same write as the
  // request, say): the first bytes of the WebSocket's stream.
  std::string read_ahead;
};

// Takes ownership of the connected socket `fd` (on success and on failure), answers the
// upgrade with 101 and returns the server end. `on_end` runs once the socket is closed: when
// the upgrade fails, or when the returned connection is destroyed.
base::Result<std::unique_ptr<Connection>> accept(int fd, const UpgradeRequest& request,
                                                 std::function<void()> on_end = {});

}  // namespace ws
