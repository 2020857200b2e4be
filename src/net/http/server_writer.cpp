// The reply writer: the head built from the header map as it was when the status was written,
// a short reply sent whole with its length, a long or flushed one chunked, each write one
// sendmsg where the socket takes it; and the hand-over of a connection to the WebSocket.
#include "net/http/detail/conn_writer.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <utility>

#include "base/fs.h"
#include "base/socket.h"
#include "base/strings.h"
#include "net/http/content_type.h"
#include "net/http/http_date.h"
#include "net/http/url.h"
#include "net/ws/accept.h"

namespace http::detail {

namespace {

// Replies up to this size are sent in one piece with a Content-Length.
constexpr std::size_t kReplyBuffer = 64 * 1024;

bool body_allowed(int status) { return !(status >= 100 && status < 200) && status != 204 && status != 304; }

bool valid_field_name(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (c <= ' ' || c >= 0x7f || c == ':') return false;
  }
  return true;
}

bool has_token(const Header& h, std::string_view name, std::string_view token) {
  for (const std::string& value : h.values(name)) {
    if (base::list_has_token(value, token)) return true;
  }
  return false;
}

// "host[:port]" of an Origin such as "http://127.0.0.1:8080", as a Host header names it.
std::optional<std::string> origin_authority(std::string_view origin) {
  auto parts = split_url(origin);
  if (!parts || !parts->target.empty()) return std::nullopt;
  return parts->port.empty() ? parts->host : parts->host + ":" + parts->port;
}

// A reply written after its handler returned (ConnWriter::reply_later): held whole, then sent
// with its length when the writer goes, and the connection ends. It starts with the headers the
// request's writer held at the hand-over, so that what stood before the handler (the route
// table's reply headers) goes with the later reply too.
class LaterWriter final : public ResponseWriter {
 public:
  LaterWriter(int fd, bool head_only, Header header) : fd_(fd), head_only_(head_only), header_(std::move(header)) {}
  ~LaterWriter() override {
    if (!wrote_) write_header(200);
    Header& h = sent_header_;
    const bool allowed = body_allowed(status_);
    h.del("Transfer-Encoding");
    h.del("Content-Length");
    if (allowed) {
      if (!h.has("Content-Type") && !body_.empty()) h.set("Content-Type", std::string(detect_content_type(body_)));
      h.set("Content-Length", std::to_string(body_.size()));
    }
    if (!h.has("Date")) h.set("Date", format_http_date(std::chrono::system_clock::now()));
    h.set("Connection", "close");
    std::string reply = "HTTP/1.1 " + std::to_string(status_) + " ";
    std::string_view text = status_text(status_);
    reply += text.empty() ? "status code " + std::to_string(status_) : std::string(text);
    reply += "\r\n";
    for (const auto& [name, values] : h.all()) {
      if (!valid_field_name(name)) continue;
      for (const std::string& v : values) {
        // A value put into the map past set() and add() is held to their rule here.
        if (Header::valid_value(v)) reply += name + ": " + v + "\r\n";
      }
    }
    reply += "\r\n";
    if (allowed && !head_only_) reply += body_;
    (void)write_all(fd_, reply);
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
  }
  LaterWriter(const LaterWriter&) = delete;
  LaterWriter& operator=(const LaterWriter&) = delete;

  Header& header() override { return header_; }
  void write_header(int status) override {
    if (wrote_) return;
    status_ = status < 100 || status > 999 ? 500 : status;
    wrote_ = true;
    sent_header_ = header_;
  }
  base::Result<void> write(std::string_view data) override {
    if (!wrote_) write_header(200);
    if (!body_allowed(status_)) return base::fail("http: request method or response status code does not allow body");
    body_.append(data);
    return {};
  }
  bool wrote_header() const override { return wrote_; }
  bool client_gone() const override {
    pollfd p{fd_, POLLRDHUP, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
  }

 private:
  const int fd_;
  const bool head_only_;
  Header header_;
  Header sent_header_;
  int status_ = 0;
  bool wrote_ = false;
  std::string body_;
};

}  // namespace

bool write_all(int fd, std::string_view bytes) { return base::send_all(fd, bytes).has_value(); }

void ConnWriter::write_header(int status) {
  if (wrote_ || hijacked_) return;
  if (status < 100 || status > 999) status = 500;
  status_ = status;
  wrote_ = true;
  sent_header_ = header_;
}

base::Result<void> ConnWriter::write(std::string_view data) {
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

void ConnWriter::flush() {
  if (hijacked_ || failed_) return;
  send_what_is_held(200);
}

void ConnWriter::send_what_is_held(int status) {
  if (!wrote_) write_header(status);
  if (!started_) {
    send_head(false);
    send_body(std::exchange(buffer_, {}));
  }
}

bool ConnWriter::client_gone() const {
  if (hijacked_ || failed_) return true;
  pollfd p{fd_, POLLRDHUP, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

void ConnWriter::abort() {
  if (hijacked_ || failed_) return;
  send_what_is_held(500);
  failed_ = true;
  close_after_ = true;
}

bool ConnWriter::finish() {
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

// Sends the parts in one system call where the socket takes them, after the head if it is
// still waiting: a small reply leaves as one segment instead of a head and a body.
void ConnWriter::send_parts(std::initializer_list<std::string_view> parts) {
  if (failed_) {
    head_.clear();
    return;
  }
  iovec iov[4];
  std::size_t count = 0;
  if (!head_.empty()) iov[count++] = {head_.data(), head_.size()};
  for (std::string_view part : parts) {
    if (!part.empty() && count < std::size(iov)) iov[count++] = {const_cast<char*>(part.data()), part.size()};
  }
  // Blocking sends: any failure (a peer that has gone, the stall limit of SO_SNDTIMEO) ends the
  // reply.
  auto sent = base::send_iov_all(fd_, std::span(iov, count), 0,
                                 [](int, std::size_t) { return std::unexpected(base::Error()); });
  if (!sent) failed_ = true;
  head_.clear();
}

void ConnWriter::send_head(bool complete) {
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
  if (has_token(h, "Connection", "close") || !keep_alive_ || server_.stopping.load()) close_after_ = true;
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
      if (!Header::valid_value(v)) continue;  // put into the map past set() and add()
      head += name;
      head += ": ";
      head += v;
      head += "\r\n";
    }
  }
  head += "\r\n";
  head_ = std::move(head);  // sent with the first body bytes, or alone by send_body
}

void ConnWriter::send_body(std::string_view data) {
  if (data.empty() || head_only_ || !body_allowed(status_)) {
    send_parts({});
    return;
  }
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
    int n = std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    send_parts({std::string_view(size, static_cast<std::size_t>(n)), data, "\r\n"});
  } else {
    send_parts({data});
  }
}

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
  if (req.header.has("Origin")) {
    auto authority = origin_authority(req.header.get("Origin"));
    if (!authority || !base::iequals(*authority, req.host)) {
      return base::fail(base::Error::status(403, "websocket-origin", "websocket: request origin not allowed"));
    }
  }

  // The places kept for the door's own requests are never taken by an upgrade, nor by the
  // connection of one refused: it ends after its refusal.
  auto places = server_.places;
  std::size_t upgraded = places->upgraded.load();
  do {
    if (upgraded >= places->most_upgraded) {
      close_after_ = true;
      return base::fail(base::Error::status(503, "door-full",
                                            "websocket: every place of the door for upgraded connections is taken"));
    }
  } while (!places->upgraded.compare_exchange_weak(upgraded, upgraded + 1));

  ws::UpgradeRequest up;
  up.target = std::string(raw_.target());
  for (const auto& field : raw_) {
    up.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  // The bytes read past the request's head are the WebSocket's first.
  up.read_ahead.assign(static_cast<const char*>(conn_.buffer.data().data()), conn_.buffer.size());
  conn_.buffer.consume(conn_.buffer.size());
  {
    std::lock_guard lock(conn_.mu);
    conn_.fd = -1;  // from now on the WebSocket owns the socket
  }
  (void)::epoll_ctl(conn_.poller.fd, EPOLL_CTL_DEL, fd_, nullptr);
  hijacked_ = true;
  // The connection's place passes to the WebSocket, which gives it up when its socket closes.
  server_.release(conn_);
  return ws::accept(fd_, up, [places] {
    places->upgraded.fetch_sub(1);
    places->wake();
  });
}

std::unique_ptr<ResponseWriter> ConnWriter::reply_later() {
  if (hijacked_ || wrote_) return nullptr;
  {
    std::lock_guard lock(conn_.mu);
    conn_.fd = -1;  // from now on the later reply owns the socket
  }
  (void)::epoll_ctl(conn_.poller.fd, EPOLL_CTL_DEL, fd_, nullptr);
  hijacked_ = true;
  server_.release(conn_);
  return std::make_unique<LaterWriter>(fd_, head_only_, std::move(header_));
}

void write_plain_error(int fd, int status) {
  std::string text = std::to_string(status) + " " + std::string(status_text(status));
  std::string reply = "HTTP/1.1 " + text +
                      "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" + text;
  (void)write_all(fd, reply);
}

}  // namespace http::detail
