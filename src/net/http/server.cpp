#include "net/http/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <list>
#include <mutex>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include "net/http/content_type.h"
#include "net/http/http_date.h"
#include "net/ws/detail/accept.h"

namespace http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// ---------------------------------------------------------------------------------------------
// Listener

struct Listener::Impl {
  std::mutex mu;  // guards the fields below
  int fd = -1;
  int wake_fd = -1;
  bool closed = false;
  bool serving = false;
  std::uint16_t port = 0;

  ~Impl() {
    if (fd >= 0) ::close(fd);
    if (wake_fd >= 0) ::close(wake_fd);
  }
};

Listener::Listener(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
Listener::Listener(Listener&&) noexcept = default;
Listener& Listener::operator=(Listener&&) noexcept = default;
Listener::~Listener() {
  if (impl_) (void)close();
}

base::Result<Listener> Listener::listen(std::string_view address, std::uint16_t port) {
  std::string addr(address);
  std::string where = (addr.find(':') != std::string::npos ? "[" + addr + "]" : addr) + ":" +
                      std::to_string(port);
  sockaddr_storage ss{};
  socklen_t len = 0;
  int family = AF_INET;
  if (auto* v4 = reinterpret_cast<sockaddr_in*>(&ss); inet_pton(AF_INET, addr.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    len = sizeof(sockaddr_in);
  } else if (auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
             inet_pton(AF_INET6, addr.c_str(), &v6->sin6_addr) == 1) {
    family = AF_INET6;
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    len = sizeof(sockaddr_in6);
  } else {
    return base::fail("listen tcp " + where + ": not a numeric address");
  }

  auto impl = std::make_shared<Impl>();
  auto os_fail = [&](std::string_view op) {
    return base::fail("listen tcp " + where + ": " + std::string(op) + ": " + std::strerror(errno));
  };
  impl->fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (impl->fd < 0) return os_fail("socket");
  int one = 1;
  // Lets a restarted program take its port back while old connections linger in TIME_WAIT.
  ::setsockopt(impl->fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(impl->fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) return os_fail("bind");
  if (::listen(impl->fd, SOMAXCONN) != 0) return os_fail("listen");
  sockaddr_storage bound{};
  socklen_t blen = sizeof bound;
  if (::getsockname(impl->fd, reinterpret_cast<sockaddr*>(&bound), &blen) != 0) {
    return os_fail("getsockname");
  }
  impl->port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&bound)->sin_port
                                       : reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
  impl->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl->wake_fd < 0) return os_fail("eventfd");
  return Listener(std::move(impl));
}

std::uint16_t Listener::port() const { return impl_ ? impl_->port : 0; }

base::Result<void> Listener::close() {
  if (!impl_) return {};
  std::lock_guard lock(impl_->mu);
  if (impl_->closed) return {};
  impl_->closed = true;
  if (impl_->serving) {
    // The serving thread is in poll() on the socket: it closes it itself once woken.
    std::uint64_t one = 1;
    if (::write(impl_->wake_fd, &one, sizeof one) < 0) {
      return base::fail(std::string("close listener: ") + std::strerror(errno));
    }
    return {};
  }
  if (impl_->fd >= 0 && ::close(impl_->fd) != 0) {
    impl_->fd = -1;
    return base::fail(std::string("close listener: ") + std::strerror(errno));
  }
  impl_->fd = -1;
  return {};
}

// ---------------------------------------------------------------------------------------------
// Connections

namespace {

constexpr std::size_t kMaxHeaderBytes = 1 << 20;
// Replies up to this size are sent in one piece with a Content-Length.
constexpr std::size_t kReplyBuffer = 64 * 1024;

struct ServerState;

struct ConnState {
  int fd = -1;        // -1 once closed or handed over; guarded by ServerState::mu
  bool idle = true;   // waiting for the next request; guarded by ServerState::mu
  std::atomic<bool> done{false};
  std::thread thread;
};

struct ServerState {
  Handler handler;
  asio::io_context ioc;  // only hosts the sockets' services: every call is synchronous
  std::mutex mu;         // guards stopping and each ConnState's fd and idle
  bool stopping = false;
  std::list<ConnState> conns;  // touched by the accepting thread only
};

std::string_view sv(boost::beast::string_view s) { return {s.data(), s.size()}; }

bool body_allowed(int status) { return !(status >= 100 && status < 200) && status != 204 && status != 304; }

std::string sanitize_value(std::string_view v) {
  std::string out(v);
  for (char& c : out) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return out;
}

bool valid_field_name(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (c <= ' ' || c >= 0x7f || c == ':') return false;
  }
  return true;
}

bool has_token(const Header& h, std::string_view name, std::string_view token) {
  for (const std::string& value : h.values(name)) {
    std::string_view rest = value;
    while (!rest.empty()) {
      std::size_t comma = rest.find(',');
      std::string_view t = rest.substr(0, comma);
      while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
      while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
      if (t.size() == token.size() &&
          std::equal(t.begin(), t.end(), token.begin(), [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) ==
                   std::tolower(static_cast<unsigned char>(b));
          })) {
        return true;
      }
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return false;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// The host part of an Origin such as "http://127.0.0.1:8080".
std::string_view origin_host(std::string_view origin) {
  std::size_t sep = origin.find("://");
  if (sep == std::string_view::npos) return {};
  std::string_view rest = origin.substr(sep + 3);
  return rest.substr(0, rest.find('/'));
}

std::string endpoint_text(const tcp::endpoint& ep) {
  std::string a = ep.address().to_string();
  if (ep.address().is_v6()) a = "[" + a + "]";
  return a + ":" + std::to_string(ep.port());
}

class ConnWriter : public ResponseWriter {
 public:
  ConnWriter(ServerState& server, ConnState& conn, tcp::socket& sock,
             const bhttp::request<bhttp::string_body>& raw, const Request& req)
      : server_(server), conn_(conn), sock_(sock), raw_(raw), head_only_(req.method == "HEAD"),
        keep_alive_(raw.keep_alive()), version_(raw.version()) {}

  Header& header() override { return header_; }

  void write_header(int status) override {
    if (wrote_ || hijacked_) return;
    if (status < 100 || status > 999) status = 500;
    status_ = status;
    wrote_ = true;
    sent_header_ = header_;
  }

  base::Result<void> write(std::string_view data) override {
    if (hijacked_) return base::fail("http: connection has been hijacked");
    if (!wrote_) write_header(200);
    if (!body_allowed(status_)) {
      return base::fail("http: request method or response status code does not allow body");
    }
    if (failed_) return base::fail("http: connection lost");
    if (!started_) {
      buffer_.append(data);
      if (buffer_.size() >= kReplyBuffer) {
        send_head(false);
        send_body(std::exchange(buffer_, {}));
      }
    } else {
      send_body(data);
    }
    if (failed_) return base::fail("http: connection lost");
    if (too_long_) return base::fail("http: wrote more than the declared Content-Length");
    return {};
  }

  void flush() override {
    if (hijacked_ || failed_) return;
    if (!wrote_) write_header(200);
    if (!started_) {
      send_head(false);
      send_body(std::exchange(buffer_, {}));
    }
  }

  bool wrote_header() const override { return wrote_; }

  base::Result<std::unique_ptr<ws::Connection>> hijack_websocket(const Request& req) override;

  // Completes the reply after the handler returned; false when the connection must close.
  bool finish() {
    if (hijacked_) return false;
    if (!wrote_) write_header(200);
    if (!started_) {
      send_head(true);
      send_body(std::exchange(buffer_, {}));
    } else if (chunked_ && !failed_) {
      write_raw("0\r\n\r\n");
    }
    if (declared_length_ >= 0 && !head_only_ && body_allowed(status_) &&
        written_ != declared_length_) {
      close_after_ = true;  // the client cannot find the end of this reply
    }
    return !failed_ && !close_after_;
  }

  bool hijacked() const { return hijacked_; }

 private:
  void write_raw(std::string_view bytes) {
    if (failed_ || bytes.empty()) return;
    error_code ec;
    asio::write(sock_, asio::buffer(bytes.data(), bytes.size()), ec);
    if (ec) failed_ = true;
  }

  void send_head(bool complete) {
    started_ = true;
    Header& h = sent_header_;
    const bool allowed = body_allowed(status_);
    if (!allowed) {
      h.del("Content-Length");
      h.del("Transfer-Encoding");
    } else {
      if (!h.has("Content-Type") && h.get("Content-Encoding").empty() &&
          !h.has("Transfer-Encoding") && !buffer_.empty()) {
        h.set("Content-Type", std::string(detect_content_type(buffer_)));
      }
      h.del("Transfer-Encoding");
      if (h.has("Content-Length")) {
        std::string cl = h.get("Content-Length");
        char* end = nullptr;
        long long v = std::strtoll(cl.c_str(), &end, 10);
        if (cl.empty() || end == nullptr || *end != '\0' || v < 0) {
          h.del("Content-Length");
        } else {
          declared_length_ = v;
        }
      }
      if (declared_length_ < 0) {
        if (complete) {
          if (!head_only_ || !buffer_.empty()) {
            h.set("Content-Length", std::to_string(buffer_.size()));
          }
        } else if (!head_only_) {
          if (version_ >= 11) {
            chunked_ = true;
            h.set("Transfer-Encoding", "chunked");
          } else {
            close_after_ = true;  // the end of the connection marks the end of the body
          }
        }
      }
    }
    if (!h.has("Date")) h.set("Date", format_http_date(std::chrono::system_clock::now()));
    bool stopping;
    {
      std::lock_guard lock(server_.mu);
      stopping = server_.stopping;
    }
    if (has_token(h, "Connection", "close") || !keep_alive_ || stopping) close_after_ = true;
    if (close_after_) {
      if (version_ >= 11) h.set("Connection", "close");
      else h.del("Connection");
    } else if (version_ < 11) {
      h.set("Connection", "keep-alive");
    }

    std::string head = "HTTP/1.1 " + std::to_string(status_) + " ";
    std::string_view text = status_text(status_);
    head += text.empty() ? "status code " + std::to_string(status_) : std::string(text);
    head += "\r\n";
    for (const auto& [name, values] : h.all()) {
      if (!valid_field_name(name)) continue;
      for (const std::string& v : values) {
        head += name;
        head += ": ";
        head += sanitize_value(v);
        head += "\r\n";
      }
    }
    head += "\r\n";
    write_raw(head);
  }

  void send_body(std::string_view data) {
    if (data.empty() || head_only_ || !body_allowed(status_)) return;
    if (declared_length_ >= 0) {
      std::int64_t room = declared_length_ - written_;
      if (static_cast<std::int64_t>(data.size()) > room) {
        too_long_ = true;
        data = data.substr(0, static_cast<std::size_t>(std::max<std::int64_t>(room, 0)));
      }
    }
    written_ += static_cast<std::int64_t>(data.size());
    if (chunked_) {
      char size[32];
      std::snprintf(size, sizeof size, "%zx\r\n", data.size());
      write_raw(size);
      write_raw(data);
      write_raw("\r\n");
    } else {
      write_raw(data);
    }
  }

  ServerState& server_;
  ConnState& conn_;
  tcp::socket& sock_;
  const bhttp::request<bhttp::string_body>& raw_;
  const bool head_only_;
  const bool keep_alive_;
  const unsigned version_;

  Header header_;
  Header sent_header_;  // the header as it was when the status was written
  int status_ = 0;
  bool wrote_ = false;
  bool started_ = false;
  bool chunked_ = false;
  bool failed_ = false;
  bool too_long_ = false;
  bool close_after_ = false;
  bool hijacked_ = false;
  std::int64_t declared_length_ = -1;
  std::int64_t written_ = 0;
  std::string buffer_;
};

base::Result<std::unique_ptr<ws::Connection>> ConnWriter::hijack_websocket(const Request& req) {
  constexpr std::string_view kNotWs = "websocket: the client is not using the websocket protocol: ";
  if (hijacked_) return base::fail("websocket: connection already taken over");
  if (wrote_) return base::fail("websocket: the reply has already been started");
  if (!has_token(req.header, "Connection", "upgrade")) {
    return base::fail(std::string(kNotWs) + "'upgrade' token not found in 'Connection' header");
  }
  if (!has_token(req.header, "Upgrade", "websocket")) {
    return base::fail(std::string(kNotWs) + "'websocket' token not found in 'Upgrade' header");
  }
  if (req.method != "GET") return base::fail(std::string(kNotWs) + "request method is not GET");
  if (!has_token(req.header, "Sec-Websocket-Version", "13")) {
    return base::fail("websocket: unsupported version: 13 not found in 'Sec-Websocket-Version' header");
  }
  if (req.header.get("Sec-Websocket-Key").empty()) {
    return base::fail("websocket: not a websocket handshake: 'Sec-WebSocket-Key' header is missing or blank");
  }
  // A page of another site may open WebSockets to this loopback door from the user's browser;
  // only pages served by this door (or clients that send no Origin) may upgrade.
  if (std::string origin = req.header.get("Origin"); !origin.empty()) {
    if (!iequals(origin_host(origin), req.host)) {
      return base::fail("websocket: request origin not allowed");
    }
  }

  ws::detail::UpgradeRequest up;
  up.target = std::string(raw_.target());
  for (const auto& field : raw_) {
    up.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  int fd;
  {
    std::lock_guard lock(server_.mu);
    conn_.fd = -1;  // from now on the WebSocket owns the socket
  }
  error_code ec;
  fd = sock_.release(ec);
  hijacked_ = true;
  if (ec) return base::fail("websocket: cannot take over the connection: " + ec.message());
  return ws::detail::accept(fd, up);
}

void write_plain_error(tcp::socket& sock, int status) {
  std::string text = std::to_string(status) + " " + std::string(status_text(status));
  std::string reply = "HTTP/1.1 " + text +
                      "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" + text;
  error_code ec;
  asio::write(sock, asio::buffer(reply), ec);
}

Request make_request(bhttp::request<bhttp::string_body>& raw, const tcp::socket& sock) {
  Request req;
  req.method = std::string(raw.method_string());
  req.request_uri = std::string(raw.target());
  for (const auto& field : raw) {
    if (iequals(sv(field.name_string()), "Host")) {
      if (req.host.empty()) req.host = std::string(field.value());
      continue;  // the host travels in its own field
    }
    req.header.add(sv(field.name_string()), std::string(field.value()));
  }
  error_code ec;
  auto ep = sock.remote_endpoint(ec);
  if (!ec) req.remote_addr = endpoint_text(ep);
  req.body = std::move(raw.body());
  return req;
}

void serve_connection(ServerState& server, ConnState& conn, int fd) {
  tcp::socket sock(server.ioc);
  {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    error_code ec;
    sock.assign(ss.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
    if (ec) {
      std::lock_guard lock(server.mu);
      conn.fd = -1;
      ::close(fd);
      return;
    }
  }
  beast::flat_buffer buffer;
  bool hijacked = false;
  while (true) {
    if (buffer.size() == 0) {
      {
        std::lock_guard lock(server.mu);
        if (server.stopping) break;
        conn.idle = true;
      }
      error_code ec;
      std::size_t n = sock.read_some(buffer.prepare(4096), ec);
      if (ec) break;
      buffer.commit(n);
    }
    {
      std::lock_guard lock(server.mu);
      conn.idle = false;
    }

    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(kMaxHeaderBytes);
    parser.body_limit(kMaxBodyBytes);
    error_code ec;
    bhttp::read_header(sock, buffer, parser, ec);
    if (ec) {
      if (ec == bhttp::error::header_limit) write_plain_error(sock, 431);
      else if (ec == bhttp::error::body_limit) write_plain_error(sock, 413);
      else if (ec != bhttp::error::end_of_stream && ec != asio::error::eof) write_plain_error(sock, 400);
      break;
    }
    if (parser.content_length() && *parser.content_length() > kMaxBodyBytes) {
      write_plain_error(sock, 413);
      break;
    }
    if (iequals(sv(parser.get()[bhttp::field::expect]), "100-continue") && parser.get().version() >= 11) {
      error_code wec;
      asio::write(sock, asio::buffer(std::string_view("HTTP/1.1 100 Continue\r\n\r\n")), wec);
      if (wec) break;
    }
    bhttp::read(sock, buffer, parser, ec);
    if (ec) {
      if (ec == bhttp::error::body_limit) write_plain_error(sock, 413);
      else write_plain_error(sock, 400);
      break;
    }
    bhttp::request<bhttp::string_body> raw = parser.release();
    Request req = make_request(raw, sock);
    std::string target_error;
    if (!Request::parse_target(req.request_uri, req, &target_error)) {
      write_plain_error(sock, 400);
      break;
    }

    ConnWriter writer(server, conn, sock, raw, req);
    bool keep = false;
    try {
      server.handler(req, writer);
      keep = writer.finish();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "http: panic serving %s: %s\n", req.remote_addr.c_str(), e.what());
      if (!writer.wrote_header() && !writer.hijacked()) write_plain_error(sock, 500);
    } catch (...) {
      std::fprintf(stderr, "http: panic serving %s\n", req.remote_addr.c_str());
      if (!writer.wrote_header() && !writer.hijacked()) write_plain_error(sock, 500);
    }
    if (writer.hijacked()) {
      hijacked = true;
      break;
    }
    if (!keep) break;
  }
  if (!hijacked) {
    {
      std::lock_guard lock(server.mu);
      conn.fd = -1;
    }
    error_code ec;
    sock.shutdown(tcp::socket::shutdown_both, ec);
    sock.close(ec);
  }
}

void reap(ServerState& server) {
  for (auto it = server.conns.begin(); it != server.conns.end();) {
    if (it->done.load()) {
      it->thread.join();
      it = server.conns.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace

base::Result<void> Server::serve(Listener& listener, Handler handler) {
  std::shared_ptr<Listener::Impl> l = listener.impl_;
  if (!l) return base::fail("http: serve on a moved-from listener");
  int listen_fd;
  int wake_fd;
  {
    std::lock_guard lock(l->mu);
    if (l->closed) return {};
    if (l->serving) return base::fail("http: listener is already being served");
    l->serving = true;
    listen_fd = l->fd;
    wake_fd = l->wake_fd;
  }

  ServerState server;
  server.handler = std::move(handler);
  base::Result<void> result;
  while (true) {
    pollfd fds[2] = {{listen_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    int rc = ::poll(fds, 2, -1);
    if (rc < 0) {
      if (errno == EINTR) continue;
      result = base::fail(std::string("accept: poll: ") + std::strerror(errno));
      break;
    }
    if (fds[1].revents != 0) break;
    if (fds[0].revents == 0) continue;
    int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      int err = errno;
      if (err == EINTR || err == EAGAIN || err == ECONNABORTED || err == EPROTO) continue;
      if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
        // Out of descriptors: wait for connections to end instead of spinning.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        reap(server);
        continue;
      }
      result = base::fail(std::string("accept: ") + std::strerror(err));
      break;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    reap(server);
    ConnState& conn = server.conns.emplace_back();
    conn.fd = fd;
    conn.thread = std::thread([&server, &conn, fd] {
      serve_connection(server, conn, fd);
      conn.done.store(true);
    });
  }

  {
    std::lock_guard lock(l->mu);
    l->closed = true;
    l->serving = false;
    if (l->fd >= 0) ::close(l->fd);
    l->fd = -1;
  }
  {
    std::lock_guard lock(server.mu);
    server.stopping = true;
    for (ConnState& c : server.conns) {
      // Waking the blocked read ends the connection; busy ones end after their reply.
      if (c.idle && c.fd >= 0) ::shutdown(c.fd, SHUT_RDWR);
    }
  }
  for (ConnState& c : server.conns) c.thread.join();
  server.conns.clear();
  return result;
}

}  // namespace http
