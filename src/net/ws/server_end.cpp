// The server end (an HTTP door's upgraded connection, always over plain TCP) and the members of
// the plain-stream connection it shares with ws:// dials.
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>

#include "net/ws/detail/accept.h"
#include "net/ws/detail/beast_connection_impl.h"

namespace ws::detail {

base::Error closed_error(std::string text) { return base::Error::coded(std::string(kErrClosed), std::move(text)); }

websocket::stream_base::timeout quiet_timeouts(Millis handshake) {
  websocket::stream_base::timeout t{};
  t.handshake_timeout = handshake;
  t.idle_timeout = websocket::stream_base::none();
  t.keep_alive_pings = false;
  return t;
}

template class BeastConnection<beast::tcp_stream>;

base::Result<std::unique_ptr<Connection>> accept(int fd, const UpgradeRequest& request) {
  namespace bhttp = boost::beast::http;
  using tcp = boost::asio::ip::tcp;
  auto conn = std::make_unique<PlainConnection>(DialOptions{}.max_message_size);
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  error_code ec;
  auto& ws = conn->stream();
  beast::get_lowest_layer(ws).socket().assign(ss.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return base::fail("websocket: upgrade: " + ec.message());
  }
  bhttp::request<bhttp::empty_body> req;
  req.method(bhttp::verb::get);
  req.target(request.target);
  req.version(11);
  for (const auto& [name, value] : request.headers) req.insert(name, value);

  ws.set_option(quiet_timeouts(std::chrono::seconds(30)));
  ws.set_option(websocket::stream_base::decorator(
      [](websocket::response_type& res) { res.erase(bhttp::field::server); }));
  ec = conn->loop().run([&](Done done) { ws.async_accept(req, [done](error_code accept_ec) { done(accept_ec); }); });
  if (ec) return base::fail("websocket: upgrade: " + ec.message());
  return conn;
}

}  // namespace ws::detail
