// The Beast-backed Connection shared by the server end and the client dial. Included only by
// this library. The member functions are compiled once per stream type (server_end.cpp for
// plain TCP, tls_dial.cpp for TLS); other files see only the declarations.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "net/ws/connection.h"
#include "net/ws/detail/frame_connection.h"
#include "net/ws/detail/loop.h"

namespace boost::asio::ssl {
class context;
}  // namespace boost::asio::ssl

namespace ws::detail {

namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;

// No idle timeout and no pings, as the peers of this program expect; only the handshake is
// bounded.
websocket::stream_base::timeout quiet_timeouts(Millis handshake);

template <typename Stream>
class BeastConnection final : public Connection {
 public:
  // `tls` is the context a TLS stream is made with (unused for a plain one).
  BeastConnection(std::size_t max_message, std::shared_ptr<boost::asio::ssl::context> tls = nullptr);
  ~BeastConnection() override;

  websocket::stream<Stream>& stream() { return ws_; }
  Loop& loop() { return loop_; }

  base::Result<void> send_text(std::string_view data) override;
  base::Result<void> send_binary(std::string_view data) override;
  base::Result<Message> read() override;
  base::Result<Message::Kind> read_into(std::vector<std::uint8_t>& out) override;
  void set_read_limit(std::size_t bytes) override;
  base::Result<void> close(int code, std::string_view reason) override;
  void close_network() override;
  int close_code() const override;

 private:
  base::Result<void> send(std::string_view data, bool text);
  // Reads the next message into read_buffer_; the caller holds read_mu_.
  base::Result<Message::Kind> read_message_locked();

  Loop loop_;  // first: it must outlive the stream's operations
  std::shared_ptr<boost::asio::ssl::context> tls_;
  websocket::stream<Stream> ws_;
  std::mutex read_mu_;   // one read at a time; guards read_buffer_
  // Kept between reads so that its storage is not made anew for every message.
  beast::flat_buffer read_buffer_;
  std::mutex write_mu_;  // one write or close at a time
  std::atomic<bool> net_closed_{false};
  std::atomic<int> close_code_{0};
  std::string close_reason_;  // written on the loop before the waiting read resumes
};

}  // namespace ws::detail
