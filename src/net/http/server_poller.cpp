// The pollers and their workers: a connection parked between requests, the worker that takes it
// when its socket turns readable and serves its requests, the pool growing while handlers wait
// and shrinking once a burst is over, and the sweep of parked connections whose time is up.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <utility>
#include <vector>

#include "base/thread.h"
#include "net/http/detail/server_state.h"

namespace http::detail {

namespace {

// Room kept in a connection's read buffer, so that the parser reads in steps of its largest
// size (64 KiB) instead of a few hundred bytes.
constexpr std::size_t kReadBuffer = 128 * 1024;

std::string peer_text(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
  char text[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    ::inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
    return std::string("[").append(text).append("]:").append(std::to_string(ntohs(a->sin6_port)));
  }
  auto* a = reinterpret_cast<sockaddr_in*>(&ss);
  ::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
  return std::string(text) + ":" + std::to_string(ntohs(a->sin_port));
}

}  // namespace

// Has `conn`'s poller report its socket readable (or at its end) once, to one worker: `op` is
// EPOLL_CTL_ADD for a new connection, EPOLL_CTL_MOD to arm it again. False when it cannot.
bool watch(ConnState& conn, int op) {
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
  ev.data.ptr = &conn;
  return ::epoll_ctl(conn.poller.fd, op, conn.stream.fd(), &ev) == 0;
}

namespace {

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
    const Clock::time_point now = Clock::now();
    deadline = conn.first ? conn.started + opt.header_timeout : now + opt.idle_timeout;
    conn.deadline = deadline;
    if (!conn.first) conn.idle_since = now;
  }
  // A client waits for a place that this connection, idle now, can make.
  if ((!conn.first && server.room_wanted.load() && server.room_wanted.exchange(false)) ||
      deadline.time_since_epoch().count() < server.sweep_at.load()) {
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

// Puts `conn`, whose request its worker has just served, behind the other connections that
// worker holds (the poller's ready ones, taken with it while no other worker waited): the first
// worker free tries it once more, when its next request has had the time of theirs to come,
// without it going through the poller and waking a thread. False when the worker holds no
// other, or another worker waits in the poller, which would not look here: it is parked then.
bool hold(ConnState& conn) {
  Poller& poller = conn.poller;
  std::lock_guard lock(poller.ready_mu);
  if (poller.ready.empty() || poller.waiting.load() > 0) return false;
  poller.ready.push_back(&conn);
  return true;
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
      // socket at once, the worker serves the other connections it holds first and then tries
      // this one once more; only one that has nothing then is parked. Alone, it parks at once:
      // the poller reports bytes that are already there.
      if (!woken) {
        if (hold(conn)) return;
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
  bool arriving = true;  // counted in poller.starting until its first look at the poller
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
      // Waiting (or serving) before it leaves the starting ones, so that the stall check, which
      // looks at `starting` first, never finds it in neither count.
      if (arriving) {
        poller.starting.fetch_sub(1);
        arriving = false;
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

}  // namespace

// Starts one more worker in `poller` unless it has `most` already; false when it has none and
// none could start.
bool add_worker(ServerState& server, Poller& poller, std::size_t most) {
  std::lock_guard lock(server.mu);
  if (poller.workers > 0 && poller.workers >= most) return true;
  poller.starting.fetch_add(1);
  // The door's own workers may take the part of the thread budget kept for them, so that its
  // routes are served whatever the rest of the program holds.
  auto worker = base::start_thread(
      "the door's worker", [&server, &poller] { work(server, poller); }, base::ThreadUse::kept);
  if (!worker) {
    poller.starting.fetch_sub(1);
    return poller.workers > 0;
  }
  server.workers.push_back(std::move(*worker));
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

bool make_room(ServerState& server, Clock::time_point& look_again) {
  look_again = Clock::time_point::max();
  std::lock_guard lock(server.mu);
  if (server.making_room > 0) return true;
  // Asked before the look: a connection that parks after it has looked at that one finds the
  // flag set and wakes the accepting thread.
  server.room_wanted.exchange(true);
  // The kept-alive connections idle longest first; then those that have sent nothing since
  // their accept for longer than a healthy client takes to send its first request, oldest first
  // (its request's bytes are most often there before its accept).
  std::vector<std::pair<Clock::time_point, ConnState*>> idle, silent;
  const Clock::time_point silent_since = Clock::now() - kSilentBeforeRoom;
  for (ConnState& c : server.conns) {
    std::lock_guard conn_lock(c.mu);
    if (!c.parked || c.fd < 0 || c.closed_for_room) continue;
    if (!c.first) {
      idle.emplace_back(c.idle_since, &c);
    } else if (c.started <= silent_since) {
      silent.emplace_back(c.started, &c);
    } else {
      look_again = std::min(look_again, c.started + kSilentBeforeRoom);
    }
  }
  std::sort(idle.begin(), idle.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::sort(silent.begin(), silent.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  idle.insert(idle.end(), silent.begin(), silent.end());
  for (const auto& [since, c] : idle) {
    std::lock_guard conn_lock(c->mu);
    if (!c->parked || c->fd < 0) continue;
    // One whose next request has begun to arrive is about to be served.
    char byte;
    if (::recv(c->fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0) continue;
    ::shutdown(c->fd, SHUT_RDWR);
    c->closed_for_room = true;
    c->deadline = Clock::time_point::max();
    ++server.making_room;
    server.room_wanted.store(false);
    look_again = Clock::time_point::max();
    return true;
  }
  return false;
}

}  // namespace http::detail
