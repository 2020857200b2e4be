// The door's accepting thread and one request's way through it: the header read against its
// deadline, the refusals before any body byte, the body read whole or handed to the handler, and
// the handler's call. The pollers and workers are in server_poller.cpp, the body reader in
// server_body.cpp, the reply writer in server_writer.cpp, the socket stream in server_stream.cpp.
#include "net/http/server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>

#include "base/strings.h"
#include "net/http/detail/body_reader.h"
#include "net/http/detail/conn_writer.h"
#include "net/http/detail/listener_impl.h"
#include "net/http/detail/server_state.h"
#include "net/http/site_rules.h"
#include "net/local/owner_check.h"

namespace http {

namespace detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

namespace {

constexpr std::size_t kMaxHeaderBytes = 1 << 20;

std::string_view sv(boost::beast::string_view s) { return {s.data(), s.size()}; }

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

// Reads the request's header whole, by `header_deadline`, and hands it to `parser`; false when
// the connection must end: the client went away or took too long, or the header is refused
// (its answer written).
bool read_header(int fd, FdStream& stream, beast::flat_buffer& buffer, Parser& parser,
                 Clock::time_point header_deadline) {
  error_code ec;
  stream.set_deadline(header_deadline);
  // The parser is given the header whole, and only the header, however its bytes came: it
  // judges a header in pieces otherwise than a whole one (a piece only once the header's end
  // has come, a whole header at once, a short line as one that may go on), so each split
  // could get another answer.
  std::size_t header_end = 0;
  for (std::size_t looked = 0;;) {
    const std::string_view held(static_cast<const char*>(buffer.data().data()), buffer.size());
    if (auto end = held.find("\r\n\r\n", looked); end != std::string_view::npos) {
      header_end = end + 4;
      break;
    }
    if (held.size() > kMaxHeaderBytes) {
      write_plain_error(fd, 431);
      return false;
    }
    looked = held.size() < 3 ? 0 : held.size() - 3;
    const std::size_t n = stream.read_some(buffer.prepare(64 * 1024), ec);
    if (ec) return false;  // the client went away or took too long: no request to answer
    buffer.commit(n);
  }
  try {
    const std::size_t used = parser.put(asio::buffer(buffer.data().data(), header_end), ec);
    buffer.consume(used);
    // A whole header the parser still finds unfinished is a malformed one.
    if (!ec && !parser.is_header_done()) ec = bhttp::error::bad_field;
    if (ec == bhttp::error::need_more) ec = bhttp::error::bad_field;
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
  return true;
}

// The refusals that come before any body byte is read: a host that is not the door's, and the
// options' look at the head. The outcome of the refusal's reply (whether the connection may go
// on), or nothing when the request is not refused.
std::optional<bool> refuse_head(ServerState& server, ConnState& conn, int fd, const bhttp::request_header<>& raw,
                                const Request& req, bool keep_alive, bool has_body) {
  const ServerOptions& opt = server.options;
  ConnWriter refusal(server, conn, fd, raw, req, keep_alive, has_body);
  if (opt.local_host_only && !is_local_door_host(req.host, server.port)) {
    write_error(refusal, "forbidden host", 403);
    return refusal.finish();
  }
  if (!opt.accept_head) return std::nullopt;
  bool accepted = false;
  try {
    accepted = opt.accept_head(req, refusal);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "http: panic checking %s: %s\n", req.remote_addr.c_str(), e.what());
  } catch (...) {
    std::fprintf(stderr, "http: panic checking %s\n", req.remote_addr.c_str());
  }
  if (accepted && !refusal.wrote_header()) return std::nullopt;
  if (!refusal.wrote_header()) write_error(refusal, "forbidden", 403);
  return refusal.finish();
}

}  // namespace

// Serves one request whose first bytes are in `buffer`; false when the connection must end.
bool serve_request(ServerState& server, ConnState& conn, int fd, FdStream& stream, beast::flat_buffer& buffer,
                   Clock::time_point header_deadline, const std::string& remote_addr, bool& hijacked) {
  const ServerOptions& opt = server.options;
  Parser parser;
  parser.header_limit(static_cast<std::uint32_t>(kMaxHeaderBytes));
  parser.body_limit(opt.max_body_bytes);
  if (!read_header(fd, stream, buffer, parser, header_deadline)) return false;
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
  if (auto refused = refuse_head(server, conn, fd, raw, req, parser.keep_alive(), has_body)) return *refused;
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

  std::optional<std::uint64_t> length;
  if (parser.content_length()) length = *parser.content_length();
  auto body = std::make_shared<ConnBody>(fd, stream, buffer, parser, body_limit, opt.body_stall, wants_continue);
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
      if (!base::has_code(ok.error(), kErrBodyStalled) && !base::has_code(ok.error(), kErrBodyBroken)) {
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

}  // namespace detail

namespace {

// Pause after accept fails for want of descriptors or memory, unless a connection ends first.
constexpr int kAcceptBackoffMs = 100;
// How long every worker of a poller may be busy, with none taking a connection, before one
// more is added. Workers of a busy machine wait for a core or for the log file for a few
// milliseconds now and then: a shorter time adds workers that only contend for the cores.
constexpr std::chrono::milliseconds kWorkerStall{20};
// A reply write that makes no progress for this long fails and ends its connection.
constexpr int kWriteStallSeconds = 30;
// Listening sockets of one listener: one per loopback address.
constexpr std::size_t kMostListenFds = 2;

// Takes the connection `fd` into the server, whose peer may be served. Sets `backoff_ms` when
// no worker or no room in a poller could be had for it.
void admit(detail::ServerState& server, int fd, int& backoff_ms) {
  using namespace detail;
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

// Takes one waiting client of `listen_fd` into the server, or hands it to `owner_check` (when
// the server serves the program's own user alone), which decides it before a byte is read:
// another user's request, or one whose sender has already closed its socket, is never parsed.
// Sets `backoff_ms` after a shortage of descriptors, memory or threads, `result` when
// accepting fails for good.
void accept_one(detail::ServerState& server, int listen_fd, local::OwnerCheck* owner_check, int& backoff_ms,
                base::Result<void>& result) {
  int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    if (err == EINTR || err == EAGAIN || err == ECONNABORTED || err == EPROTO) return;
    if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
      // Out of descriptors: the client stays in the backlog; try again once a connection
      // ends or after a short pause, instead of spinning on a listener that stays readable.
      backoff_ms = kAcceptBackoffMs;
      return;
    }
    result = base::fail(std::string("accept: ") + std::strerror(err));
    return;
  }
  if (owner_check && owner_check->pass(fd) != local::OwnerCheck::Verdict::own) return;
  admit(server, fd, backoff_ms);
}

// Sets up `server` for serving: its handler and options, its eventfds and one poller per core it
// may run on.
base::Result<void> set_up(detail::ServerState& server, Handler handler, ServerOptions options, std::uint16_t port) {
  using namespace detail;
  server.handler = std::move(handler);
  server.options = std::move(options);
  if (server.options.max_connections == 0) server.options.max_connections = 1;
  server.places->most_upgraded = server.options.max_connections -
                                 std::min(server.options.places_kept, server.options.max_connections - 1);
  server.port = port;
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
  // The cores are those the program may run on (its affinity, as `taskset` sets it), not all
  // that are online: more pollers than those only take turns on them.
  cpu_set_t allowed;
  const int usable = ::sched_getaffinity(0, sizeof allowed, &allowed) == 0 ? CPU_COUNT(&allowed) : 0;
  const std::size_t cores = usable > 0 ? static_cast<std::size_t>(usable)
                                       : std::max(1u, std::thread::hardware_concurrency());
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
  return result;
}

// The stall check, once per pass of the accepting thread: adds a worker to each poller whose
// workers have all been busy, with none taking a connection, for a stall period. True while a
// poller is timed, so that the accepting thread looks again within one stall period.
bool add_workers_where_stalled(detail::ServerState& server) {
  using namespace detail;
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
    // A worker on its way to the poller counts as waiting: `starting` is looked at first, and
    // a worker leaves it only once it waits or serves.
    const bool none_starting = p->starting.load() == 0;
    const bool none_waiting = none_starting && p->waiting.load() == 0;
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
  return timing_any;
}

// The accepting thread's loop: joins retired workers, ends parked connections whose time is up,
// runs the stall check and takes one waiting client per pass (and one that the owner check
// decided later), until `wake_fd` is written (the listener closed) or accepting fails for good.
base::Result<void> accept_loop(detail::ServerState& server, const std::vector<int>& listen_fds, int wake_fd) {
  using namespace detail;
  base::Result<void> result;
  std::optional<local::OwnerCheck> owner_check;
  if (server.options.own_user_only) owner_check.emplace();
  std::size_t next_listen = 0;  // the listening socket looked at first in the next pass
  int backoff_ms = -1;  // a pause in accepting after a shortage of descriptors, memory or threads
  // While full: when a new connection that has sent nothing may be closed for a waiting client.
  Clock::time_point room_look_at = Clock::time_point::max();
  while (result) {
    bool full, making_room;
    std::list<std::thread> retired;
    {
      std::lock_guard lock(server.mu);
      full = server.active + server.places->upgraded.load() >= server.options.max_connections;
      making_room = server.making_room > 0;
      retired.swap(server.retired);
    }
    for (std::thread& t : retired) t.join();
    if (!full && server.room_wanted.load()) server.room_wanted.store(false);
    if (!full) room_look_at = Clock::time_point::max();
    // Further clients wait in the backlog while the server is full or pausing, or while as
    // many as the owner check holds wait for its decision.
    const bool accepting = !full && backoff_ms < 0 && !(owner_check && owner_check->full());
    // While it is full, a client that waits is looked for as long as a kept-alive connection
    // idle between requests can make room for it, and none is being closed for one already.
    // (or a new connection that has sent nothing has become one that may be closed).
    const Clock::time_point looked_at = Clock::now();
    const bool room_watch = full && backoff_ms < 0 && !making_room &&
                            (!server.room_wanted.load() || room_look_at <= looked_at);
    int timeout_ms = sweep_parked(server);
    if (full && !room_watch && room_look_at != Clock::time_point::max()) {
      const auto until = std::chrono::ceil<std::chrono::milliseconds>(room_look_at - looked_at).count();
      const int look_ms = static_cast<int>(std::clamp<long long>(until, 1, 1 << 30));
      timeout_ms = timeout_ms < 0 ? look_ms : std::min(timeout_ms, look_ms);
    }
    if (backoff_ms >= 0) timeout_ms = timeout_ms < 0 ? backoff_ms : std::min(timeout_ms, backoff_ms);
    if (add_workers_where_stalled(server)) {
      const int stall_ms = static_cast<int>(kWorkerStall.count());
      timeout_ms = timeout_ms < 0 ? stall_ms : std::min(timeout_ms, stall_ms);
    }
    server.sweep_at.store(timeout_ms < 0 ? std::numeric_limits<std::int64_t>::max()
                                         : (Clock::now() + std::chrono::milliseconds(timeout_ms)).time_since_epoch().count());
    // The wake-up, the places, the owner check's decisions, then the listening sockets (one
    // per address).
    pollfd fds[3 + kMostListenFds];
    fds[0] = {wake_fd, POLLIN, 0};
    fds[1] = {server.slot_fd, POLLIN, 0};
    fds[2] = {owner_check && (!full || room_watch) ? owner_check->ready_fd() : -1, POLLIN, 0};
    const std::size_t listening = std::min(listen_fds.size(), kMostListenFds);
    for (std::size_t i = 0; i < listening; ++i) {
      fds[3 + i] = {accepting || room_watch ? listen_fds[i] : -1, POLLIN, 0};
    }
    const Clock::time_point waited_from = Clock::now();
    int rc = ::poll(fds, static_cast<nfds_t>(3 + listening), timeout_ms);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return base::fail(std::string("accept: poll: ") + std::strerror(errno));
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
    // Every place is taken and a client waits for one (unless a place came free meanwhile): the
    // kept-alive connection idle longest makes room for it, or else the new connection that has
    // sent nothing for longest. A connection whose request is under way is never cut.
    if (full) {
      bool waiting = fds[2].revents != 0;
      for (std::size_t i = 0; i < listening; ++i) waiting = waiting || fds[3 + i].revents != 0;
      if (waiting && fds[1].revents == 0) (void)make_room(server, room_look_at);
      continue;
    }
    // A connection the owner check decided later counts as this pass's one, so that the count
    // of places stays exact.
    if (fds[2].revents != 0) {
      if (auto fd = owner_check->take()) {
        admit(server, *fd, backoff_ms);
        continue;
      }
    }
    if (!accepting) continue;
    // One connection per pass, from the addresses in turn, so that neither waits behind the
    // other and the count of places stays exact.
    for (std::size_t k = 0; k < listening; ++k) {
      const std::size_t i = (next_listen + k) % listening;
      if (fds[3 + i].revents == 0) continue;
      next_listen = i + 1;
      accept_one(server, listen_fds[i], owner_check ? &*owner_check : nullptr, backoff_ms, result);
      break;
    }
  }
  return result;
}

// After the listener has closed: parked connections end now, busy ones after their reply, when
// they would park; the last to end signals quit_fd, which ends every worker. Returns once every
// worker has been joined and the pollers are closed.
void shut_down(detail::ServerState& server) {
  using namespace detail;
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
  for (std::thread& t : workers) t.join();
  for (const auto& p : server.pollers) {
    if (p->fd >= 0) ::close(p->fd);
  }
  for (std::thread& t : server.retired) t.join();
  if (server.quit_fd >= 0) ::close(server.quit_fd);
}

}  // namespace

base::Result<void> Server::serve(Listener& listener, Handler handler, ServerOptions options) {
  std::shared_ptr<Listener::Impl> l = listener.impl_;
  if (!l) return base::fail("http: serve on a moved-from listener");
  std::vector<int> listen_fds;
  int wake_fd;
  {
    std::lock_guard lock(l->mu);
    if (l->closed) return {};
    if (l->serving) return base::fail("http: listener is already being served");
    l->serving = true;
    listen_fds = l->fds;
    wake_fd = l->wake_fd;
  }
  detail::ServerState server;
  base::Result<void> result = set_up(server, std::move(handler), std::move(options), l->port);
  if (result) result = accept_loop(server, listen_fds, wake_fd);
  {
    std::lock_guard lock(l->mu);
    l->closed = true;
    l->serving = false;
    l->close_sockets();
  }
  shut_down(server);
  return result;
}

}  // namespace http
