// ws:// and wss:// URLs, the connect step every dial shares, and the ws:// dial. The ws://
// upgrade is written here rather than left to Beast, so that the bytes read past the answer
// pass to the FrameConnection that reads the frames after it.
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <string>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "base/base64.h"
#include "base/strings.h"
#include "net/http/url.h"
#include "net/ws/detail/client_open.h"
#include "net/ws/detail/frame_connection.h"

namespace ws {

namespace {

base::Result<detail::Target> parse_url(std::string_view url) {
  auto bad = [url](std::string_view what) {
    return base::fail("websocket: " + std::string(what) + " in \"" + std::string(url) + "\"");
  };
  detail::Target t;
  if (base::istarts_with(url, "wss://")) {
    t.tls = true;
  } else if (!base::istarts_with(url, "ws://")) {
    return bad("bad scheme");
  }
  // The Host header carries the authority as written, so it is cut out here rather than
  // rebuilt from the parts.
  std::string_view rest = url.substr(url.find("://") + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  auto parts = http::split_url(url);
  // split_url refuses an empty host and a malformed bracketed one.
  if (!parts) return bad(authority.starts_with('[') ? "bad host" : "no host");
  std::string_view host = parts->host;
  if (host.starts_with('[')) host = host.substr(1, host.size() - 2);
  if (host.empty()) return bad("no host");
  for (char c : parts->port) {
    if (c < '0' || c > '9') return bad("bad port");
  }
  t.host = std::string(host);
  t.host_header = std::string(authority);
  t.port = parts->port.empty() ? (t.tls ? "443" : "80") : parts->port;
  std::string_view tail = parts->target;
  if (std::size_t hash = tail.find('#'); hash != std::string_view::npos) tail = tail.substr(0, hash);
  t.path = tail.empty() ? "/" : tail.front() == '?' ? "/" + std::string(tail) : std::string(tail);
  return t;
}

// Sec-WebSocket-Accept for `key`: base64 of the SHA-1 of the key and the protocol's GUID.
std::string accept_value(std::string_view key) {
  const std::string text = std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  std::uint8_t digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return base::base64_encode(std::span<const std::uint8_t>(digest, sizeof digest));
}

base::Result<std::unique_ptr<Connection>> dial_plain(const base::Context& ctx, const detail::Target& t,
                                                     const Headers& headers, const DialOptions& options) {
  namespace bhttp = boost::beast::http;
  using detail::Done;
  using detail::error_code;
  const detail::DialSteps steps{ctx, std::chrono::steady_clock::now() + options.handshake_timeout,
                                "websocket: dial " + t.host_header};
  const std::string& where = steps.where;
  if (auto err = steps.cancelled()) return base::fail(*err);
  detail::Loop loop;
  boost::beast::tcp_stream lowest(loop.ioc());
  if (auto r = detail::connect_client(steps, loop, lowest, t); !r) return base::fail(r.error());

  std::uint8_t nonce[16];
  if (RAND_bytes(nonce, sizeof nonce) != 1) return base::fail(where + ": no random bytes for the key");
  const std::string key = base::base64_encode(std::span<const std::uint8_t>(nonce, sizeof nonce));
  bhttp::request<bhttp::empty_body> req{bhttp::verb::get, t.path, 11};
  req.set(bhttp::field::host, t.host_header);
  req.set(bhttp::field::upgrade, "websocket");
  req.set(bhttp::field::connection, "Upgrade");
  req.set(bhttp::field::sec_websocket_key, key);
  req.set(bhttp::field::sec_websocket_version, "13");
  for (const auto& [name, value] : headers) req.insert(name, value);

  const detail::Stop close_on_cancel{std::nullopt, &ctx, [&lowest] { lowest.close(); }};
  boost::beast::flat_buffer read_ahead;
  bhttp::response<bhttp::string_body> res;
  lowest.expires_after(steps.remaining());
  error_code ec = loop.run(
      [&](Done done) { bhttp::async_write(lowest, req, [done](error_code write_ec, std::size_t) { done(write_ec); }); },
      close_on_cancel);
  if (!ec) {
    ec = loop.run(
        [&](Done done) {
          bhttp::async_read(lowest, read_ahead, res, [done](error_code read_ec, std::size_t) { done(read_ec); });
        },
        close_on_cancel);
  }
  if (auto err = steps.cancelled()) return base::fail(*err);
  if (ec) return base::fail(where + ": " + ec.message());
  if (res.result_int() != 101) {
    return base::fail(base::Error::coded(std::string(kErrBadHandshake),
                                         where + ": bad handshake: status " + std::to_string(res.result_int())));
  }
  auto header = [&res](bhttp::field f) {
    const auto v = res[f];
    return std::string_view(v.data(), v.size());
  };
  if (!base::iequals(header(bhttp::field::upgrade), "websocket") ||
      !bhttp::token_list(res[bhttp::field::connection]).exists("upgrade")) {
    return base::fail(where + ": the answer does not upgrade to websocket");
  }
  if (header(bhttp::field::sec_websocket_accept) != accept_value(key)) {
    return base::fail(where + ": wrong Sec-WebSocket-Accept");
  }
  lowest.expires_never();
  const int fd = lowest.socket().release(ec);
  if (ec) return base::fail(where + ": " + ec.message());
  const auto ahead = read_ahead.data();
  return std::make_unique<detail::FrameConnection>(
      fd, true, options.max_message_size, std::string_view(static_cast<const char*>(ahead.data()), ahead.size()));
}

}  // namespace

namespace detail {

base::Result<void> connect_client(const DialSteps& steps, Loop& loop, beast::tcp_stream& lowest, const Target& t) {
  using tcp = boost::asio::ip::tcp;
  const std::string& where = steps.where;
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
      Stop{steps.remaining(), &steps.ctx, [&resolver] { resolver.cancel(); }});
  if (auto err = steps.cancelled()) return base::fail(*err);
  if (ec) return base::fail(where + ": resolve: " + ec.message());

  lowest.expires_after(steps.remaining());
  ec = loop.run(
      [&](Done done) {
        lowest.async_connect(endpoints, [done](error_code connect_ec, const tcp::endpoint&) { done(connect_ec); });
      },
      Stop{std::nullopt, &steps.ctx, [&lowest] { lowest.close(); }});
  if (auto err = steps.cancelled()) return base::fail(*err);
  if (ec) return base::fail(where + ": connect: " + ec.message());
  // Messages go out whole; with Nagle's rule a small one sent while another is unanswered
  // would wait for the peer's delayed acknowledgement.
  lowest.socket().set_option(tcp::no_delay(true), ec);
  return {};
}

}  // namespace detail

base::Result<std::unique_ptr<Connection>> dial(const base::Context& ctx, std::string_view url,
                                               const Headers& headers, const DialOptions& options) {
  auto target = parse_url(url);
  if (!target) return std::unexpected(target.error());
  if (target->tls) return detail::dial_tls(ctx, *target, headers, options);
  return dial_plain(ctx, *target, headers, options);
}

}  // namespace ws
