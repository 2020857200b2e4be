// The client steps of a dial: resolve and connect (shared), then for wss:// the TLS handshake and
// Beast's upgrade over an already made connection object. Included only by this library.
#pragma once

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>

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

// The deadline and cancellation shared by the steps of one dial.
struct DialSteps {
  const base::Context& ctx;
  std::chrono::steady_clock::time_point deadline;
  std::string where;  // "websocket: dial HOST", the start of every error text

  Millis remaining() const {
    auto left = std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now());
    return std::max(left, Millis(1));
  }
  // A cancelled caller gets the context's own error, whatever the step it stopped.
  std::optional<base::Error> cancelled() const {
    if (auto err = ctx.err()) return base::Error::wrap(*err, where);
    return std::nullopt;
  }
};

// Resolves the target and connects `lowest` on `loop`, with Nagle's rule off. In dial.cpp.
base::Result<void> connect_client(const DialSteps& steps, Loop& loop, beast::tcp_stream& lowest, const Target& t);

// The TLS steps between connect and upgrade, in tls_dial.cpp.
template <typename Conn>
base::Result<void> tls_handshake(Conn& conn, const Target& t, const std::string& where, Millis limit,
                                 const base::Context& ctx);

// The wss:// client steps: connect, TLS, then Beast's upgrade.
template <typename Conn>
base::Result<void> open_client(const base::Context& ctx, Conn& conn, const Target& t, const Headers& headers,
                               const DialOptions& options) {
  auto& ws = conn.stream();
  Loop& loop = conn.loop();
  const DialSteps steps{ctx, std::chrono::steady_clock::now() + options.handshake_timeout,
                        "websocket: dial " + t.host_header};
  const std::string& where = steps.where;
  if (auto err = steps.cancelled()) return base::fail(*err);

  auto& lowest = beast::get_lowest_layer(ws);
  const Stop close_on_cancel{std::nullopt, &ctx, [&lowest] { lowest.close(); }};
  if (auto r = connect_client(steps, loop, lowest, t); !r) return r;

  if (auto r = tls_handshake(conn, t, where, steps.remaining(), ctx); !r) return r;
  if (auto err = steps.cancelled()) return base::fail(*err);

  lowest.expires_never();
  ws.set_option(quiet_timeouts(steps.remaining()));
  ws.set_option(websocket::stream_base::decorator([&headers](websocket::request_type& req) {
    req.erase(boost::beast::http::field::user_agent);
    for (const auto& [name, value] : headers) req.insert(name, value);
  }));
  websocket::response_type res;
  error_code ec = loop.run(
      [&](Done done) {
        ws.async_handshake(res, t.host_header, t.path, [done](error_code upgrade_ec) { done(upgrade_ec); });
      },
      close_on_cancel);
  if (auto err = steps.cancelled()) return base::fail(*err);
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
