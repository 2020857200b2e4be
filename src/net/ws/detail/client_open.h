// The client side of a dial over an already made connection object: resolve, connect, the TLS
// handshake for wss://, then the upgrade. Included only by this library.
#pragma once

#include <algorithm>
#include <string>
#include <type_traits>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/field.hpp>

#include "base/context.h"
#include "net/ws/connection.h"
#include "net/ws/detail/beast_connection.h"

namespace ws::detail {

struct Target {
  bool tls = false;
  std::string host;         // without brackets
  std::string port;
  std::string host_header;  // as it goes into Host
  std::string path;         // path and query
};

// The TLS steps between connect and upgrade, in tls_dial.cpp.
template <typename Conn>
base::Result<void> tls_handshake(Conn& conn, const Target& t, const std::string& where, Millis limit,
                                 const base::Context& ctx);

template <typename Conn>
base::Result<void> open_client(const base::Context& ctx, Conn& conn, const Target& t, const Headers& headers,
                               const DialOptions& options) {
  using tcp = boost::asio::ip::tcp;
  auto& ws = conn.stream();
  Loop& loop = conn.loop();
  const auto deadline = std::chrono::steady_clock::now() + options.handshake_timeout;
  auto remaining = [&] {
    auto left = std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now());
    return std::max(left, Millis(1));
  };
  const std::string where = "websocket: dial " + t.host_header;
  // A cancelled caller gets the context's own error, whatever the step it stopped.
  auto cancelled = [&]() -> std::optional<base::Error> {
    if (auto err = ctx.err()) return base::Error::wrap(*err, where);
    return std::nullopt;
  };
  if (auto err = cancelled()) return base::fail(*err);

  auto& lowest = beast::get_lowest_layer(ws);
  const Stop close_on_cancel{std::nullopt, &ctx, [&lowest] { lowest.close(); }};

  tcp::resolver resolver(loop.ioc());
  tcp::resolver::results_type endpoints;
  error_code ec = loop.run(
      [&](Done done) {
        resolver.async_resolve(t.host, t.port,
                               [&endpoints, done](error_code resolve_ec, tcp::resolver::results_type r) {
                                 endpoints = std::move(r);
                                 done(resolve_ec);
                               });
      },
      Stop{remaining(), &ctx, [&resolver] { resolver.cancel(); }});
  if (auto err = cancelled()) return base::fail(*err);
  if (ec) return base::fail(where + ": resolve: " + ec.message());

  lowest.expires_after(remaining());
  ec = loop.run(
      [&](Done done) {
        lowest.async_connect(endpoints, [done](error_code connect_ec, const tcp::endpoint&) { done(connect_ec); });
      },
      close_on_cancel);
  if (auto err = cancelled()) return base::fail(*err);
  if (ec) return base::fail(where + ": connect: " + ec.message());
  // Messages go out whole; with Nagle's rule a small one sent while another is unanswered
  // would wait for the peer's delayed acknowledgement.
  lowest.socket().set_option(tcp::no_delay(true), ec);

  if constexpr (!std::is_same_v<Conn, PlainConnection>) {
    if (auto r = tls_handshake(conn, t, where, remaining(), ctx); !r) return r;
    if (auto err = cancelled()) return base::fail(*err);
  }

  lowest.expires_never();
  ws.set_option(quiet_timeouts(remaining()));
  ws.set_option(websocket::stream_base::decorator([&headers](websocket::request_type& req) {
    req.erase(boost::beast::http::field::user_agent);
    for (const auto& [name, value] : headers) req.insert(name, value);
  }));
  websocket::response_type res;
  ec = loop.run(
      [&](Done done) {
        ws.async_handshake(res, t.host_header, t.path, [done](error_code upgrade_ec) { done(upgrade_ec); });
      },
      close_on_cancel);
  if (auto err = cancelled()) return base::fail(*err);
  if (ec == websocket::error::upgrade_declined || (ec && res.result_int() != 0 && res.result_int() != 101)) {
    return base::fail(base::Error::coded(std::string(kErrBadHandshake),
                                         where + ": bad handshake: status " + std::to_string(res.result_int())));
  }
  if (ec) return base::fail(where + ": " + ec.message());
  return {};
}

// The wss:// dial, in tls_dial.cpp.
base::Result<std::unique_ptr<Connection>> dial_tls(const base::Context& ctx, const Target& t, const Headers& headers,
                                                   const DialOptions& options);

}  // namespace ws::detail
