// The server end: an HTTP door's upgraded connection, always over plain TCP. Beast answers the
// upgrade; the frames after it are FrameConnection's.
#include <sys/socket.h>
#include <unistd.h>

#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>

#include "net/ws/detail/accept.h"
#include "net/ws/detail/beast_connection.h"
#include "net/ws/detail/frame_connection.h"

namespace ws::detail {

websocket::stream_base::timeout quiet_timeouts(Millis handshake) {
  websocket::stream_base::timeout t{};
  t.handshake_timeout = handshake;
  t.idle_timeout = websocket::stream_base::none();
  t.keep_alive_pings = false;
  return t;
}

base::Result<std::unique_ptr<Connection>> accept(int fd, const UpgradeRequest& request,
                                                 std::function<void()> on_end) {
  struct EndGuard {
    std::function<void()>& fn;
    ~EndGuard() {
      if (fn) fn();
    }
  } guard{on_end};
  namespace bhttp = boost::beast::http;
  using tcp = boost::asio::ip::tcp;
  // The answer is the only operation, so it runs on this thread.
  boost::asio::io_context ioc;
  websocket::stream<beast::tcp_stream> ws(ioc);
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  error_code ec;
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
  ws.async_accept(req, [&ec](error_code accept_ec) { ec = accept_ec; });
  ioc.run();
  if (ec) return base::fail("websocket: upgrade: " + ec.message());
  const int upgraded = beast::get_lowest_layer(ws).socket().release(ec);
  if (ec) return base::fail("websocket: upgrade: " + ec.message());
  return std::make_unique<FrameConnection>(upgraded, false, DialOptions{}.max_message_size, std::string_view(),
                                           std::exchange(on_end, nullptr));
}

}  // namespace ws::detail
