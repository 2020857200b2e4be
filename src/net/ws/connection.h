// One WebSocket connection, server end (from an HTTP door's upgrade) or client end (from dial).
//
// Thread safety: one thread may read while others send or close; sends from several threads
// are serialised. Only one read may be outstanding at a time. close_network() may be called
// from any thread at any time and makes a blocked read or send fail promptly.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace ws {

// Error codes carried by the errors of this library. A closed connection fails with
// base::kErrClosed, the code every transport gives.
inline constexpr std::string_view kErrNotSupported = "ws-not-supported";  // no upgrade on this door
inline constexpr std::string_view kErrBadHandshake = "ws-bad-handshake";  // upgrade refused
inline constexpr std::string_view kErrTooBig = "ws-too-big";  // a message over the read limit

// Close codes used by callers.
inline constexpr int kCloseNormal = 1000;
inline constexpr int kCloseGoingAway = 1001;

// How long a close waits for the peer's answer to its close message.
inline constexpr auto kCloseWait = std::chrono::seconds(5);

struct Message {
  enum class Kind { text, binary };
  Kind kind = Kind::text;
  std::string data;
};

class Connection {
 public:
  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  // Closing the network connection if it is still open.
  virtual ~Connection() = default;

  virtual base::Result<void> send_text(std::string_view data) = 0;
  virtual base::Result<void> send_binary(std::string_view data) = 0;
  // Binary messages in order, which the transport may put in as few packets as it can.
  virtual base::Result<void> send_binary_all(std::span<const std::string_view> messages) {
    for (auto m : messages) {
      if (auto sent = send_binary(m); !sent) return sent;
    }
    return {};
  }
  // True when a whole next message (one final data frame) has already arrived, so that a read
  // would give it without waiting; false when a read could wait (nothing, part of a frame or a
  // control frame comes first), and while another thread reads.
  virtual bool input_waiting() { return false; }
  // Waits up to `limit` for input: true once a read would find bytes (of any frame), the end of
  // the stream or a failure, false when the time passed without. A connection that cannot tell
  // answers true at once, which leaves the caller to read (and wait there).
  virtual bool wait_input(std::chrono::milliseconds limit) {
    (void)limit;
    return true;
  }
  // True once the peer has hung up or the connection has failed, even while unread input still
  // waits; never waits, and may be asked while another thread reads. A connection that cannot
  // tell answers false.
  virtual bool peer_gone() { return false; }

  // The next whole message. When the peer closes, fails with code base::kErrClosed and a text such
  // as "websocket: close 1000 (normal): bye"; close_code() then tells the peer's code.
  virtual base::Result<Message> read() = 0;
  // As read(), with the message's bytes in `out` (replacing what it held) instead of a copy.
  virtual base::Result<Message::Kind> read_into(std::vector<std::uint8_t>& out) = 0;

  // Largest message the next read() accepts; a larger one fails that read with code kErrTooBig
  // and the connection. Set it between reads, never while one is outstanding.
  virtual void set_read_limit(std::size_t bytes) = 0;
  // Called by the reading thread with what a data message's buffer takes each time before it
  // grows, so that the owner counts a message's bytes as they arrive; it may wait. False fails
  // the read, and the connection. Set it between reads.
  using Arrival = std::function<bool(std::size_t bytes)>;
  virtual void set_arrival(Arrival arrival) { (void)arrival; }
  // How long the bytes of a frame that has begun may stop coming before the read fails and
  // the connection ends with 1001 (zero, the default, for no limit); the wait for a frame's
  // first byte has none. Set it between reads.
  virtual void set_frame_deadline(std::chrono::milliseconds limit) { (void)limit; }

  // Sends a close message and waits up to kCloseWait for the peer's answer, then closes the
  // network connection: send_close(), then finish_close() with that deadline.
  virtual base::Result<void> close(int code, std::string_view reason) = 0;
  // The two halves of close(), for one who closes many connections at once: each is sent its
  // close message first, then one wait serves all their answers. send_close() sends the message
  // when the socket takes it without waiting, and otherwise shuts the connection down at once.
  // finish_close() waits until `deadline` at most for the peer's answer (reading and dropping
  // what comes before it, when no other thread reads), then closes the network connection.
  virtual base::Result<void> send_close(int code, std::string_view reason) = 0;
  virtual void finish_close(std::chrono::steady_clock::time_point deadline) = 0;

  // Closes the network connection at once, without a close message.
  virtual void close_network() = 0;

  // The close code the peer sent, or 0 when it sent none (yet).
  virtual int close_code() const = 0;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

struct DialOptions {
  // PEM text of the certificates trusted for wss://; empty means the system's trusted roots.
  std::string trusted_roots_pem;
  // Limit for the resolve, connect, TLS and upgrade steps together.
  std::chrono::milliseconds handshake_timeout{std::chrono::seconds(30)};
  // Largest message read() accepts; a larger one fails the read and the connection.
  std::size_t max_message_size = std::size_t{512} << 20;
};

// Opens a client connection to a "ws://" or "wss://" URL, sending `headers` with the upgrade
// request. An answer other than 101 fails with code kErrBadHandshake and the status in the text.
// `ctx` bounds the dial only: when it is done before the upgrade is through, the socket is
// closed at once and the dial fails with the context's error as cause (has_code "canceled" or
// "deadline-exceeded"); a connection once returned is no longer tied to it.
base::Result<std::unique_ptr<Connection>> dial(const base::Context& ctx, std::string_view url,
                                               const Headers& headers = {}, const DialOptions& options = {});

}  // namespace ws
