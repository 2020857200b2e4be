/*
 * Gives blocking calls over Beast's asynchronous WebSocket streams, for both ends of a connection.
 * Each connection owns a thread that runs its stream. A public call posts an operation to that
 * thread and sleeps until its handler reports back. dial() parses the URL, builds a plain or TLS
 * connection and has open_client() resolve, connect, secure and upgrade it under one deadline,
 * while accept() wraps a socket that is already connected and answers its upgrade. Once
 * net_closed_ is set, later reads, sends and closes fail at once.
 */
#include "net/ws/connection.h"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "net/ws/detail/accept.h"

namespace ws {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Done = std::function<void(error_code)>;
using Millis = std::chrono::milliseconds;

// How long close() waits for the closing handshake before it closes the socket under it.
constexpr Millis kCloseWait{5000};

// One thread per connection runs its asynchronous operations; the public calls post work to it
// and wait. Beast allows one read and one write in flight at once, which gives the promised
// "read on one thread, send on another" without sharing the stream between threads.
class Loop {
 public:
  // The guard keeps ioc_.run() from returning while there is no work. The thread must be the last
  // member, since it uses the context as soon as it starts.
  Loop() : guard_(asio::make_work_guard(ioc_)), thread_([this] { ioc_.run(); }) {}
  ~Loop() { join(); }

  asio::io_context& ioc() { return ioc_; }
  // False after join(). close_network() checks it because work posted to an ended loop would never
  // run and its caller would wait forever.
  bool running() const { return thread_.joinable(); }

  // Ends the thread; handlers still pending (such as the stream's handshake timer) are
  // dropped, so only call this when nobody waits on the loop any more.
  void join() {
    // Makes a second call do nothing: ~BeastConnection joins first, and ~Loop joins again.
    if (!thread_.joinable()) return;
    guard_.reset();
    // Dropping the guard alone would leave run() going until the pending operations end; stop()
    // makes it return without them.
    ioc_.stop();
    thread_.join();
  }

  // Calls `start(done)` on the loop thread and waits for `done`. When `timeout` passes first,
  // `on_timeout` runs on the loop (it must make the operation finish) and the wait goes on.
  template <typename Start>
  error_code run(Start&& start, std::optional<Millis> timeout = std::nullopt,
                 std::function<void()> on_timeout = {}) {
    // Shared because Done is a std::function, which must be copyable, and a promise is not. `done`
    // must be called exactly once: a second set_value() throws.
    auto promise = std::make_shared<std::promise<error_code>>();
    std::future<error_code> future = promise->get_future();
    // `start` and what it captures can be taken by reference because this call does not return
    // before `done` has run. Never call run() from the loop thread: it would wait for a handler
    // that only that same thread can run.
    asio::post(ioc_, [&start, promise] {
      start(Done([promise](error_code ec) { promise->set_value(ec); }));
    });
    // Without `on_timeout` a passed timeout changes nothing, and the wait below has no limit of
    // its own.
    if (timeout && future.wait_for(*timeout) == std::future_status::timeout && on_timeout) {
      asio::post(ioc_, on_timeout);
    }
    return future.get();
  }

 private:
  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::thread thread_;
};

// The words read() puts after the number in its error text. A code not listed, such as 1012 or
// 3000, gives an empty string.
std::string close_name(int code) {
  switch (code) {
    case 1000: return "(normal)";
    case 1001: return "(going away)";
    case 1002: return "(protocol error)";
    case 1003: return "(unsupported data)";
    case 1005: return "(no status)";
    case 1006: return "(abnormal closure)";
    case 1007: return "(invalid payload data)";
    case 1008: return "(policy violation)";
    case 1009: return "(message too big)";
    case 1010: return "(mandatory extension missing)";
    case 1011: return "(internal server error)";
    case 1015: return "(TLS handshake error)";
    default: return "";
  }
}

// Codes close() may send. 1005, 1006 and 1015 have names above but are refused here, since the
// protocol reserves them for reporting locally and forbids them in a close frame. 3000 to 4999 are
// left to libraries and applications.
bool valid_close_code(int code) {
  if (code >= 3000 && code <= 4999) return true;
  switch (code) {
    case 1000: case 1001: case 1002: case 1003: case 1007: case 1008: case 1009: case 1010:
    case 1011: case 1012: case 1013: case 1014:
      return true;
    default:
      return false;
  }
}

// Tags the error with kErrClosed, so callers can recognise an ended connection by its code rather
// than its text.
base::Error closed_error(std::string text) {
  return base::Error::coded(std::string(kErrClosed), std::move(text));
}

// The branch has to be `if constexpr`: a plain TCP stream has no constructor that takes a TLS
// context, so the other branch would not compile for it. `ctx` may be null for the plain stream
// but not for TLS, where it is dereferenced.
template <typename Stream>
websocket::stream<Stream> make_stream(asio::io_context& ioc, ssl::context* ctx) {
  if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
    (void)ctx;
    return websocket::stream<Stream>(ioc);
  } else {
    return websocket::stream<Stream>(ioc, *ctx);
  }
}

template <typename Stream>
class BeastConnection final : public Connection {
 public:
  // Members are built in the order they are declared, so loop_ and ctx_ are ready when ws_ is made
  // from them. The parameter has been moved from by then, hence ctx_.get().
  BeastConnection(std::unique_ptr<ssl::context> ctx, std::size_t max_message)
      : ctx_(std::move(ctx)), ws_(make_stream<Stream>(loop_.ioc(), ctx_.get())) {
    ws_.read_message_max(max_message);
    // Each message goes out as one frame instead of being split to fit the write buffer.
    ws_.auto_fragment(false);
  }

  // The socket is closed on the loop thread, so this has to happen before join() ends that thread.
  ~BeastConnection() override {
    close_network();
    loop_.join();
  }

  websocket::stream<Stream>& stream() { return ws_; }
  Loop& loop() { return loop_; }

  base::Result<void> send_text(std::string_view data) override { return send(data, true); }
  base::Result<void> send_binary(std::string_view data) override { return send(data, false); }

  // Blocks until a whole message is in, however many frames it came in. It holds read_mu_ and not
  // write_mu_, so sends go on while a read waits.
  base::Result<Message> read() override {
    std::lock_guard lock(read_mu_);
    if (net_closed_.load()) return base::fail(closed_error("websocket: use of closed network connection"));
    // The loop thread fills both of these on this thread's stack, which works because run() waits
    // for the handler.
    beast::flat_buffer buffer;
    bool text = false;
    error_code ec = loop_.run([&](Done done) {
      ws_.async_read(buffer, [this, done, &text](error_code ec, std::size_t) {
        if (!ec) {
          text = ws_.got_text();
        } else if (ec == websocket::error::closed) {
          // Beast gives 0 for a close frame without a status. It is stored as 1005, so that
          // close_code() stays 0 only while no close has been read.
          int code = ws_.reason().code;
          close_code_.store(code == 0 ? 1005 : code);
          close_reason_ = std::string(ws_.reason().reason.c_str());
        }
        done(ec);
      });
    });
    // A peer closing with 1001 and the reason "bye" gives "websocket: close 1001 (going away):
    // bye".
    if (ec == websocket::error::closed) {
      int code = close_code_.load();
      std::string t = "websocket: close " + std::to_string(code) + " " + close_name(code);
      if (!close_reason_.empty()) t += ": " + close_reason_;
      return base::fail(closed_error(std::move(t)));
    }
    // Other failures, such as a dropped connection or a message over the limit, carry the same
    // error code as a close but leave close_code() as it was.
    if (ec) return base::fail(closed_error("websocket: " + ec.message()));
    Message m;
    m.kind = text ? Message::Kind::text : Message::Kind::binary;
    m.data = beast::buffers_to_string(buffer.data());
    return m;
  }

  base::Result<void> close(int code, std::string_view reason) override {
    if (!valid_close_code(code)) return base::fail("websocket: invalid close code " + std::to_string(code));
    // A control frame holds at most 125 bytes, and the status code takes 2 of them, leaving 123.
    if (reason.size() > 123) return base::fail("websocket: close reason too long");
    // Shared with send(), so a close waits for a message being written, and a send that was
    // waiting behind it then finds net_closed_ set.
    std::lock_guard lock(write_mu_);
    if (net_closed_.load()) return base::fail(closed_error("websocket: use of closed network connection"));
    websocket::close_reason why(static_cast<websocket::close_code>(code),
                              beast::string_view(reason.data(), reason.size()));
    // The operation ends when the peer has answered the close frame. If that takes longer than
    // kCloseWait, closing the socket makes it finish with an error, which lets run() return.
    error_code ec = loop_.run(
        [&](Done done) { ws_.async_close(why, [done](error_code ec) { done(ec); }); }, kCloseWait,
        [this] { beast::get_lowest_layer(ws_).close(); });
    close_network();
    // An abort is what the timeout above leads to, and `closed` means the peer's close came first.
    // The connection is over in both cases, so both count as success.
    if (ec && ec != asio::error::operation_aborted && ec != websocket::error::closed) {
      return base::fail(closed_error("websocket: close: " + ec.message()));
    }
    return {};
  }

  // Takes neither mutex, so it can end a read or send that is blocked on another thread. The
  // exchange lets the first caller alone close the socket. The close runs on the loop because the
  // stream must not be touched from two threads.
  void close_network() override {
    if (net_closed_.exchange(true) || !loop_.running()) return;
    loop_.run([this](Done done) {
      beast::get_lowest_layer(ws_).close();
      done({});
    });
  }

  // 0 until read() has met the peer's close; send() and close() do not set it.
  int close_code() const override { return close_code_.load(); }

 private:
  base::Result<void> send(std::string_view data, bool text) {
    std::lock_guard lock(write_mu_);
    if (net_closed_.load()) return base::fail(closed_error("websocket: use of closed network connection"));
    error_code ec = loop_.run([&](Done done) {
      // The text or binary setting stays on the stream for later messages, so it is set anew for
      // each one, under write_mu_ together with its write.
      ws_.text(text);
      // The bytes are not copied here: `data` has to stay valid until run() returns, which the
      // blocking call ensures.
      ws_.async_write(asio::buffer(data.data(), data.size()),
                      [done](error_code ec, std::size_t) { done(ec); });
    });
    if (ec) return base::fail(closed_error("websocket: " + ec.message()));
    return {};
  }

  Loop loop_;  // first: it must outlive the stream's operations
  // Null for a plain connection. Declared before ws_, which is built from it.
  std::unique_ptr<ssl::context> ctx_;
  websocket::stream<Stream> ws_;
  std::mutex read_mu_;   // one read at a time
  std::mutex write_mu_;  // one write or close at a time
  // Set once and never cleared: a closed connection cannot be opened again.
  std::atomic<bool> net_closed_{false};
  std::atomic<int> close_code_{0};
  std::string close_reason_;  // written on the loop before the waiting read resumes
};

using PlainConnection = BeastConnection<beast::tcp_stream>;
using TlsConnection = BeastConnection<beast::ssl_stream<beast::tcp_stream>>;

// Limits the handshake only. An open connection may stay silent for any length of time, and no
// pings are sent to test it.
websocket::stream_base::timeout quiet_timeouts(Millis handshake) {
  websocket::stream_base::timeout t{};
  t.handshake_timeout = handshake;
  t.idle_timeout = websocket::stream_base::none();
  t.keep_alive_pings = false;
  return t;
}

// A parsed URL: `host` and `port` are for the resolver and the TLS checks, `host_header` and
// `path` for the upgrade request.
struct Target {
  bool tls = false;
  std::string host;         // without brackets
  std::string port;
  std::string host_header;  // as it goes into Host
  std::string path;         // path and query
};

base::Result<Target> parse_url(std::string_view url) {
  Target t;
  auto lower_starts = [&](std::string_view prefix) {
    if (url.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
      if (std::tolower(static_cast<unsigned char>(url[i])) != prefix[i]) return false;
    }
    return true;
  };
  std::string_view rest;
  if (lower_starts("ws://")) {
    rest = url.substr(5);
  } else if (lower_starts("wss://")) {
    t.tls = true;
    rest = url.substr(6);
  } else {
    return base::fail("websocket: bad scheme in \"" + std::string(url) + "\"");
  }
  std::size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  // User information before the last '@' is dropped and is not sent to the server.
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority = authority.substr(at + 1);
  }
  if (authority.empty()) return base::fail("websocket: no host in \"" + std::string(url) + "\"");
  // Taken before the port is split off, so Host carries a port only when the URL names one.
  t.host_header = std::string(authority);
  std::string_view port;
  // An IPv6 address has colons of its own, so the port is looked for after the closing bracket.
  if (authority.front() == '[') {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return base::fail("websocket: bad host in \"" + std::string(url) + "\"");
    t.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return base::fail("websocket: bad host in \"" + std::string(url) + "\"");
      port = after.substr(1);
    }
  } else {
    std::size_t colon = authority.rfind(':');
    // Without a colon the position is npos, and substr() then takes the whole authority.
    t.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (t.host.empty()) return base::fail("websocket: no host in \"" + std::string(url) + "\"");
  for (char c : port) {
    if (c < '0' || c > '9') return base::fail("websocket: bad port in \"" + std::string(url) + "\"");
  }
  t.port = port.empty() ? (t.tls ? "443" : "80") : std::string(port);
  if (std::size_t hash = tail.find('#'); hash != std::string_view::npos) tail = tail.substr(0, hash);
  // A request target must start with '/', so "?x=1" becomes "/?x=1", and a URL with no path asks
  // for "/".
  t.path = tail.empty() ? "/" : tail.front() == '?' ? "/" + std::string(tail) : std::string(tail);
  return t;
}

// Takes a new connection through resolve, connect, TLS and upgrade, in that order. It returns at
// the first failure and leaves the cleanup to the connection's destructor.
template <typename Conn>
base::Result<void> open_client(Conn& conn, const Target& t, const Headers& headers,
                               const DialOptions& options) {
  auto& ws = conn.stream();
  Loop& loop = conn.loop();
  // One deadline for all the steps: with a limit of 10 s, a lookup that takes 3 s leaves 7 s for
  // the rest.
  const auto deadline = std::chrono::steady_clock::now() + options.handshake_timeout;
  auto remaining = [&] {
    auto left = std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now());
    // Never zero or negative: a step that starts after the deadline still gets a valid limit, and
    // soon runs into it.
    return std::max(left, Millis(1));
  };
  const std::string where = "websocket: dial " + t.host_header;

  tcp::resolver resolver(loop.ioc());
  tcp::resolver::results_type endpoints;
  // The TCP stream's own timer does not cover name lookup, so run() does the timing and cancels
  // the resolver.
  error_code ec = loop.run(
      [&](Done done) {
        resolver.async_resolve(t.host, t.port,
                               [&endpoints, done](error_code ec, tcp::resolver::results_type r) {
                                 endpoints = std::move(r);
                                 done(ec);
                               });
      },
      remaining(), [&resolver] { resolver.cancel(); });
  if (ec) return base::fail(where + ": resolve: " + ec.message());

  auto& lowest = beast::get_lowest_layer(ws);
  // From here the stream's timer makes an operation that takes too long fail, so run() needs no
  // timeout.
  lowest.expires_after(remaining());
  ec = loop.run([&](Done done) {
    lowest.async_connect(endpoints, [done](error_code ec, const tcp::endpoint&) { done(ec); });
  });
  if (ec) return base::fail(where + ": connect: " + ec.message());

  if constexpr (!std::is_same_v<Conn, PlainConnection>) {
    auto& tls = ws.next_layer();
    error_code addr_ec;
    // Parsed only to see whether the host is an address: an error means it is a name.
    asio::ip::make_address(t.host, addr_ec);
    // Server names go in the handshake; addresses may not.
    if (addr_ec && !SSL_set_tlsext_host_name(tls.native_handle(), t.host.c_str())) {
      return base::fail(where + ": cannot set the TLS server name");
    }
    tls.set_verify_mode(ssl::verify_peer);
    // The certificate must lead to a trusted root and also name this host, or the handshake fails.
    // Both settings must be in place before it starts.
    tls.set_verify_callback(ssl::host_name_verification(t.host));
    lowest.expires_after(remaining());
    ec = loop.run([&](Done done) {
      tls.async_handshake(ssl::stream_base::client, [done](error_code ec) { done(ec); });
    });
    if (ec) return base::fail(where + ": tls: " + ec.message());
  }

  // The WebSocket layer keeps its own handshake timer from here. A deadline left on the TCP stream
  // would later cut off an open connection.
  lowest.expires_never();
  ws.set_option(quiet_timeouts(remaining()));
  // Runs while Beast builds the upgrade request. Beast's User-Agent is removed first, so one is
  // sent only if `headers` has it. insert() adds and does not replace, so a repeated name is sent
  // repeatedly.
  ws.set_option(websocket::stream_base::decorator([&headers](websocket::request_type& req) {
    req.erase(bhttp::field::user_agent);
    for (const auto& [name, value] : headers) req.insert(name, value);
  }));
  websocket::response_type res;
  ec = loop.run([&](Done done) {
    ws.async_handshake(res, t.host_header, t.path, [done](error_code ec) { done(ec); });
  });
  if (ec == websocket::error::upgrade_declined || (ec && res.result_int() != 0 && res.result_int() != 101)) {
    // A server that refuses with 403, say, gives kErrBadHandshake and a text ending in "status
    // 403".
    return base::fail(base::Error::coded(std::string(kErrBadHandshake),
                                         where + ": bad handshake: status " +
                                             std::to_string(res.result_int())));
  }
  if (ec) return base::fail(where + ": " + ec.message());
  return {};
}

}  // namespace

// Returns a connection ready for messages. On failure the half-open one is destroyed here, which
// closes its socket and ends its thread.
base::Result<std::unique_ptr<Connection>> dial(std::string_view url, const Headers& headers,
                                               const DialOptions& options) {
  auto target = parse_url(url);
  if (!target) return std::unexpected(target.error());
  if (!target->tls) {
    auto conn = std::make_unique<PlainConnection>(nullptr, options.max_message_size);
    if (auto r = open_client(*conn, *target, headers, options); !r) return std::unexpected(r.error());
    return conn;
  }
  auto ctx = std::make_unique<ssl::context>(ssl::context::tls_client);
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  error_code ec;
  // Roots given by the caller take the place of the system's and are not added to them.
  if (options.trusted_roots_pem.empty()) {
    ctx->set_default_verify_paths(ec);
  } else {
    ctx->add_certificate_authority(
        asio::buffer(options.trusted_roots_pem.data(), options.trusted_roots_pem.size()), ec);
  }
  if (ec) return base::fail("websocket: trusted roots: " + ec.message());
  // The context must be fully set up by now, as the stream takes over settings such as the lowest
  // TLS version when it is built.
  auto conn = std::make_unique<TlsConnection>(std::move(ctx), options.max_message_size);
  if (auto r = open_client(*conn, *target, headers, options); !r) return std::unexpected(r.error());
  return conn;
}

namespace detail {

base::Result<std::unique_ptr<Connection>> accept(int fd, const UpgradeRequest& request) {
  // The server end has no options of its own and takes the dialling side's default message limit.
  auto conn = std::make_unique<PlainConnection>(nullptr, DialOptions{}.max_message_size);
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  error_code ec;
  auto& ws = conn->stream();
  // Asio has to be told the socket's address family, which getsockname() supplied. Whatever is not
  // IPv6 is taken as IPv4.
  beast::get_lowest_layer(ws).socket().assign(ss.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
  // The stream owns `fd` only after a successful assign, so it is closed by hand here. On later
  // failures the connection's destructor closes it.
  if (ec) {
    ::close(fd);
    return base::fail("websocket: upgrade: " + ec.message());
  }
  // The request has already been read from the socket, so it is rebuilt here, and async_accept()
  // answers it without reading one.
  bhttp::request<bhttp::empty_body> req;
  req.method(bhttp::verb::get);
  req.target(request.target);
  req.version(11);
  for (const auto& [name, value] : request.headers) req.insert(name, value);

  ws.set_option(quiet_timeouts(std::chrono::seconds(30)));
  // Beast's Server header is left out of the 101 response.
  ws.set_option(websocket::stream_base::decorator(
      [](websocket::response_type& res) { res.erase(bhttp::field::server); }));
  ec = conn->loop().run([&](Done done) { ws.async_accept(req, [done](error_code ec) { done(ec); }); });
  if (ec) return base::fail("websocket: upgrade: " + ec.message());
  return conn;
}

}  // namespace detail

}  // namespace ws
