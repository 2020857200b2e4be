// Member functions of BeastConnection, included by the two files that compile them.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "net/ws/detail/beast_connection.h"

namespace ws::detail {

namespace impl {

inline constexpr Millis kCloseWait{5000};

template <typename Stream>
websocket::stream<Stream> make_stream(boost::asio::io_context& ioc, boost::asio::ssl::context* tls) {
  // Only the branch for the given stream type is compiled, as the two constructors differ. The TLS
  // branch dereferences `tls`, so the constructor's null default suits a plain stream only.
  if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
    (void)tls;
    return websocket::stream<Stream>(ioc);
  } else {
    return websocket::stream<Stream>(ioc, *tls);
  }
}

}  // namespace impl

// Members initialise in declaration order, so loop_ and tls_ are ready when ws_ is built from
// them.
template <typename Stream>
BeastConnection<Stream>::BeastConnection(std::size_t max_message, std::shared_ptr<boost::asio::ssl::context> tls)
    : tls_(std::move(tls)), ws_(impl::make_stream<Stream>(loop_.ioc(), tls_.get())) {
  ws_.read_message_max(max_message);
  // Each message goes out as one frame instead of being split to the write buffer's size.
  ws_.auto_fragment(false);
}

template <typename Stream>
BeastConnection<Stream>::~BeastConnection() {
  // Closing first ends a pending operation; both steps come before members are destroyed, because
  // handlers capture `this`.
  close_network();
  loop_.join();
}

template <typename Stream>
base::Result<void> BeastConnection<Stream>::send_text(std::string_view data) {
  return send(data, true);
}

template <typename Stream>
base::Result<void> BeastConnection<Stream>::send_binary(std::string_view data) {
  return send(data, false);
}

template <typename Stream>
base::Result<Message::Kind> BeastConnection<Stream>::read_message_locked() {
  if (net_closed_.load()) return base::fail(closed_error("websocket: use of closed network connection"));
  // async_read appends, so the previous message must go first; clearing keeps the storage.
  read_buffer_.clear();
  bool text = false;
  error_code ec = loop_.run([&](Done done) {
    ws_.async_read(read_buffer_, [this, done, &text](error_code read_ec, std::size_t) {
      if (!read_ec) {
        text = ws_.got_text();
      } else if (read_ec == websocket::error::closed) {
        int code = ws_.reason().code;
        // A close frame without a code is stored as 1005, which keeps 0 for "no close received
        // yet".
        close_code_.store(code == 0 ? 1005 : code);
        close_reason_ = std::string(ws_.reason().reason.c_str());
      }
      done(read_ec);
    });
  });
  if (ec == websocket::error::closed) {
    int code = close_code_.load();
    std::string t = "websocket: close " + std::to_string(code) + " " + close_name(code);
    if (!close_reason_.empty()) t += ": " + close_reason_;
    return base::fail(closed_error(std::move(t)));
  }
  // Tested before the general case below, which would report an oversized message as a closed
  // connection.
  if (ec == websocket::error::message_too_big) {
    return base::fail(base::Error::coded(std::string(kErrTooBig), "websocket: " + ec.message()));
  }
  if (ec) return base::fail(closed_error("websocket: " + ec.message()));
  return text ? Message::Kind::text : Message::Kind::binary;
}

namespace impl {
// A read buffer grown past this by one large message gives its storage back afterwards.
inline constexpr std::size_t kKeptReadBuffer = std::size_t{1} << 20;
}  // namespace impl

template <typename Stream>
base::Result<Message> BeastConnection<Stream>::read() {
  std::lock_guard lock(read_mu_);
  auto kind = read_message_locked();
  if (!kind) return base::fail(kind.error());
  Message m;
  m.kind = *kind;
  m.data = beast::buffers_to_string(read_buffer_.data());
  // Done after the copy above: a 3 MiB message gives its storage back, while a capacity of exactly
  // 1 MiB is kept.
  if (read_buffer_.capacity() > impl::kKeptReadBuffer) read_buffer_ = beast::flat_buffer();
  return m;
}

template <typename Stream>
base::Result<Message::Kind> BeastConnection<Stream>::read_into(std::vector<std::uint8_t>& out) {
  std::lock_guard lock(read_mu_);
  auto kind = read_message_locked();
  if (!kind) return kind;
  // A flat_buffer holds its bytes in one contiguous piece, so one pointer and the size cover the
  // message.
  const auto* begin = static_cast<const std::uint8_t*>(read_buffer_.data().data());
  out.assign(begin, begin + read_buffer_.size());
  if (read_buffer_.capacity() > impl::kKeptReadBuffer) read_buffer_ = beast::flat_buffer();
  return kind;
}

template <typename Stream>
void BeastConnection<Stream>::set_read_limit(std::size_t bytes) {
  // Waits for an outstanding read to finish before the limit changes.
  std::lock_guard lock(read_mu_);
  ws_.read_message_max(bytes);
}

template <typename Stream>
base::Result<void> BeastConnection<Stream>::close(int code, std::string_view reason) {
  if (!valid_close_code(code)) return base::fail("websocket: invalid close code " + std::to_string(code));
  // A control frame carries at most 125 bytes and the code takes 2, leaving 123 for the reason.
  if (reason.size() > 123) return base::fail("websocket: close reason too long");
  // Held until the close is over, so a send waiting here then finds net_closed_ set and fails.
  std::lock_guard lock(write_mu_);
  if (net_closed_.load()) return base::fail(closed_error("websocket: use of closed network connection"));
  websocket::close_reason why(static_cast<websocket::close_code>(code),
                              beast::string_view(reason.data(), reason.size()));
  error_code ec = loop_.run(
      [&](Done done) { ws_.async_close(why, [done](error_code close_ec) { done(close_ec); }); },
      Stop{impl::kCloseWait, nullptr, [this] { beast::get_lowest_layer(ws_).close(); }});
  close_network();
  // Closing the socket under a pending operation aborts it, so a peer that never answers still
  // counts as a successful close.
  if (ec && ec != boost::asio::error::operation_aborted && ec != websocket::error::closed) {
    return base::fail(closed_error("websocket: close: " + ec.message()));
  }
  return {};
}

template <typename Stream>
void BeastConnection<Stream>::close_network() {
  // The exchange lets only the first caller through. write_mu_ is not taken: close() already holds
  // it here, and a blocked send must be interruptible.
  if (net_closed_.exchange(true) || !loop_.running()) return;
  loop_.run([this](Done done) {
    beast::get_lowest_layer(ws_).close();
    done({});
  });
}

template <typename Stream>
int BeastConnection<Stream>::close_code() const {
  return close_code_.load();
}

template <typename Stream>
base::Result<void> BeastConnection<Stream>::send(std::string_view data, bool text) {
  std::lock_guard lock(write_mu_);
  if (net_closed_.load()) return base::fail(closed_error("websocket: use of closed network connection"));
  // The text flag belongs to the stream, so it is set under the same lock as its write. The
  // payload is not copied; `data` must stay valid until run() returns.
  error_code ec = loop_.run([&](Done done) {
    ws_.text(text);
    ws_.async_write(boost::asio::buffer(data.data(), data.size()),
                    [done](error_code write_ec, std::size_t) { done(write_ec); });
  });
  if (ec) return base::fail(closed_error("websocket: " + ec.message()));
  return {};
}

}  // namespace ws::detail
