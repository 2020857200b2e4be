// The TCP door's shared state: a server, its pollers and their connections, and the socket
// stream a request is read from. Included only by this library's server_*.cpp files.
//
// Locks: ServerState::mu is taken before any ConnState::mu; Poller::ready_mu stands apart. Each
// field says which lock guards it, or whose alone it is.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <unistd.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include "net/http/server.h"

namespace http::detail {

using Clock = std::chrono::steady_clock;
using boost::system::error_code;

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
    namespace asio = boost::asio;
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
      asio::mutable_buffer b(*it);
      if (b.size() > 0) return read_into(b, ec);
    }
    return 0;
  }

  // Reads up to `size` bytes of a body straight into `out`, waiting at most the per-read limit
  // for the first of them.
  std::size_t recv_some(char* out, std::size_t size, error_code& ec);

  // The stream concept wants a throwing form too; the server only calls the one above.
  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers) {
    error_code ec;
    std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  // Reads into the first non-empty buffer of a sequence.
  std::size_t read_into(boost::asio::mutable_buffer target, error_code& ec);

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
  // Its workers started and not yet at their first wait: on a loaded machine a new thread may
  // take far longer than a stall period to get there, and meanwhile it counts as one waiting,
  // so that the stall check does not start another in each period until one arrives.
  std::atomic<std::size_t> starting{0};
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

  std::mutex mu;          // guards fd, parked, counted, deadline, idle_since and closed_for_room
  int fd = -1;            // -1 once closed or handed over
  bool parked = true;     // waiting in the poller, owned by no worker
  bool counted = true;    // holds one of the max_connections places
  // While parked: when it is shut down if no request has begun by then.
  Clock::time_point deadline = Clock::time_point::max();
  // While parked after a request: since when it has waited for its next one.
  Clock::time_point idle_since = Clock::time_point::max();
  // Shut down to make room for a waiting client (ServerState::making_room counts it).
  bool closed_for_room = false;

  // The serving worker's alone.
  FdStream stream;
  Poller& poller;
  boost::beast::flat_buffer buffer;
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
  std::size_t most_upgraded = 0;  // fixed once serving starts (ServerOptions::places_kept)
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

  std::mutex mu;  // guards active, making_room, conns, workers and the pollers' counts; taken before any ConnState::mu
  std::size_t active = 0;
  // Kept-alive connections shut down to make room for a waiting client and not yet ended.
  std::size_t making_room = 0;
  // Set by the accepting thread when a client waits for a place and no kept-alive connection
  // is idle to make room: the next one that parks wakes it through slot_fd.
  std::atomic<bool> room_wanted{false};
  std::list<ConnState> conns;
  std::list<std::thread> workers;
  std::list<std::thread> retired;  // workers that ended while idle, to be joined

  // Gives up `conn`'s place among the connections served at once.
  void release(ConnState& conn) {
    bool for_room;
    {
      std::lock_guard conn_lock(conn.mu);
      if (!conn.counted) return;
      conn.counted = false;
      for_room = conn.closed_for_room;
    }
    {
      std::lock_guard lock(mu);
      --active;
      --conn.poller.active;
      if (for_room) --making_room;
    }
    std::uint64_t one = 1;
    (void)!::write(slot_fd, &one, sizeof one);
  }
};

// Writes all of `bytes`; false when the peer has gone.
bool write_all(int fd, std::string_view bytes);

// Serves one request whose first bytes are in `buffer`; false when the connection must end.
bool serve_request(ServerState& server, ConnState& conn, int fd, FdStream& stream,
                   boost::beast::flat_buffer& buffer, Clock::time_point header_deadline,
                   const std::string& remote_addr, bool& hijacked);

// The pollers and their workers (server_poller.cpp), as the accepting thread drives them.

// Has `conn`'s poller report its socket readable (or at its end) once, to one worker: `op` is
// EPOLL_CTL_ADD for a new connection, EPOLL_CTL_MOD to arm it again. False when it cannot.
bool watch(ConnState& conn, int op);

// Starts one more worker in `poller` unless it has `most` already; false when it has none and
// none could start.
bool add_worker(ServerState& server, Poller& poller, std::size_t most = std::numeric_limits<std::size_t>::max());

// The poller a new connection joins: of those with a worker waiting (or none yet, which it
// gets), else of all, the one with the fewest connections. Holds server.mu.
Poller& quietest(ServerState& server);

// Shuts down the parked connections whose time is up (all of them once stopping), so that a
// worker finds them at their end and closes them. Returns the time until the next such
// deadline in milliseconds, -1 for none.
int sweep_parked(ServerState& server);

// How long a new connection may send nothing before it may be closed for a waiting client.
// A healthy local client sends its first request at once; without this, connections that
// never send a byte would hold every place for their whole header deadline while the waiting
// clients (the stop among them) queue behind them.
inline constexpr auto kSilentBeforeRoom = std::chrono::milliseconds(500);

// When every place is taken and a client waits: shuts down the kept-alive connection that has
// waited longest for its next request, or else the new connection that has sent nothing for
// longest (at least kSilentBeforeRoom), so that a worker finds it at its end and its place goes
// to the client. A connection whose request has begun and one whose request's bytes have come
// are never taken. False when none may be taken (the next one that parks wakes the accepting
// thread, and `look_again` is when a new connection that has sent nothing may be taken, max for
// none); true when one was shut down or one shut down before has not ended yet.
bool make_room(ServerState& server, Clock::time_point& look_again);

}  // namespace http::detail
