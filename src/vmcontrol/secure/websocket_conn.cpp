/*
 * Gives the secure channel one message interface over two transports: a WebSocket of net/ws, and a
 * pair of ends in memory that share a Pipe. The network class forwards to its connection and turns
 * a closed-connection failure into a close error that carries a code. The memory class moves
 * messages through the two inboxes of the Pipe under one mutex, with a condition variable to wake
 * waiting readers. Close errors from both are built by websocket_close_error() and read back by
 * close_error_code(), so callers need not know which transport they hold.
 */
#include "vmcontrol/secure/websocket_conn.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "net/ws/connection.h"

namespace vmcontrol {

namespace {

// Travels as the attachment of a close error; close_error_code() looks it up by this type, so the
// error's text is never parsed.
struct CloseCode {
  int code = 0;
};

class NetWebSocketConn final : public WebSocketConn {
 public:
  explicit NetWebSocketConn(std::unique_ptr<ws::Connection> conn) : conn_(std::move(conn)) {}

  void close() override { conn_->close_network(); }
  base::Result<void> send_close(int code) override { return conn_->send_close(code, ""); }
  void finish_close(std::chrono::steady_clock::time_point deadline) override { conn_->finish_close(deadline); }

  base::Result<WebSocketMessage> read_message() override {
    WebSocketMessage m;
    auto kind = conn_->read_into(m.data);
    if (kind) {
      m.type = *kind == ws::Message::Kind::text ? kTextMessage : kBinaryMessage;
      return m;
    }
    // Failures other than a closed connection, such as a message over the limit, pass through
    // unchanged and so carry no close code.
    if (!base::has_code(kind.error(), base::kErrClosed)) return base::fail(kind.error());
    // Zero stands for no close code; then the read reports 1006 below, the code RFC 6455 reserves
    // for a connection that ended without a close frame.
    if (int code = conn_->close_code(); code != 0) {
      return base::fail(websocket_close_error(code, kind.error().text()));
    }
    return base::fail(websocket_close_error(kCloseAbnormalClosure,
                                            "websocket: close 1006 (abnormal closure): " + kind.error().text()));
  }

  base::Result<void> write_message(int type, std::span<const std::uint8_t> data) override {
    const std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
    switch (type) {
      case kTextMessage: return conn_->send_text(text);
      case kBinaryMessage: return conn_->send_binary(text);
      case kCloseMessage: {
        // A code takes two bytes, so shorter data cannot hold one and the close goes out as 1000.
        // With the bytes 03 E8 and "bye", the code read is 1000 and the text is "bye".
        if (data.size() < 2) return conn_->close(kCloseNormalClosure, "");
        return conn_->close(base::load_be16(data.data()), text.substr(2));
      }
      default: return base::fail("websocket: unsupported message type " + std::to_string(type));
    }
  }

  base::Result<void> write_binary_messages(std::span<const std::span<const std::uint8_t>> messages) override {
    std::vector<std::string_view> texts;
    texts.reserve(messages.size());
    // These are views, not copies: the caller's buffers must stay unchanged until the call
    // returns.
    for (auto m : messages) texts.emplace_back(reinterpret_cast<const char*>(m.data()), m.size());
    return conn_->send_binary_all(texts);
  }

  bool input_waiting() override { return conn_->input_waiting(); }
  bool wait_input(std::chrono::milliseconds limit) override { return conn_->wait_input(limit); }
  bool peer_gone() override { return conn_->peer_gone(); }

  void set_read_limit(std::size_t bytes) override { conn_->set_read_limit(bytes); }
  void set_frame_deadline(std::chrono::milliseconds limit) override { conn_->set_frame_deadline(limit); }
  void set_arrival(std::function<bool(std::size_t bytes)> arrival) override { conn_->set_arrival(std::move(arrival)); }

 private:
  std::unique_ptr<ws::Connection> conn_;
};

// The state both in-memory ends share; end 0 and end 1 each read from their own inbox.
struct Pipe {
  // One mutex covers both directions because a close on either end changes what reads and writes
  // do on the other.
  std::mutex mu;  // guards everything below
  std::condition_variable cv;
  std::deque<WebSocketMessage> inbox[2];
  bool closed_by[2] = {false, false};  // close() on that end: what it sent still arrives
  std::optional<int> close_in[2];  // the close code the peer of this end sent
  bool close_sent[2] = {false, false};
  // Each end's limit starts at 512 MiB (512 << 20 bytes) and is checked when a message is read,
  // not when it is written.
  std::size_t limit[2] = {std::size_t{512} << 20, std::size_t{512} << 20};
};

class MemoryWebSocketConn final : public WebSocketConn {
 public:
  MemoryWebSocketConn(std::shared_ptr<Pipe> pipe, int side) : pipe_(std::move(pipe)), side_(side) {}
  // Dropping an end closes it, so that a peer blocked in read_message() or wait_input() wakes up;
  // the Pipe itself lives until both ends have let go of it.
  ~MemoryWebSocketConn() override { close(); }

  void close() override {
    std::lock_guard lock(pipe_->mu);
    pipe_->closed_by[side_] = true;
    pipe_->cv.notify_all();
  }

  base::Result<WebSocketMessage> read_message() override {
    std::unique_lock lock(pipe_->mu);
    auto& inbox = pipe_->inbox[side_];
    // References, not copies, so that the wait below sees flags set by other threads while it
    // sleeps.
    const bool& mine = pipe_->closed_by[side_];
    const bool& theirs = pipe_->closed_by[1 - side_];
    pipe_->cv.wait(lock, [&] { return mine || theirs || !inbox.empty() || pipe_->close_in[side_]; });
    // The order of the checks decides what a reader sees. After its own close() it gets 1006 at
    // once, even with messages queued; after the peer's, it first drains the inbox, then gets the
    // peer's close code if one was sent, and 1006 otherwise.
    if (!inbox.empty() && !mine) {
      WebSocketMessage m = std::move(inbox.front());
      inbox.pop_front();
      if (m.data.size() > pipe_->limit[side_]) {
        // An oversized message is lost and also closes this end, so later reads here give 1006 and
        // writes from either end fail.
        pipe_->closed_by[side_] = true;
        pipe_->cv.notify_all();
        return base::fail(base::Error::coded(std::string(ws::kErrTooBig), "websocket: read limit exceeded"));
      }
      return m;
    }
    if (pipe_->close_in[side_] && !mine) {
      const int code = *pipe_->close_in[side_];
      return base::fail(websocket_close_error(code, "websocket: close " + std::to_string(code)));
    }
    return base::fail(websocket_close_error(kCloseAbnormalClosure, "websocket: close 1006 (abnormal closure)"));
  }

  base::Result<void> write_message(int type, std::span<const std::uint8_t> data) override {
    std::lock_guard lock(pipe_->mu);
    // A close on either end stops writes in both directions, though what already lies in the
    // peer's inbox can still be read.
    if (pipe_->closed_by[0] || pipe_->closed_by[1]) return base::fail("websocket: use of closed network connection");
    if (pipe_->close_sent[side_]) return base::fail("websocket: close sent");
    if (type == kCloseMessage) {
      // Only this end's sending stops after a close message; the peer may go on writing until one
      // of the ends is closed.
      pipe_->close_sent[side_] = true;
      // 1005 is the RFC 6455 code for a close frame that carried none, which is the case when the
      // data is too short for two bytes.
      pipe_->close_in[1 - side_] = data.size() < 2 ? 1005 : base::load_be16(data.data());
    } else if (type == kTextMessage || type == kBinaryMessage) {
      pipe_->inbox[1 - side_].push_back(WebSocketMessage{type, base::Bytes(data.begin(), data.end())});
    } else {
      return base::fail("websocket: unsupported message type " + std::to_string(type));
    }
    pipe_->cv.notify_all();
    return {};
  }

  void set_read_limit(std::size_t bytes) override {
    std::lock_guard lock(pipe_->mu);
    pipe_->limit[side_] = bytes;
  }

  bool input_waiting() override {
    std::lock_guard lock(pipe_->mu);
    return !pipe_->inbox[side_].empty();
  }

  bool wait_input(std::chrono::milliseconds limit) override {
    std::unique_lock lock(pipe_->mu);
    // Returns the state at the end of the wait, so input that arrives just as the limit passes
    // still counts. The wait takes nothing out; read_message() must follow to get the message or
    // the close error.
    return pipe_->cv.wait_for(lock, limit, [&] {
      return pipe_->closed_by[0] || pipe_->closed_by[1] || !pipe_->inbox[side_].empty() || pipe_->close_in[side_];
    });
  }

 private:
  std::shared_ptr<Pipe> pipe_;
  const int side_;
};

}  // namespace

base::Error websocket_close_error(int code, std::string text) {
  return base::Error::coded(std::string(kWebSocketCloseError), std::move(text))
      .with_attachment(std::make_shared<const CloseCode>(CloseCode{code}));
}

std::optional<int> close_error_code(const base::Error& err) {
  if (auto c = err.attachment<CloseCode>()) return c->code;
  return std::nullopt;
}

void close_all(std::span<const std::shared_ptr<WebSocketConn>> conns, int code) {
  // A failed send is ignored because finish_close() still has to run on that connection.
  for (const auto& c : conns) (void)c->send_close(code);
  // The deadline is fixed once, after all the sends. If the first of three peers uses up the whole
  // wait, the other two are finished against a deadline that has already passed, instead of
  // getting a fresh wait each.
  const auto deadline = std::chrono::steady_clock::now() + ws::kCloseWait;
  for (const auto& c : conns) c->finish_close(deadline);
}

base::Bytes format_close_message(int code, std::string_view text) {
  base::Bytes out(2 + text.size());
  // Big-endian, as load_be16() reads it back: 1001 with "bye" gives the five bytes 03 E9 62 79 65.
  // The cast keeps just the low 16 bits of the code.
  base::store_be16(out.data(), static_cast<std::uint16_t>(code));
  std::copy(text.begin(), text.end(), out.begin() + 2);
  return out;
}

std::shared_ptr<WebSocketConn> websocket_conn_over(std::unique_ptr<ws::Connection> conn) {
  return std::make_shared<NetWebSocketConn>(std::move(conn));
}

std::pair<std::shared_ptr<WebSocketConn>, std::shared_ptr<WebSocketConn>> memory_websocket_pair() {
  // Sides 0 and 1 index the arrays of the Pipe; an end reads inbox[side] and writes to inbox[1 -
  // side], so the two numbers must differ.
  auto pipe = std::make_shared<Pipe>();
  return {std::make_shared<MemoryWebSocketConn>(pipe, 0), std::make_shared<MemoryWebSocketConn>(pipe, 1)};
}

}  // namespace vmcontrol
