#include "net/http/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <initializer_list>
#include <limits>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/read.hpp>

#include "base/fs.h"
#include "base/strings.h"
#include "net/http/content_type.h"
#include "net/http/http_date.h"
#include "net/http/peer_user.h"
#include "net/http/site_rules.h"
#include "net/http/url.h"
#include "net/ws/accept.h"

namespace http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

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
// Room kept in a connection's read buffer, so that the parser reads in steps of its largest
// size (64 KiB) instead of a few hundred bytes.
constexpr std::size_t kReadBuffer = 128 * 1024;
// Pause after accept fails for want of descriptors or memory, unless a connection ends first.
constexpr int kAcceptBackoffMs = 100;
// How long every worker of a poller may be busy, with none taking a connection, before one
// more is added. Workers of a busy machine wait for a core or for the log file for a few
// milliseconds now and then: a shorter time adds workers that only contend for the cores.
constexpr std::chrono::milliseconds kWorkerStall{20};
// A reply write that makes no progress for this long fails and ends its connection.
constexpr int kWriteStallSeconds = 30;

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
      if (base::iequals(t, token)) return true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return false;
}

// "host[:port]" of an Origin such as "http://127.0.0.1:8080", as a Host header names it.
std::optional<std::string> origin_authority(std::string_view origin) {
  auto parts = split_url(origin);
  if (!parts || !parts->target.empty()) return std::nullopt;
  return parts->port.empty() ? parts->host : parts->host + ":" + parts->port;
}

std::string peer_text(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
  char text[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    ::inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
    return "[" + std::string(text) + "]:" + std::to_string(ntohs(a->sin6_port));
  }
  auto* a = reinterpret_cast<sockaddr_in*>(&ss);
  ::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
  return std::string(text) + ":" + std::to_string(ntohs(a->sin_port));
}

// Whether the peer of the accepted `fd` is a socket of the program's own user.
bool is_own_user(int fd) {
  auto uid = peer_user(fd);
  return uid && *uid == ::geteuid();
}

// Writes all of `bytes`; false when the peer has gone.
bool write_all(int fd, std::string_view bytes) { return base::send_all(fd, bytes).has_value(); }

// The connection's socket as the parser reads it, each read bounded by a deadline for the
// whole header or by a limit per read for a body. The socket itself stays blocking: a read
// waits in poll() first, so a timed-out read has taken nothing.
class FdStream {
 public:
  explicit FdStream(int fd) : fd_(fd) {}

  int fd() const { return fd_; }

  void set_deadline(Clock::time_point t) {
    deadline_ = t;
    per_read_.reset();
  }
  void set_per_read(std::chrono::milliseconds limit) {
    deadline_.reset();
    per_read_ = limit;
  }

  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers, error_code& ec) {
    ec = {};
    asio::mutable_buffer target;
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
      asio::mutable_buffer b(*it);
      if (b.size() > 0) {
        target = b;
        break;
      }
    }
    if (target.size() == 0) return 0;
    while (true) {
      int timeout_ms = -1;
      if (deadline_) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - Clock::now()).count();
        if (left <= 0) {
          ec = asio::error::timed_out;
          return 0;
        }
        timeout_ms = static_cast<int>(std::min<long long>(left, 1 << 30));
      } else if (per_read_) {
        timeout_ms = static_cast<int>(std::min<long long>(per_read_->count(), 1 << 30));
      }
      pollfd p{fd_, POLLIN, 0};
      int rc = ::poll(&p, 1, timeout_ms);
      if (rc < 0) {
        if (errno == EINTR) continue;
        ec = error_code(errno, boost::system::system_category());
        return 0;
      }
      if (rc == 0) {
        if (deadline_) continue;  // checked against the clock above
        ec = asio::error::timed_out;
        return 0;
      }
      ssize_t n = ::recv(fd_, target.data(), target.size(), 0);
      if (n > 0) return static_cast<std::size_t>(n);
      if (n == 0) {
        ec = asio::error::eof;
        return 0;
      }
      if (errno == EINTR || errno == EAGAIN) continue;
      ec = error_code(errno, boost::system::system_category());
      return 0;
    }
  }

  // Reads up to `size` bytes of a body straight into `out`, waiting at most the per-read limit
  // for the first of them. Tries the socket before waiting: a body under way usually has bytes
  // queued, and the wait would be one more system call per read.
  std::size_t recv_some(char* out, std::size_t size, error_code& ec) {
    ec = {};
    while (true) {
      ssize_t n = ::recv(fd_, out, size, MSG_DONTWAIT);
      if (n > 0) return static_cast<std::size_t>(n);
      if (n == 0) {
        ec = asio::error::eof;
        return 0;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        ec = error_code(errno, boost::system::system_category());
        return 0;
      }
      int timeout_ms = per_read_ ? static_cast<int>(std::min<long long>(per_read_->count(), 1 << 30)) : -1;
      pollfd p{fd_, POLLIN, 0};
      int rc = ::poll(&p, 1, timeout_ms);
      if (rc < 0 && errno != EINTR) {
        ec = error_code(errno, boost::system::system_category());
        return 0;
      }
      if (rc == 0) {
        ec = asio::error::timed_out;
        return 0;
      }
    }
  }

  // The stream concept wants a throwing form too; the server only calls the one above.
  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers) {
    error_code ec;
    std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  int fd_;
  std::optional<Clock::time_point> deadline_;
  std::optional<std::chrono::milliseconds> per_read_;
};

struct ConnState;

// One of the server's pollers, with the workers that wait in it. Each connection belongs to
// one poller for its life, so that workers on different cores do not contend for one epoll.
struct Poller {
  int fd = -1;                          // epoll: its parked connections (one-shot) and quit_fd
  std::atomic<std::size_t> waiting{0};  // its workers waiting in it
  std::atomic<std::uint64_t> taken{0};  // connections its workers have taken from it
  // The accepting thread is timing its workers for a stall (none waiting in it). When it is
  // not, the worker that leaves the poller last wakes it through slot_fd, so that it starts
  // timing: else connections readable in the poller could wait for a worker until the
  // accepting thread next woke, as late as the next header deadline.
  std::atomic<bool> watching{false};
  std::size_t active = 0;   // its connections holding a place; under ServerState::mu
  std::size_t workers = 0;  // under ServerState::mu
  // Connections a worker took from the poller beside the one it serves, while no other worker
  // waited in it; the first worker free serves them. A worker looks here before it waits, and
  // both happen under ready_mu, so none waits while a connection is left here.
  std::mutex ready_mu;
  std::deque<ConnState*> ready;

  // The accepting thread's alone.
  std::uint64_t last_taken = 0;
  Clock::time_point last_progress = Clock::now();
  Clock::time_point watch_until = Clock::time_point::min();
  bool timing = false;  // at the last look
};

// One connection. Between requests it is parked: no thread waits on it, its poller watches
// its socket, and the first of the poller's workers to see it readable takes it and serves it.
struct ConnState {
  ConnState(int socket, Poller& p) : stream(socket), poller(p) {}

  std::mutex mu;          // guards fd, parked, counted and deadline
  int fd = -1;            // -1 once closed or handed over
  bool parked = true;     // waiting in the poller, owned by no worker
  bool counted = true;    // holds one of the max_connections places
  // While parked: when it is shut down if no request has begun by then.
  Clock::time_point deadline = Clock::time_point::max();

  // The serving worker's alone.
  FdStream stream;
  Poller& poller;
  beast::flat_buffer buffer;
  std::string remote_addr;
  bool first = true;
  Clock::time_point started = Clock::now();
};

// The eventfd that tells the accepting thread a place came free, and the places held by
// connections taken over as WebSockets. Those hold theirs until they end, which may be after
// the server has returned, so this outlives it as long as one of them does.
struct Places {
  int fd = -1;
  std::atomic<std::size_t> upgraded{0};
  ~Places() {
    if (fd >= 0) ::close(fd);
  }
  void wake() const {
    std::uint64_t one = 1;
    (void)!::write(fd, &one, sizeof one);
  }
};

struct ServerState {
  Handler handler;
  ServerOptions options;
  std::uint16_t port = 0;
  std::shared_ptr<Places> places = std::make_shared<Places>();
  int slot_fd = -1;       // places->fd: written whenever a connection gives up its place
  int quit_fd = -1;       // eventfd: written once the server has stopped and every connection ended
  std::atomic<bool> stopping{false};
  std::vector<std::unique_ptr<Poller>> pollers;  // fixed once serving starts
  // When the accepting thread next looks at the parked connections' deadlines (steady clock
  // nanoseconds; the largest value while it looks or when it has none to wait for). A worker
  // that parks a connection with an earlier deadline wakes it through slot_fd.
  std::atomic<std::int64_t> sweep_at{std::numeric_limits<std::int64_t>::max()};

  std::mutex mu;          // guards active, conns, workers and the pollers' counts; taken before any ConnState::mu
  std::size_t active = 0;
  std::list<ConnState> conns;
  std::list<std::thread> workers;
  std::list<std::thread> retired;  // workers that ended while idle, to be joined

  // Gives up `conn`'s place among the connections served at once.
  void release(ConnState& conn) {
    {
      std::lock_guard conn_lock(conn.mu);
      if (!conn.counted) return;
      conn.counted = false;
    }
    {
      std::lock_guard lock(mu);
      --active;
      --conn.poller.active;
    }
    std::uint64_t one = 1;
    (void)!::write(slot_fd, &one, sizeof one);
  }
};

using Parser = bhttp::request_parser<bhttp::buffer_body>;

// Reads the body of the request under way, for the server and for a handler alike.
class ConnBody final : public BodyReader {
 public:
  ConnBody(int fd, FdStream& stream, beast::flat_buffer& buffer, Parser& parser,
           std::chrono::milliseconds stall, bool send_continue)
      : fd_(fd), stream_(stream), buffer_(buffer), parser_(parser), stall_(stall),
        send_continue_(send_continue) {
    // A body of declared length is plain bytes: read straight into the reader's buffer, without
    // the parser's copy through the connection buffer, in steps as large as the reader's.
    if (!parser_.is_done() && !parser_.chunked() && parser_.content_length()) {
      left_ = *parser_.content_length();
    }
  }

  base::Result<std::size_t> read(std::span<char> buf) override {
    if (error_) return std::unexpected(*error_);
    if (done() || buf.empty()) return 0;
    if (send_continue_) {
      // Asked for only now, so that a refused request never has its body sent.
      send_continue_ = false;
      if (!write_all(fd_, "HTTP/1.1 100 Continue\r\n\r\n")) {
        return fail(base::Error::status(400, "body-broken", "http: client went away before its body"));
      }
    }
    stream_.set_per_read(stall_);
    if (left_) return read_declared(buf);
    while (true) {
      auto& body = parser_.get().body();
      body.data = buf.data();
      body.size = buf.size();
      body.more = true;
      error_code ec;
      try {
        bhttp::read_some(stream_, buffer_, parser_, ec);
      } catch (const std::exception& e) {
        return fail(base::Error::status(400, "body-malformed", std::string("http: bad request body: ") + e.what()));
      }
      if (ec == bhttp::error::need_buffer) ec = {};
      std::size_t n = buf.size() - parser_.get().body().size;
      if (ec == bhttp::error::body_limit) {
        return fail(base::Error::status(413, "body-too-large", "http: request body too large"));
      }
      if (ec == asio::error::timed_out) {
        return fail(base::Error::status(408, "body-stalled", "http: request body stalled"));
      }
      if (ec == asio::error::eof || ec == bhttp::error::partial_message) {
        return fail(base::Error::status(400, "body-broken", "http: client broke off its body"));
      }
      if (ec) return fail(base::Error::status(400, "body-malformed", "http: bad request body: " + ec.message()));
      if (n > 0 || parser_.is_done()) return n;
    }
  }

  bool done() const { return left_ ? *left_ == 0 : parser_.is_done(); }

  // Called when the request has been served: a handler that kept a copy of the reader gets an
  // error from it instead of reading a connection that has moved on.
  void detach() {
    if (!error_) error_ = base::Error::coded("body-gone", "http: the request's body is no longer readable");
  }

 private:
  std::unexpected<base::Error> fail(base::Error err) {
    error_ = err;
    return std::unexpected(std::move(err));
  }

  base::Result<std::size_t> read_declared(std::span<char> buf) {
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), *left_));
    std::size_t got = 0;
    if (buffer_.size() > 0) {
      // What arrived with the header. Bytes past the body stay: they are the next request's.
      got = asio::buffer_copy(asio::buffer(buf.data(), want), buffer_.data());
      buffer_.consume(got);
    } else {
      error_code ec;
      got = stream_.recv_some(buf.data(), want, ec);
      if (ec == asio::error::timed_out) {
        return fail(base::Error::status(408, "body-stalled", "http: request body stalled"));
      }
      if (ec == asio::error::eof) {
        return fail(base::Error::status(400, "body-broken", "http: client broke off its body"));
      }
      if (ec) return fail(base::Error::status(400, "body-broken", "http: reading the request body: " + ec.message()));
    }
    *left_ -= got;
    return got;
  }

  const int fd_;
  FdStream& stream_;
  beast::flat_buffer& buffer_;
  Parser& parser_;
  const std::chrono::milliseconds stall_;
  bool send_continue_;
  std::optional<std::uint64_t> left_;  // bytes still to come of a body of declared length
  std::optional<base::Error> error_;
};

// Gives `advice` for the whole pages of [from, from + size), each `align` bytes aligned.
void advise(char* from, std::size_t size, std::uintptr_t align, int advice) {
  auto begin = (reinterpret_cast<std::uintptr_t>(from) + align - 1) & ~(align - 1);
  auto end = (reinterpret_cast<std::uintptr_t>(from) + size) & ~(align - 1);
  // Kernels that do not know the advice refuse it; the memory then behaves as by default.
  if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, advice);
}

// A large body's fresh room costs far more to fault in, one trap per 4 KiB page as the bytes
// land, than to copy the bytes into: the room is asked for in huge pages where the system has
// them, and each window is made present in one system call just before the bytes go there, so
// that a body costs no more memory than what has arrived plus one window.
void prepare_room(char* from, std::size_t size) {
  constexpr std::uintptr_t kHugePage = 2 << 20;
  if (size >= kHugePage) advise(from, size, kHugePage, MADV_HUGEPAGE);
}
void populate(char* from, std::size_t size) {
  static const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  advise(from, size, page, MADV_POPULATE_WRITE);
}

// Bytes read into a whole body per step, each step's room populated first.
constexpr std::size_t kWholeBodyWindow = 2 << 20;

// Reads the whole body into `out` without zero-filling the room it reads into.
base::Result<void> read_whole_body(ConnBody& body, std::optional<std::uint64_t> length, std::string& out) {
  std::optional<base::Error> failure;
  auto fill = [&](std::size_t from, std::size_t to) {
    out.resize_and_overwrite(to, [&](char* p, std::size_t cap) {
      std::size_t got = from;
      std::size_t populated = from;
      prepare_room(p + from, cap - from);
      while (got < cap) {
        if (got == populated) {
          std::size_t window = std::min(cap - got, kWholeBodyWindow);
          populate(p + got, window);
          populated = got + window;
        }
        auto n = body.read(std::span<char>(p + got, populated - got));
        if (!n) {
          failure = n.error();
          break;
        }
        if (*n == 0) break;
        got += *n;
      }
      return got;
    });
  };
  // A declared length is taken at its word (within the body limit): growing step by step would
  // copy the body several times, each copy faulting in fresh pages. The room is reserved, not
  // touched, so a client that declares much and sends little costs address space, not memory.
  std::size_t step = length ? static_cast<std::size_t>(*length) : std::size_t{1} << 20;
  while (!failure && !body.done()) {
    std::size_t to = out.size() + step;
    if (length) to = std::min<std::size_t>(to, static_cast<std::size_t>(*length));
    if (to <= out.size()) break;
    fill(out.size(), to);
    step = std::min<std::size_t>(step * 2, 64 << 20);
  }
  if (failure) return std::unexpected(*failure);
  if (!body.done()) return base::fail(base::Error::status(400, "body-broken", "http: body longer than declared"));
  return {};
}

base::Result<void> read_whole_body_or_fail(ConnBody& body, std::optional<std::uint64_t> length,
                                           std::string& out) {
  try {
    return read_whole_body(body, length, out);
  } catch (const std::bad_alloc&) {
    out.clear();
    out.shrink_to_fit();
    return base::fail(base::Error::status(503, "body-no-memory", "http: no memory for the request body"));
  }
}

class ConnWriter : public ResponseWriter {
 public:
  ConnWriter(ServerState& server, ConnState& conn, int fd, const bhttp::request_header<>& raw,
             const Request& req, bool keep_alive, bool must_close)
      : server_(server), conn_(conn), fd_(fd), raw_(raw), head_only_(req.method == "HEAD"),
        keep_alive_(keep_alive), version_(raw.version()), close_after_(must_close) {}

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

  bool client_gone() const override {
    if (hijacked_ || failed_) return true;
    pollfd p{fd_, POLLRDHUP, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
  }

  // The head goes out (chunked, or with its declared length) with what is buffered, and the
  // connection ends without the body's end, so the client cannot take the reply as complete.
  void abort() override {
    if (hijacked_ || failed_) return;
    if (!wrote_) write_header(500);
    if (!started_) {
      send_head(false);
      send_body(std::exchange(buffer_, {}));
    }
    failed_ = true;
    close_after_ = true;
  }

  base::Result<std::unique_ptr<ws::Connection>> hijack_websocket(const Request& req) override;

  // Makes the connection end after this reply; effective until the reply has started.
  void close_after() { close_after_ = true; }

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
  void write_raw(std::string_view bytes) { send_parts({bytes}); }

  // Sends the parts in one system call where the socket takes them, after the head if it is
  // still waiting: a small reply leaves as one segment instead of a head and a body.
  void send_parts(std::initializer_list<std::string_view> parts) {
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
    std::size_t first = 0;
    while (first < count) {
      msghdr msg{};
      msg.msg_iov = iov + first;
      msg.msg_iovlen = count - first;
      ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        failed_ = true;
        break;
      }
      auto left = static_cast<std::size_t>(n);
      while (first < count && left >= iov[first].iov_len) left -= iov[first++].iov_len;
      if (first < count) {
        iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
        iov[first].iov_len -= left;
      }
    }
    head_.clear();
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
        head += name;
        head += ": ";
        head += sanitize_value(v);
        head += "\r\n";
      }
    }
    head += "\r\n";
    head_ = std::move(head);  // sent with the first body bytes, or alone by send_body
  }

  void send_body(std::string_view data) {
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

  ServerState& server_;
  ConnState& conn_;
  const int fd_;
  const bhttp::request_header<>& raw_;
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
  bool close_after_;
  bool hijacked_ = false;
  std::int64_t declared_length_ = -1;
  std::int64_t written_ = 0;
  std::string buffer_;
  std::string head_;  // the reply's head until it is sent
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
  if (req.header.has("Origin")) {
    auto authority = origin_authority(req.header.get("Origin"));
    if (!authority || !base::iequals(*authority, req.host)) {
      return base::fail(base::Error::status(403, "websocket-origin", "websocket: request origin not allowed"));
    }
  }

  ws::UpgradeRequest up;
  up.target = std::string(raw_.target());
  for (const auto& field : raw_) {
    up.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  {
    std::lock_guard lock(conn_.mu);
    conn_.fd = -1;  // from now on the WebSocket owns the socket
  }
  (void)::epoll_ctl(conn_.poller.fd, EPOLL_CTL_DEL, fd_, nullptr);
  hijacked_ = true;
  // The connection's place passes to the WebSocket, which gives it up when its socket closes.
  auto places = server_.places;
  places->upgraded.fetch_add(1);
  server_.release(conn_);
  return ws::accept(fd_, up, [places] {
    places->upgraded.fetch_sub(1);
    places->wake();
  });
}

// A reply for a request the server answers itself before any handler sees it.
void write_plain_error(int fd, int status) {
  std::string text = std::to_string(status) + " " + std::string(status_text(status));
  std::string reply = "HTTP/1.1 " + text +
                      "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" + text;
  (void)write_all(fd, reply);
}

Request make_request(const bhttp::request_header<>& raw, const std::string& remote_addr) {
  Request req;
  req.method = std::string(raw.method_string());
  req.request_uri = std::string(raw.target());
  for (const auto& field : raw) {
    if (base::iequals(sv(field.name_string()), "Host")) {
      if (req.host.empty()) req.host = std::string(field.value());
      continue;  // the host travels in its own field
    }
    req.header.add(sv(field.name_string()), std::string(field.value()));
  }
  req.remote_addr = remote_addr;
  return req;
}

// Serves one request whose first bytes are in `buffer`; false when the connection must end.
bool serve_request(ServerState& server, ConnState& conn, int fd, FdStream& stream, beast::flat_buffer& buffer,
                   Clock::time_point header_deadline, const std::string& remote_addr, bool& hijacked) {
  const ServerOptions& opt = server.options;
  Parser parser;
  parser.header_limit(static_cast<std::uint32_t>(kMaxHeaderBytes));
  parser.body_limit(opt.max_body_bytes);
  error_code ec;
  stream.set_deadline(header_deadline);
  try {
    bhttp::read_header(stream, buffer, parser, ec);
  } catch (const std::length_error&) {
    // The parser refuses single fields beyond its own size limit by throwing.
    write_plain_error(fd, 431);
    return false;
  } catch (const std::exception&) {
    write_plain_error(fd, 400);
    return false;
  }
  if (ec) {
    if (ec == bhttp::error::header_limit) write_plain_error(fd, 431);
    else if (ec == bhttp::error::body_limit) write_plain_error(fd, 413);
    else if (ec != bhttp::error::end_of_stream && ec != asio::error::eof &&
             ec != bhttp::error::partial_message && ec != asio::error::timed_out) {
      write_plain_error(fd, 400);
    }
    return false;
  }
  const auto& raw = parser.get().base();
  Request req = make_request(raw, remote_addr);
  if (!Request::parse_target(req.request_uri, req)) {
    write_plain_error(fd, 400);
    return false;
  }
  const bool has_body = !parser.is_done();
  const bool wants_continue = has_body && raw.version() >= 11 &&
                              base::iequals(sv(raw[bhttp::field::expect]), "100-continue");

  // Refusals come before any body byte is read; an unread body ends the connection.
  {
    ConnWriter refusal(server, conn, fd, raw, req, parser.keep_alive(), has_body);
    bool refused = false;
    if (opt.local_host_only && !is_local_door_host(req.host, server.port)) {
      write_error(refusal, "forbidden host", 403);
      refused = true;
    } else if (opt.accept_head) {
      bool accepted = false;
      try {
        accepted = opt.accept_head(req, refusal);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "http: panic checking %s: %s\n", req.remote_addr.c_str(), e.what());
      } catch (...) {
        std::fprintf(stderr, "http: panic checking %s\n", req.remote_addr.c_str());
      }
      if (!accepted || refusal.wrote_header()) {
        if (!refusal.wrote_header()) write_error(refusal, "forbidden", 403);
        refused = true;
      }
    }
    if (refused) return refusal.finish();
  }
  // The route's own limit: a body is read only once its route and credential are known.
  std::size_t body_limit = opt.max_body_bytes;
  if (has_body && opt.body_limit) {
    try {
      body_limit = std::min(body_limit, opt.body_limit(req));
    } catch (...) {
      body_limit = 0;
    }
  }
  const bool read_no_body = has_body && body_limit == 0;
  if (parser.content_length() && *parser.content_length() > (read_no_body ? kNoBodyBytes : body_limit)) {
    write_plain_error(fd, 413);
    return false;
  }
  if (!read_no_body) parser.body_limit(body_limit);

  std::optional<std::uint64_t> length;
  if (parser.content_length()) length = *parser.content_length();
  auto body = std::make_shared<ConnBody>(fd, stream, buffer, parser, opt.body_stall, wants_continue);
  if (has_body && !read_no_body) {
    bool stream_it = false;
    if (opt.stream_body) {
      try {
        stream_it = opt.stream_body(req);
      } catch (...) {
        stream_it = false;
      }
    }
    if (stream_it) {
      req.body_reader = body;
    } else if (auto ok = read_whole_body_or_fail(*body, length, req.body); !ok) {
      const int status = ok.error().http_status();
      if (!base::has_code(ok.error(), "body-stalled") && !base::has_code(ok.error(), "body-broken")) {
        write_plain_error(fd, status != 0 ? status : 400);
      }
      return false;
    }
  }
  stream.set_per_read(opt.body_stall);  // only a streamed body is read from here on

  ConnWriter writer(server, conn, fd, raw, req, parser.keep_alive(), false);
  bool keep = false;
  try {
    server.handler(req, writer);
    if (!writer.hijacked() && !body->done()) writer.close_after();
    keep = writer.finish();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "http: panic serving %s: %s\n", req.remote_addr.c_str(), e.what());
    if (!writer.wrote_header() && !writer.hijacked()) write_plain_error(fd, 500);
  } catch (...) {
    std::fprintf(stderr, "http: panic serving %s\n", req.remote_addr.c_str());
    if (!writer.wrote_header() && !writer.hijacked()) write_plain_error(fd, 500);
  }
  body->detach();
  req.body_reader.reset();
  if (writer.hijacked()) {
    hijacked = true;
    return false;
  }
  return keep;
}


// Has `conn`'s poller report its socket readable (or at its end) once, to one worker: `op` is
// EPOLL_CTL_ADD for a new connection, EPOLL_CTL_MOD to arm it again. False when it cannot.
bool watch(ConnState& conn, int op) {
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
  ev.data.ptr = &conn;
  return ::epoll_ctl(conn.poller.fd, op, conn.stream.fd(), &ev) == 0;
}

// Parks `conn` until its next request; false when the server stops and it must end instead.
bool park(ServerState& server, ConnState& conn) {
  const ServerOptions& opt = server.options;
  Clock::time_point deadline;
  {
    std::lock_guard lock(conn.mu);
    if (server.stopping.load()) return false;
    conn.parked = true;
    // A new connection has the header limit for its first request; a kept-alive one may wait
    // idle, and then has the header limit from its next request's first byte.
    deadline = conn.first ? conn.started + opt.header_timeout : Clock::now() + opt.idle_timeout;
    conn.deadline = deadline;
  }
  if (deadline.time_since_epoch().count() < server.sweep_at.load()) {
    std::uint64_t one = 1;
    (void)!::write(server.slot_fd, &one, sizeof one);
  }
  if (watch(conn, EPOLL_CTL_MOD)) return true;
  std::lock_guard lock(conn.mu);
  conn.parked = false;
  return false;
}

// Marks `conn`, whose one-shot event a worker has taken from the poller, as owned by that
// worker: the flag keeps the idle sweep away.
void take(ConnState& conn) {
  std::lock_guard lock(conn.mu);
  conn.parked = false;
}

// Hands back to the poller a connection whose one-shot event a worker took but will not serve;
// it is still parked. On failure it is shut down, so that a worker finds it at its end.
void rearm(ConnState& conn) {
  if (!watch(conn, EPOLL_CTL_MOD)) ::shutdown(conn.stream.fd(), SHUT_RDWR);
}

// Serves the requests of `conn`, which the poller found readable, for as long as they come
// without waiting; then parks it again, or ends it.
void serve_ready(ServerState& server, ConnState& conn) {
  const ServerOptions& opt = server.options;
  const int fd = conn.stream.fd();
  if (conn.remote_addr.empty()) {
    conn.remote_addr = peer_text(fd);
    conn.buffer.reserve(kReadBuffer);
  }
  bool hijacked = false;
  bool woken = true;  // by the poller: the socket has bytes (or its end) to read
  while (true) {
    Clock::time_point header_deadline;
    if (conn.buffer.size() == 0) {
      // A client seldom sends its next request before it has the reply: rather than try the
      // socket first, park at once; the poller reports bytes that are already there.
      if (!woken) {
        if (park(server, conn)) return;
        break;
      }
      woken = false;
      auto room = conn.buffer.prepare(kReadBuffer / 2);
      ssize_t n = ::recv(fd, room.data(), room.size(), MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        if (park(server, conn)) return;
        break;
      }
      if (n <= 0) break;
      conn.buffer.commit(static_cast<std::size_t>(n));
      header_deadline = conn.first ? conn.started + opt.header_timeout : Clock::now() + opt.header_timeout;
    } else {
      header_deadline = Clock::now() + opt.header_timeout;  // a pipelined request
      woken = false;
    }
    conn.first = false;
    if (!serve_request(server, conn, fd, conn.stream, conn.buffer, header_deadline, conn.remote_addr, hijacked)) {
      break;
    }
  }
  if (!hijacked) {
    {
      std::lock_guard lock(conn.mu);
      conn.fd = -1;
    }
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
  }
  server.release(conn);
  std::lock_guard lock(server.mu);
  server.conns.remove_if([&](const ConnState& c) { return &c == &conn; });
  if (server.stopping.load() && server.conns.empty()) {
    std::uint64_t one = 1;
    (void)!::write(server.quit_fd, &one, sizeof one);
  }
}

// Ends the calling worker of `poller`, idle for the whole idle limit, unless it is the last
// one of a poller that has connections: a burst's extra workers go once it is over. True when
// it is to end; its thread is then joined by the accepting thread.
bool retire(ServerState& server, Poller& poller) {
  std::lock_guard lock(server.mu);
  if (server.stopping.load() || (poller.workers <= 1 && poller.active > 0)) return false;
  const auto self = std::this_thread::get_id();
  for (auto it = server.workers.begin(); it != server.workers.end(); ++it) {
    if (it->get_id() != self) continue;
    server.retired.splice(server.retired.end(), server.workers, it);
    --poller.workers;
    server.places->wake();
    return true;
  }
  return false;
}

// Waits in `poller` for a readable connection and serves it, until the server has stopped.
void work(ServerState& server, Poller& poller) {
  // A worker that waits alone in the poller takes up to this many readable connections at
  // once, so that under load it sleeps in the poller less often than once a request.
  constexpr int kBatch = 8;
  epoll_event events[kBatch];
  const int idle_ms = static_cast<int>(std::clamp<long long>(server.options.worker_idle.count(), 1, 1 << 30));
  while (true) {
    ConnState* conn = nullptr;
    int most = 1;
    {
      std::lock_guard lock(poller.ready_mu);
      if (!poller.ready.empty()) {
        conn = poller.ready.front();
        poller.ready.pop_front();
      } else if (poller.waiting.fetch_add(1) == 0) {
        most = kBatch;
      }
    }
    if (conn == nullptr) {
      const int n = ::epoll_wait(poller.fd, events, most, idle_ms);
      const int err = errno;
      bool others_wait;
      {
        std::lock_guard lock(poller.ready_mu);
        others_wait = poller.waiting.fetch_sub(1) > 1;
        for (int i = 1; i < n; ++i) {
          auto* more = static_cast<ConnState*>(events[i].data.ptr);
          if (more == nullptr) continue;  // quit_fd stays readable: seen again at the next wait
          if (!others_wait) {
            take(*more);
            poller.ready.push_back(more);
          } else {
            rearm(*more);  // a worker waiting in the poller gets it at once
          }
        }
      }
      if (!others_wait && n > 0 && events[0].data.ptr != nullptr && !poller.watching.load()) {
        std::uint64_t one = 1;
        (void)!::write(server.slot_fd, &one, sizeof one);
      }
      if (n < 0) {
        if (err == EINTR) continue;
        std::fprintf(stderr, "http: epoll_wait: %s\n", std::strerror(err));
        return;
      }
      if (n == 0) {
        if (retire(server, poller)) return;
        continue;
      }
      if (events[0].data.ptr == nullptr) return;  // quit_fd: stays readable, so every worker sees it
      conn = static_cast<ConnState*>(events[0].data.ptr);
      take(*conn);
    }
    poller.taken.fetch_add(1);
    serve_ready(server, *conn);
  }
}

// Starts one more worker in `poller` unless it has `most` already; false when it has none and
// none could start.
bool add_worker(ServerState& server, Poller& poller, std::size_t most = std::numeric_limits<std::size_t>::max()) {
  std::lock_guard lock(server.mu);
  if (poller.workers > 0 && poller.workers >= most) return true;
  try {
    server.workers.emplace_back([&server, &poller] { work(server, poller); });
  } catch (const std::system_error&) {
    return poller.workers > 0;
  }
  ++poller.workers;
  return true;
}

// The poller a new connection joins: of those with a worker waiting (or none yet, which it
// gets), else of all, the one with the fewest connections. Holds server.mu.
Poller& quietest(ServerState& server) {
  Poller* best = nullptr;
  bool best_free = false;
  for (const auto& p : server.pollers) {
    const bool free = p->workers == 0 || p->waiting.load() > 0;
    if (best == nullptr || (free && !best_free) || (free == best_free && p->active < best->active)) {
      best = p.get();
      best_free = free;
    }
  }
  return *best;
}

// Shuts down the parked connections whose time is up (all of them once stopping), so that a
// worker finds them at their end and closes them. Returns the time until the next such
// deadline in milliseconds, -1 for none.
int sweep_parked(ServerState& server) {
  server.sweep_at.store(std::numeric_limits<std::int64_t>::max());
  const bool stopping = server.stopping.load();
  const Clock::time_point now = Clock::now();
  Clock::time_point next = Clock::time_point::max();
  std::lock_guard lock(server.mu);
  for (ConnState& c : server.conns) {
    std::lock_guard conn_lock(c.mu);
    if (!c.parked || c.fd < 0) continue;
    if (stopping || c.deadline <= now) {
      ::shutdown(c.fd, SHUT_RDWR);
      c.deadline = Clock::time_point::max();
    } else {
      next = std::min(next, c.deadline);
    }
  }
  if (next == Clock::time_point::max()) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
  return static_cast<int>(std::clamp<long long>(left, 1, 1 << 30));
}

}  // namespace

base::Result<void> Server::serve(Listener& listener, Handler handler, ServerOptions options) {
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
  server.options = std::move(options);
  if (server.options.max_connections == 0) server.options.max_connections = 1;
  server.port = l->port;
  server.places->fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  server.slot_fd = server.places->fd;
  server.quit_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  base::Result<void> result;
  if (server.slot_fd < 0 || server.quit_fd < 0) {
    result = base::fail(std::string("http: eventfd: ") + std::strerror(errno));
  }
  // One poller per core, each with a worker once it has a connection. A poller's workers are
  // added only here: one more whenever none waits in it as a connection joins it, or none has
  // waited and none has taken a connection for a while (all of them run handlers that wait,
  // WebSocket sessions among them), so that such handlers never hold up the other
  // connections. A poller's workers are then at most its busy ones and one more.
  const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  for (std::size_t i = 0; result && i < cores; ++i) {
    auto poller = std::make_unique<Poller>();
    poller->fd = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = nullptr;
    if (poller->fd < 0 || ::epoll_ctl(poller->fd, EPOLL_CTL_ADD, server.quit_fd, &ev) != 0) {
      result = base::fail(std::string("http: epoll: ") + std::strerror(errno));
    }
    server.pollers.push_back(std::move(poller));
  }
  int backoff_ms = -1;  // a pause in accepting after a shortage of descriptors, memory or threads
  while (result) {
    bool full;
    std::list<std::thread> retired;
    {
      std::lock_guard lock(server.mu);
      full = server.active + server.places->upgraded.load() >= server.options.max_connections;
      retired.swap(server.retired);
    }
    for (std::thread& t : retired) t.join();
    // Further clients wait in the backlog while the server is full or pausing.
    const bool accepting = !full && backoff_ms < 0;
    int timeout_ms = sweep_parked(server);
    if (backoff_ms >= 0) timeout_ms = timeout_ms < 0 ? backoff_ms : std::min(timeout_ms, backoff_ms);
    // A poller's workers are timed while none waits in it, and for one stall period after
    // that was last seen: under load the last idle worker leaves the poller at nearly every
    // request, and waking this thread each time would cost more than the requests. A stall is
    // time in which none waited and none took a connection. `watching` is cleared before the
    // look, so a worker that leaves the poller last after it finds the flag clear wakes this
    // thread (a wake-up that comes early is only one more pass).
    const Clock::time_point now = Clock::now();
    bool timing_any = false;
    for (const auto& p : server.pollers) {
      p->watching.store(false);
      const bool none_waiting = p->waiting.load() == 0;
      std::size_t its_active;
      {
        std::lock_guard lock(server.mu);
        its_active = p->active;
      }
      if (its_active > 0 && none_waiting) p->watch_until = now + kWorkerStall;
      const bool was_timing = p->timing;
      p->timing = its_active > 0 && now < p->watch_until;
      if (!p->timing) continue;
      p->watching.store(true);
      timing_any = true;
      // The stall clock starts with the timing.
      const std::uint64_t taken = p->taken.load();
      if (!was_timing || taken != p->last_taken || !none_waiting) {
        p->last_taken = taken;
        p->last_progress = now;
      } else if (now - p->last_progress >= kWorkerStall) {
        (void)add_worker(server, *p);
        p->last_progress = now;
      }
    }
    if (timing_any) {
      const int stall_ms = static_cast<int>(kWorkerStall.count());
      timeout_ms = timeout_ms < 0 ? stall_ms : std::min(timeout_ms, stall_ms);
    }
    server.sweep_at.store(timeout_ms < 0 ? std::numeric_limits<std::int64_t>::max()
                                         : (Clock::now() + std::chrono::milliseconds(timeout_ms)).time_since_epoch().count());
    pollfd fds[3] = {{wake_fd, POLLIN, 0}, {server.slot_fd, POLLIN, 0}, {accepting ? listen_fd : -1, POLLIN, 0}};
    const Clock::time_point waited_from = Clock::now();
    int rc = ::poll(fds, 3, timeout_ms);
    if (rc < 0) {
      if (errno == EINTR) continue;
      result = base::fail(std::string("accept: poll: ") + std::strerror(errno));
      break;
    }
    if (backoff_ms >= 0) {
      auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - waited_from).count();
      backoff_ms = fds[1].revents != 0 || waited >= backoff_ms ? -1 : backoff_ms - static_cast<int>(waited);
    }
    if (fds[0].revents != 0) break;
    if (fds[1].revents != 0) {
      std::uint64_t n;
      (void)!::read(server.slot_fd, &n, sizeof n);
    }
    if (!accepting || fds[2].revents == 0) continue;
    int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      int err = errno;
      if (err == EINTR || err == EAGAIN || err == ECONNABORTED || err == EPROTO) continue;
      if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
        // Out of descriptors: the client stays in the backlog; try again once a connection
        // ends or after a short pause, instead of spinning on a listener that stays readable.
        backoff_ms = kAcceptBackoffMs;
        continue;
      }
      result = base::fail(std::string("accept: ") + std::strerror(err));
      break;
    }
    if (server.options.own_user_only && !is_own_user(fd)) {
      ::close(fd);
      continue;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // A blocking send gives up once it has made no progress for the stall limit, so a client
    // that stops reading cannot hold a worker for ever.
    const timeval stall{kWriteStallSeconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &stall, sizeof stall);
    ConnState* conn;
    {
      std::lock_guard lock(server.mu);
      conn = &server.conns.emplace_back(fd, quietest(server));
      conn->fd = fd;
      conn->deadline = conn->started + server.options.header_timeout;
      ++server.active;
      ++conn->poller.active;
    }
    Poller& poller = conn->poller;
    const std::size_t most = poller.waiting.load() == 0 ? std::numeric_limits<std::size_t>::max() : 1;
    if (!add_worker(server, poller, most) || !watch(*conn, EPOLL_CTL_ADD)) {
      // No worker or no room in the poller: drop this client and pause as for a shortage of
      // descriptors.
      {
        std::lock_guard conn_lock(conn->mu);
        conn->fd = -1;
      }
      ::close(fd);
      server.release(*conn);
      std::lock_guard lock(server.mu);
      server.conns.remove_if([&](const ConnState& c) { return &c == conn; });
      backoff_ms = kAcceptBackoffMs;
    }
  }

  {
    std::lock_guard lock(l->mu);
    l->closed = true;
    l->serving = false;
    if (l->fd >= 0) ::close(l->fd);
    l->fd = -1;
  }
  // Parked connections end now; busy ones end after their reply, when they would park.
  server.stopping.store(true);
  (void)sweep_parked(server);
  std::list<std::thread> workers;
  {
    std::lock_guard lock(server.mu);
    if (server.conns.empty() && server.quit_fd >= 0) {
      std::uint64_t one = 1;
      (void)!::write(server.quit_fd, &one, sizeof one);
    }
    workers.swap(server.workers);
  }
  // The last connection to end signals quit_fd, which ends every worker.
  for (std::thread& t : workers) t.join();
  for (const auto& p : server.pollers) {
    if (p->fd >= 0) ::close(p->fd);
  }
  for (std::thread& t : server.retired) t.join();
  if (server.quit_fd >= 0) ::close(server.quit_fd);
  return result;
}

}  // namespace http
