// The server end: an HTTP door's upgraded connection, always over plain TCP.
#include <string>
#include <string_view>
#include <utility>

#include "base/strings.h"
#include "net/ws/accept.h"
#include "net/ws/detail/byte_stream.h"
#include "net/ws/detail/frame_connection.h"

namespace ws {

// Answers a WebSocket upgrade request on fd and turns the socket into a frame connection. The
// accept value derived from the client's key goes out in a 101 reply; once that is written, the
// stream, the bytes read ahead and on_end pass to the connection.
base::Result<std::unique_ptr<Connection>> accept(int fd, const UpgradeRequest& request,
                                                 std::function<void()> on_end) {
  struct EndGuard {
    std::function<void()>& fn;
    ~EndGuard() {
      if (fn) fn();
    }
  } guard{on_end};
  // Made first, so that the socket is closed (before on_end runs) whatever fails below.
  auto stream = detail::plain_stream(fd);
  std::string_view key;
  // Header names match in any letter case, and the last value of a repeated header wins.
  for (const auto& [name, value] : request.headers) {
    if (base::iequals(name, "Sec-WebSocket-Key")) key = value;
  }
  key = base::trim(key, " \t");
  if (key.empty()) {
    return base::fail("websocket: upgrade: not a websocket handshake: 'Sec-WebSocket-Key' header is missing or blank");
  }
  const std::string answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                             "Sec-WebSocket-Accept: " + detail::accept_value(key) + "\r\n\r\n";
  const std::string_view parts[] = {answer};
  if (auto sent = stream->write(parts, true); !sent) return base::fail("websocket: upgrade: " + sent.error().text());
  // Emptying on_end disarms the guard, which refers to this same variable; otherwise it would fire
  // as soon as accept returns.
  return std::make_unique<detail::FrameConnection>(std::move(stream), false, DialOptions{}.max_message_size,
                                                   request.read_ahead, std::exchange(on_end, nullptr));
}

}  // namespace ws
