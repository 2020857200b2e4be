// The WebSocket as the secure channel sees it: whole messages typed by their RFC 6455 opcode.
// A peer's close frame comes back from read_message() as a close error carrying the peer's
// code; a connection that ends without one is a close error with code 1006.
//
// One thread may read while others write or close; writes are serialised by the connection.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "base/bytes.h"
#include "base/error.h"

namespace ws {
class Connection;
}  // namespace ws

namespace vmcontrol {

inline constexpr int kTextMessage = 1;
inline constexpr int kBinaryMessage = 2;
inline constexpr int kCloseMessage = 8;

inline constexpr int kCloseNormalClosure = 1000;
inline constexpr int kCloseGoingAway = 1001;
inline constexpr int kCloseAbnormalClosure = 1006;

inline constexpr std::string_view kWebSocketCloseError = "websocket-close";

// "websocket: close CODE ...": code kWebSocketCloseError, the close code attached.
base::Error websocket_close_error(int code, std::string text);
// The close code when `err` is a close error, else nothing.
std::optional<int> close_error_code(const base::Error& err);

// The payload of a close message: the code in two big-endian bytes, then the text.
base::Bytes format_close_message(int code, std::string_view text);

struct WebSocketMessage {
  int type = kBinaryMessage;
  base::Bytes data;
};

class WebSocketConn {
 public:
  WebSocketConn() = default;
  WebSocketConn(const WebSocketConn&) = delete;
  WebSocketConn& operator=(const WebSocketConn&) = delete;
  virtual ~WebSocketConn() = default;

  // Closes the connection at once, without a close frame; a blocked read then fails.
  virtual void close() = 0;
  // A close with the peer's answer awaited, in two halves (see close_all): send_close() sends
  // the close message `code` without waiting for room, and finish_close() waits until
  // `deadline` at most for the answer, then closes. Sockets in memory send it and close at once.
  virtual base::Result<void> send_close(int code) {
    return write_message(kCloseMessage, format_close_message(code, ""));
  }
  virtual void finish_close(std::chrono::steady_clock::time_point deadline) {
    (void)deadline;
    close();
  }
  // Blocks until the next whole message.
  virtual base::Result<WebSocketMessage> read_message() = 0;
  // Sends one whole message; a close message's data is format_close_message().
  virtual base::Result<void> write_message(int type, std::span<const std::uint8_t> data) = 0;
  // Sends binary messages in order, in as few packets as the socket allows.
  virtual base::Result<void> write_binary_messages(std::span<const std::span<const std::uint8_t>> messages) {
    for (auto m : messages) {
      if (auto written = write_message(kBinaryMessage, m); !written) return written;
    }
    return {};
  }
  // True when a whole next message has already arrived, so that a read would give it without
  // waiting; false when a read could wait, and while another thread reads.
  virtual bool input_waiting() { return false; }
  // Waits up to `limit` for input (bytes of any message, the close or a failure); false when
  // the time passed without. One that cannot tell answers true at once.
  virtual bool wait_input(std::chrono::milliseconds limit) {
    (void)limit;
    return true;
  }
  // True once the peer has hung up or the connection has failed, even while unread input still
  // waits; never waits. One that cannot tell answers false.
  virtual bool peer_gone() { return false; }
  // Largest message the next read accepts; set between reads.
  virtual void set_read_limit(std::size_t bytes) = 0;
  // How long the bytes of a frame that has begun may stop coming before the read fails and
  // the connection ends (none by default); set between reads. Sockets in memory take whole
  // messages and have none.
  virtual void set_frame_deadline(std::chrono::milliseconds limit) { (void)limit; }
  // Called by the reading thread with each part of a message before it is taken in, so that
  // the owner counts a message's bytes as they arrive; it may wait, and false fails the read.
  // Set between reads; sockets in memory take whole messages and never call it.
  virtual void set_arrival(std::function<bool(std::size_t bytes)> arrival) { (void)arrival; }
};

// Closes every one of `conns` with the close message `code` on the calling thread: each is sent
// its message first, then one wait of the time a close gives its peer serves all their answers,
// so that closing many takes as long as closing one and starts no thread.
void close_all(std::span<const std::shared_ptr<WebSocketConn>> conns, int code);

// The secure channel's view of a WebSocket of net/ws.
std::shared_ptr<WebSocketConn> websocket_conn_over(std::unique_ptr<ws::Connection> conn);

// Two connected ends in memory. After close() on one end, its reads fail with 1006 at once and
// the other end reads what was already sent, then 1006;
// a close message makes the other end's reads fail with its code.
std::pair<std::shared_ptr<WebSocketConn>, std::shared_ptr<WebSocketConn>> memory_websocket_pair();

}  // namespace vmcontrol
