// The wss:// dial (trusted roots, server name and host name check, then the shared client steps)
// and the members of the TLS-stream connection.
#include <openssl/ssl.h>

#include <boost/asio/ssl/host_name_verification.hpp>

#include "net/ws/detail/beast_connection_impl.h"
#include "net/ws/detail/client_open.h"
#include "net/ws/detail/tls_stream.h"

namespace ws::detail {

namespace ssl = boost::asio::ssl;

// Opens client WebSocket connections over TLS. dial_tls prepares a context with the trusted roots,
// gives it to a new connection and lets the shared opening steps run on that; tls_handshake is the
// TLS step, for a connection whose TCP socket is already connected. The explicit instantiation
// emits the members of the TLS connection here.
template class BeastConnection<TlsStream>;

template <typename Conn>
base::Result<void> tls_handshake(Conn& conn, const Target& t, const std::string& where, Millis limit,
                                 const base::Context& ctx) {
  auto& tls = conn.stream().next_layer();
  auto& lowest = beast::get_lowest_layer(conn.stream());
  error_code addr_ec;
  // Parsing serves only as a test: "example.com" sets addr_ec and so gets a server name, while a
  // literal IP address parses and gets none.
  boost::asio::ip::make_address(t.host, addr_ec);
  // Server names go in the handshake; addresses may not.
  if (addr_ec && !SSL_set_tlsext_host_name(tls.native_handle(), t.host.c_str())) {
    return base::fail(where + ": cannot set the TLS server name");
  }
  tls.set_verify_mode(ssl::verify_peer);
  // A valid chain alone would also admit a certificate issued for another host.
  tls.set_verify_callback(ssl::host_name_verification(t.host));
  lowest.expires_after(limit);
  error_code ec = conn.loop().run(
      [&](Done done) {
        tls.async_handshake(ssl::stream_base::client, [done](error_code handshake_ec) { done(handshake_ec); });
      },
      Stop{std::nullopt, &ctx, [&lowest] { lowest.close(); }});
  // Closing the socket for a finished ctx fails the handshake too, so that is not reported as a
  // TLS error; an empty result therefore also covers a stopped ctx.
  if (ec && !ctx.done()) return base::fail(where + ": tls: " + ec.message());
  return {};
}

base::Result<std::unique_ptr<Connection>> dial_tls(const base::Context& ctx, const Target& t, const Headers& headers,
                                                   const DialOptions& options) {
  auto tls_ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  SSL_CTX_set_min_proto_version(tls_ctx->native_handle(), TLS1_2_VERSION);
  error_code ec;
  // Given roots replace the system's default ones; they do not add to them.
  if (options.trusted_roots_pem.empty()) {
    tls_ctx->set_default_verify_paths(ec);
  } else {
    tls_ctx->add_certificate_authority(
        boost::asio::buffer(options.trusted_roots_pem.data(), options.trusted_roots_pem.size()), ec);
  }
  if (ec) return base::fail("websocket: trusted roots: " + ec.message());
  auto conn = std::make_unique<TlsConnection>(options.max_message_size, std::move(tls_ctx));
  if (auto r = open_client(ctx, *conn, t, headers, options); !r) return std::unexpected(r.error());
  return conn;
}

}  // namespace ws::detail
