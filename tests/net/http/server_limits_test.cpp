// The TCP door under hostile or careless clients: malformed and oversized headers, slow and
// silent clients, too many clients, requests refused at their header, and bodies streamed to
// the handler. Limits are shortened so that each case ends quickly; the generous receive
// timeout of the raw client only guards against a hang.
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "base/context.h"
#include "net/http/server.h"
#include "net/ws/connection.h"
#include "net/http/test_support.h"

namespace http {
namespace {

using namespace std::chrono_literals;
using test::RawClient;

ServerOptions short_limits() {
  ServerOptions o;
  o.header_timeout = 300ms;
  o.idle_timeout = 300ms;
  o.body_stall = 300ms;
  return o;
}

std::string get_request(std::string_view path, std::string_view host = "t") {
  return "GET " + std::string(path) + " HTTP/1.1\r\nHost: " + std::string(host) + "\r\n\r\n";
}

// The status of the first reply in `raw`, 0 when there is none.
int status_of(const std::string& raw) {
  int status = 0;
  std::sscanf(raw.c_str(), "HTTP/1.1 %d", &status);
  return status;
}

void expect_served(std::uint16_t port) {
  RawClient c(port);
  ASSERT_TRUE(c.send("GET /alive HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"));
  std::string reply = c.read_all();
  EXPECT_EQ(status_of(reply), 200) << reply;
  EXPECT_TRUE(reply.ends_with("alive")) << reply;
}

TEST(ServerLimits, BadHeadersGetAnErrorAndTheServerGoesOn) {
  test::TestServer server([](Request&, ResponseWriter& w) { (void)w.write("alive"); });
  const std::string huge(65534, 'a');
  struct Case {
    const char* what;
    std::string request;
    int status;
  };
  const Case cases[] = {
      {"field value at the parser's size limit", "GET / HTTP/1.1\r\nHost: t\r\nX-Big: " + huge + "\r\n\r\n", 431},
      {"field name at the parser's size limit", "GET / HTTP/1.1\r\nHost: t\r\n" + huge + ": v\r\n\r\n", 431},
      {"much longer value", "GET / HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(200000, 'b') + "\r\n\r\n", 431},
      {"header beyond the total limit",
       "GET / HTTP/1.1\r\nHost: t\r\n" + [] {
         std::string many;
         for (int i = 0; i < 40; ++i) many += "X-F" + std::to_string(i) + ": " + std::string(30000, 'c') + "\r\n";
         return many;
       }() + "\r\n",
       431},
      {"no request line", "\r\n\r\n", 400},
      {"bad field", "GET / HTTP/1.1\r\nHost: t\r\nNo colon here\r\n\r\n", 400},
      {"bad chunk size", "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400},
      {"two lengths", "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RawClient client(server.port());
    ASSERT_TRUE(client.connected());
    (void)client.send(c.request);  // the server may close before it has read everything
    std::string reply = client.read_all();
    EXPECT_EQ(status_of(reply), c.status) << reply.substr(0, 200);
    expect_served(server.port());
  }
}

TEST(ServerLimits, SilentSlowAndIdleClientsAreClosed) {
  test::TestServer server([](Request&, ResponseWriter& w) { (void)w.write("alive"); }, short_limits());

  RawClient silent(server.port());  // never sends a byte
  RawClient half(server.port());    // a header that never ends
  ASSERT_TRUE(half.send("GET / HTTP/1.1\r\nHost: t\r\n"));
  RawClient idle(server.port());    // served once, then quiet
  ASSERT_TRUE(idle.send(get_request("/")));
  EXPECT_NE(idle.read_until("alive").find("alive"), std::string::npos);
  RawClient stalled(server.port());  // a body that stops coming
  ASSERT_TRUE(stalled.send("POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\nabc"));

  EXPECT_TRUE(silent.wait_closed());
  EXPECT_TRUE(half.wait_closed());
  EXPECT_TRUE(idle.wait_closed());
  EXPECT_TRUE(stalled.wait_closed());
  expect_served(server.port());
}

TEST(ServerLimits, AnIdleLimitShorterThanTheHeaderLimitStillHolds) {
  // The idle connection is the only one waiting, and its idle time ends long before the
  // header limit that was running when it came.
  ServerOptions o;
  o.header_timeout = 60s;
  o.idle_timeout = 300ms;
  test::TestServer server([](Request&, ResponseWriter& w) { (void)w.write("alive"); }, o);
  for (int round = 0; round < 2; ++round) {
    RawClient idle(server.port());
    ASSERT_TRUE(idle.send(get_request("/")));
    EXPECT_NE(idle.read_until("alive").find("alive"), std::string::npos);
    EXPECT_TRUE(idle.wait_closed());
  }
}

TEST(ServerLimits, TheHeaderLimitCoversTheWholeHeaderNotEachRead) {
  test::TestServer server([](Request&, ResponseWriter& w) { (void)w.write("alive"); }, short_limits());
  RawClient drip(server.port());
  ASSERT_TRUE(drip.send("GET / HTTP/1.1\r\nHost: t\r\nX-Drip: "));
  // One byte at a time, each well inside the limit: the header as a whole still runs out.
  bool closed = false;
  for (int i = 0; i < 400 && !closed; ++i) {
    if (!drip.send("x")) {
      closed = true;
      break;
    }
    pollfd p{drip.fd(), POLLIN, 0};
    if (::poll(&p, 1, 50) > 0) closed = drip.wait_closed();
  }
  EXPECT_TRUE(closed);
}

TEST(ServerLimits, LimitsDoNotCutARunningHandlerOrAWebSocket) {
  test::TestServer server(
      [](Request& req, ResponseWriter& w) {
        if (req.path == "/ws") {
          auto conn = w.hijack_websocket(req);
          if (!conn) return;
          auto m = (*conn)->read();  // arrives long after every limit has passed
          if (m) (void)(*conn)->send_text("echo " + m->data);
          return;
        }
        std::this_thread::sleep_for(1s);  // several times each limit
        (void)w.write("slow but whole");
      },
      short_limits());
  RawClient c(server.port());
  ASSERT_TRUE(c.send("GET /slow HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"));
  EXPECT_TRUE(c.read_all().ends_with("slow but whole"));

  auto ws = ws::dial(base::Context::background(), "ws://127.0.0.1:" + std::to_string(server.port()) + "/ws");
  ASSERT_TRUE(ws) << ws.error().text();
  std::this_thread::sleep_for(1s);
  ASSERT_TRUE((*ws)->send_text("late"));
  auto m = (*ws)->read();
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->data, "echo late");
}

// Handlers that wait until released, counting how many wait.
struct WaitingHandlers {
  std::mutex mu;
  std::condition_variable cv;
  std::size_t waiting = 0;
  bool released = false;

  // Called by a handler: counts it and waits (at most 30 s); true once released.
  bool wait() {
    std::unique_lock lock(mu);
    ++waiting;
    cv.notify_all();
    return cv.wait_for(lock, 30s, [&] { return released; });
  }
  bool all_waiting(std::size_t n, std::chrono::seconds within) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, within, [&] { return waiting == n; });
  }
  std::size_t count() {
    std::lock_guard lock(mu);
    return waiting;
  }
  void release() {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  }
};

TEST(ServerLimits, HandlersThatWaitHoldUpNoOtherConnection) {
  // More waiting handlers than the machine has cores: the request that releases them must
  // still be served, and so must a kept-alive connection opened before they began.
  const std::size_t waiters = std::thread::hardware_concurrency() + 3;
  WaitingHandlers handlers;
  test::TestServer server([&](Request& req, ResponseWriter& w) {
    if (req.path == "/wait") {
      (void)w.write(handlers.wait() ? "released" : "never released");
    } else if (req.path == "/release") {
      handlers.release();
      (void)w.write("done");
    } else {
      (void)w.write("served");
    }
  });
  RawClient early(server.port());
  ASSERT_TRUE(early.send(get_request("/first")));
  std::vector<std::thread> clients;
  std::vector<std::string> replies(waiters);
  for (std::size_t i = 0; i < waiters; ++i) {
    clients.emplace_back([&, i] { replies[i] = test::curl("", server.url("/wait")).body; });
  }
  ASSERT_TRUE(handlers.all_waiting(waiters, 30s));
  ASSERT_TRUE(early.send("GET /second HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"));
  std::string early_replies = early.read_all();
  EXPECT_NE(early_replies.find("served"), std::string::npos) << early_replies;
  EXPECT_TRUE(early_replies.ends_with("served")) << early_replies;
  EXPECT_EQ(test::curl("", server.url("/release")).body, "done");
  for (std::thread& t : clients) t.join();
  for (const std::string& r : replies) EXPECT_EQ(r, "released");
}

TEST(ServerLimits, RequestsOnKeptAliveConnectionsGetAWorkerWhenAllOthersWait) {
  // Every worker idle in the poller, then more waiting requests than workers arrive at once on
  // connections already open: no new connection wakes the accepting thread, yet the requests
  // left in the poller must still get workers (and not wait for the next idle deadline).
  const std::size_t conns = std::thread::hardware_concurrency() + 3;
  WaitingHandlers handlers;
  test::TestServer server([&](Request& req, ResponseWriter& w) {
    if (req.path == "/wait") (void)handlers.wait();
    (void)w.write("ok");
  });
  std::vector<std::unique_ptr<test::RawClient>> clients;
  for (std::size_t i = 0; i < conns; ++i) {
    clients.push_back(std::make_unique<test::RawClient>(server.port()));
    ASSERT_TRUE(clients.back()->send(get_request("/warm")));
    ASSERT_NE(clients.back()->read_until("ok").find("ok"), std::string::npos);
  }
  std::this_thread::sleep_for(100ms);  // the server settles: its workers idle in the poller
  for (auto& c : clients) ASSERT_TRUE(c->send(get_request("/wait")));
  EXPECT_TRUE(handlers.all_waiting(conns, 5s)) << handlers.count() << " of " << conns
                                               << " requests reached their handler";
  handlers.release();
  for (auto& c : clients) EXPECT_NE(c->read_until("ok").find("ok"), std::string::npos);
}

// The calling thread (and the threads it starts) on one of the cores it may run on, until the
// object goes away.
class OnOneCore {
 public:
  OnOneCore() {
    if (::sched_getaffinity(0, sizeof before_, &before_) != 0) return;
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &before_)) {
        CPU_SET(cpu, &one);
        break;
      }
    }
    pinned_ = ::sched_setaffinity(0, sizeof one, &one) == 0;
  }
  ~OnOneCore() {
    if (pinned_) ::sched_setaffinity(0, sizeof before_, &before_);
  }
  bool pinned() const { return pinned_; }

 private:
  cpu_set_t before_{};
  bool pinned_ = false;
};

TEST(ServerLimits, AConnectionServedBesideOneWhoseHandlerThenWaitsIsServedAgain) {
  // A server set up on one core has one poller, whose worker takes the connections readable
  // together and, having served one of them, tries it again after the others it took. When one
  // of those others' handler then waits, the next requests of the rest must still be served.
  WaitingHandlers handlers;
  std::optional<test::TestServer> server;
  {
    OnOneCore one;
    ASSERT_TRUE(one.pinned());
    server.emplace([&](Request& req, ResponseWriter& w) {
      if (req.path == "/wait") (void)handlers.wait();
      (void)w.write("ok");
    });
  }
  constexpr std::size_t kConns = 6;
  std::vector<std::unique_ptr<test::RawClient>> clients;
  for (std::size_t i = 0; i < kConns; ++i) {
    clients.push_back(std::make_unique<test::RawClient>(server->port()));
    ASSERT_TRUE(clients.back()->send(get_request("/warm")));
    ASSERT_NE(clients.back()->read_until("ok").find("ok"), std::string::npos);
  }
  std::this_thread::sleep_for(100ms);  // the worker idles in the poller
  // Every connection readable at once; the middle one's handler waits.
  for (std::size_t i = 0; i < kConns; ++i) {
    ASSERT_TRUE(clients[i]->send(get_request(i == kConns / 2 ? "/wait" : "/quick")));
  }
  ASSERT_TRUE(handlers.all_waiting(1, test_support::patience(10s)));
  for (std::size_t round = 0; round < 3; ++round) {
    for (std::size_t i = 0; i < kConns; ++i) {
      if (i == kConns / 2) continue;
      EXPECT_NE(clients[i]->read_until("ok").find("ok"), std::string::npos)
          << "connection " << i << ", round " << round;
      ASSERT_TRUE(clients[i]->send(get_request("/again")));
    }
  }
  EXPECT_EQ(handlers.count(), 1u);
  handlers.release();
  for (std::size_t i = 0; i < kConns; ++i) {
    EXPECT_NE(clients[i]->read_until("ok").find("ok"), std::string::npos) << "connection " << i;
  }
}

TEST(ServerLimits, WebSocketSessionsHoldUpNoOtherConnection) {
  // A session taken over from the server no longer counts among its connections, but its
  // handler still runs: more of them than cores must leave room for a plain request.
  const std::size_t sessions = std::thread::hardware_concurrency() + 2;
  std::atomic<std::size_t> open{0};
  test::TestServer server([&](Request& req, ResponseWriter& w) {
    if (req.path != "/ws") {
      (void)w.write("served");
      return;
    }
    auto conn = w.hijack_websocket(req);
    if (!conn) return;
    ++open;
    auto m = (*conn)->read();
    if (m) (void)(*conn)->send_text("bye " + m->data);
  });
  std::vector<std::unique_ptr<ws::Connection>> clients;
  for (std::size_t i = 0; i < sessions; ++i) {
    auto c = ws::dial(base::Context::background(), "ws://127.0.0.1:" + std::to_string(server.port()) + "/ws");
    ASSERT_TRUE(c) << c.error().text();
    clients.push_back(std::move(*c));
  }
  while (open.load() < sessions) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(test::curl("", server.url("/plain")).body, "served");
  for (auto& c : clients) {
    ASSERT_TRUE(c->send_text("now"));
    auto m = c->read();
    ASSERT_TRUE(m) << m.error().text();
    EXPECT_EQ(m->data, "bye now");
  }
}

TEST(ServerLimits, UpgradedSocketsLeaveTheKeptPlacesToRequests) {
  // Six places, two kept: four sockets may be upgraded; a fifth upgrade is refused at once and
  // its connection ends, and plain requests are served while the four stay.
  ServerOptions o;
  o.max_connections = 6;
  o.places_kept = 2;
  test::TestServer server(
      [&](Request& req, ResponseWriter& w) {
        if (req.path != "/ws") {
          (void)w.write("alive");
          return;
        }
        auto conn = w.hijack_websocket(req);
        if (!conn) {
          w.write_header(conn.error().http_status());
          (void)w.write(conn.error().text());
          return;
        }
        while ((*conn)->read()) {
        }
      },
      o);
  auto dial = [&] {
    return ws::dial(base::Context::background(), "ws://127.0.0.1:" + std::to_string(server.port()) + "/ws");
  };
  std::vector<std::unique_ptr<ws::Connection>> held;
  for (int i = 0; i < 4; ++i) {
    auto c = dial();
    ASSERT_TRUE(c) << c.error().text();
    held.push_back(std::move(*c));
  }
  for (int i = 0; i < 3; ++i) {
    RawClient c(server.port());
    ASSERT_TRUE(
        c.send("GET /ws HTTP/1.1\r\nHost: t\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n"));
    // Read to the end: the refused connection does not stay.
    const std::string reply = c.read_all();
    EXPECT_EQ(status_of(reply), 503) << reply;
    EXPECT_NE(reply.find("every place of the door for upgraded connections is taken"), std::string::npos) << reply;
  }
  // Both kept places at once.
  RawClient first(server.port()), second(server.port());
  ASSERT_TRUE(first.send(get_request("/one")));
  ASSERT_TRUE(second.send(get_request("/two")));
  EXPECT_NE(first.read_until("alive").find("alive"), std::string::npos);
  EXPECT_NE(second.read_until("alive").find("alive"), std::string::npos);
  // A place an upgraded socket gives up serves the next upgrade.
  held.front()->close_network();
  held.erase(held.begin());
  base::Result<std::unique_ptr<ws::Connection>> again = base::fail("not yet");
  for (int i = 0; i < 500 && !again; ++i) {
    again = dial();
    if (!again) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(again) << again.error().text();
}

TEST(ServerLimits, AtMostMaxConnectionsAreServedAtOnceAndTheRestWait) {
  ServerOptions o;
  o.max_connections = 3;
  std::mutex mu;
  int running = 0;
  int most = 0;
  test::TestServer server(
      [&](Request&, ResponseWriter& w) {
        {
          std::lock_guard lock(mu);
          most = std::max(most, ++running);
        }
        std::this_thread::sleep_for(50ms);
        {
          std::lock_guard lock(mu);
          --running;
        }
        (void)w.write("done");
      },
      o);
  std::vector<std::thread> clients;
  std::atomic<int> served{0};
  for (int i = 0; i < 12; ++i) {
    clients.emplace_back([&] {
      RawClient c(server.port());
      if (c.send("GET / HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n") && c.read_all().ends_with("done")) {
        ++served;
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(served.load(), 12);
  EXPECT_LE(most, 3);
  EXPECT_GE(most, 1);
}

// Every place taken and a client waiting: the kept-alive connection idle longest between its
// requests is closed to make room, and only it. A request under way (its handler running, or its
// header half sent) is never cut, nor is a connection idle for a shorter time.
TEST(ServerLimits, AFullDoorClosesTheConnectionIdleLongestForAWaitingClient) {
  ServerOptions o;
  o.max_connections = 4;
  o.header_timeout = 60s;
  o.idle_timeout = 60s;
  WaitingHandlers handlers;
  test::TestServer server(
      [&](Request& req, ResponseWriter& w) {
        if (req.path == "/wait") (void)handlers.wait();
        (void)w.write("alive " + req.path);
      },
      o);
  RawClient oldest(server.port());
  ASSERT_TRUE(oldest.send(get_request("/first")));
  EXPECT_NE(oldest.read_until("alive /first").find("alive /first"), std::string::npos);
  RawClient busy(server.port());
  ASSERT_TRUE(busy.send(get_request("/wait")));
  ASSERT_TRUE(handlers.all_waiting(1, test_support::patience(10s)));
  RawClient half(server.port());
  ASSERT_TRUE(half.send("GET /half HTTP/1.1\r\nHost: t\r\n"));
  // Idle for a second less than the first.
  std::this_thread::sleep_for(test_support::patience(1s));
  RawClient newer(server.port());
  ASSERT_TRUE(newer.send(get_request("/first")));
  EXPECT_NE(newer.read_until("alive /first").find("alive /first"), std::string::npos);

  // The door is full: a new client is served well before any idle limit.
  RawClient fresh(server.port());
  ASSERT_TRUE(fresh.send("GET /fresh HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"));
  const std::string reply = fresh.read_all();
  EXPECT_EQ(status_of(reply), 200) << reply;
  EXPECT_TRUE(reply.ends_with("alive /fresh")) << reply;
  EXPECT_TRUE(oldest.wait_closed());
  // The others go on where they were.
  ASSERT_TRUE(newer.send(get_request("/second")));
  EXPECT_NE(newer.read_until("alive /second").find("alive /second"), std::string::npos);
  handlers.release();
  EXPECT_NE(busy.read_until("alive /wait").find("alive /wait"), std::string::npos);
  ASSERT_TRUE(half.send("\r\n"));
  EXPECT_NE(half.read_until("alive /half").find("alive /half"), std::string::npos);
}

// Connections that never send a byte take every place: a waiting client is served long before
// their header limit, the one silent longest closed for it; a client that sends its request as
// it connects is never the one closed.
TEST(ServerLimits, AFullDoorClosesTheNewConnectionSilentLongestForAWaitingClient) {
  ServerOptions o;
  o.max_connections = 3;
  o.header_timeout = 60s;
  test::TestServer server([](Request& req, ResponseWriter& w) { (void)w.write("alive " + req.path); }, o);
  RawClient oldest(server.port());
  std::this_thread::sleep_for(100ms);
  RawClient second(server.port()), third(server.port());
  RawClient fresh(server.port());
  ASSERT_TRUE(fresh.send("GET /fresh HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"));
  const std::string reply = fresh.read_all();
  EXPECT_EQ(status_of(reply), 200) << reply;
  EXPECT_TRUE(reply.ends_with("alive /fresh")) << reply;
  EXPECT_TRUE(oldest.wait_closed());
  // Only it: the others still wait for their first request.
  char byte;
  for (RawClient* c : {&second, &third}) {
    EXPECT_EQ(::recv(c->fd(), &byte, 1, MSG_DONTWAIT), -1);
    EXPECT_EQ(errno, EAGAIN);
  }
}

// The other side: a full door with nobody waiting closes nothing, and kept-alive connections
// that pause between their requests are served again on the same connections.
TEST(ServerLimits, AFullDoorWithNoClientWaitingClosesNoIdleConnection) {
  ServerOptions o;
  o.max_connections = 3;
  o.idle_timeout = 60s;
  test::TestServer server([](Request& req, ResponseWriter& w) { (void)w.write("alive " + req.path); }, o);
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(std::make_unique<RawClient>(server.port()));
    ASSERT_TRUE(clients.back()->send(get_request("/first")));
    EXPECT_NE(clients.back()->read_until("alive /first").find("alive /first"), std::string::npos);
  }
  std::this_thread::sleep_for(2s);
  for (auto& c : clients) {
    ASSERT_TRUE(c->send(get_request("/again")));
    EXPECT_NE(c->read_until("alive /again").find("alive /again"), std::string::npos);
  }
}

TEST(ServerLimits, OutOfDescriptorsPausesAcceptingUntilSomeAreFree) {
  test::TestServer server([](Request&, ResponseWriter& w) { (void)w.write("alive"); });
  // Serving already: the sanitizers' own checks need descriptors too, so nothing but the
  // accept loop should run for the first time while the table is full.
  expect_served(server.port());
  // The client's socket exists before the table fills; it connects once the table is full, so
  // the server's accept meets the shortage and the connection waits in the backlog.
  int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client, 0);
  timeval tv{10, 0};
  ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  int probe = ::dup(0);
  ASSERT_GE(probe, 0);
  ::close(probe);
  rlimit low = old;
  low.rlim_cur = static_cast<rlim_t>(probe) + 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> fillers;
  while (true) {
    int fd = ::dup(0);
    if (fd < 0) break;
    fillers.push_back(fd);
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(server.port());
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected = ::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  const std::string req = get_request("/");
  const bool sent = connected && ::send(client, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size());
  std::this_thread::sleep_for(300ms);  // let accept meet the full table a few times
  for (int fd : fillers) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
  ASSERT_TRUE(connected);
  ASSERT_TRUE(sent);
  std::string reply;
  char buf[4096];
  while (reply.find("alive") == std::string::npos) {
    ssize_t n = ::recv(client, buf, sizeof buf, 0);
    if (n <= 0) break;
    reply.append(buf, static_cast<std::size_t>(n));
  }
  ::close(client);
  EXPECT_EQ(status_of(reply), 200) << reply;
  expect_served(server.port());
}

TEST(ServerLimits, HostMustNameTheDoorWhenAsked) {
  ServerOptions o;
  o.local_host_only = true;
  std::atomic<int> handled{0};
  test::TestServer server([&](Request&, ResponseWriter& w) {
    ++handled;
    (void)w.write("alive");
  }, o);
  const std::string port = std::to_string(server.port());
  struct Case {
    std::string host;  // empty: no Host field
    int status;
  };
  const Case cases[] = {
      {"127.0.0.1:" + port, 200},     {"localhost:" + port, 200},      {"LocalHost:" + port, 200},
      {"evil.example:" + port, 403},  {"127.0.0.1:1" + port, 403},     {"127.0.0.1", 403},
      {"localhost", 403},             {"127.0.0.1.evil.example:" + port, 403},
      {"[::1]:" + port, 403},         {"", 403},
  };
  int want_handled = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    RawClient client(server.port());
    std::string req = "GET / HTTP/1.1\r\n" + (c.host.empty() ? "" : "Host: " + c.host + "\r\n") +
                      "Connection: close\r\n\r\n";
    ASSERT_TRUE(client.send(req));
    EXPECT_EQ(status_of(client.read_all()), c.status);
    if (c.status == 200) ++want_handled;
  }
  EXPECT_EQ(handled.load(), want_handled);
}

// Refuses "/guarded" without the right "Secret" header, as the launcher's route check does.
ServerOptions guarded(std::atomic<int>& checked) {
  ServerOptions o;
  o.accept_head = [&checked](const Request& head, ResponseWriter& w) {
    ++checked;
    if (head.path != "/guarded" || head.header.get("Secret") == "s3") return true;
    write_error(w, "unauthorized", 401);
    return false;
  };
  return o;
}

TEST(ServerLimits, ARequestRefusedAtItsHeaderNeverHasItsBodyRead) {
  std::atomic<int> checked{0};
  std::atomic<int> handled{0};
  test::TestServer server([&](Request& req, ResponseWriter& w) {
    ++handled;
    (void)w.write("got " + std::to_string(req.body.size()));
  }, guarded(checked));
  const std::string huge_post = "POST /guarded HTTP/1.1\r\nHost: t\r\nContent-Length: " +
                                std::to_string(std::size_t{400} << 20);

  // A client that waits for "100 Continue" is answered at once and never asked for the body.
  RawClient waiting(server.port());
  ASSERT_TRUE(waiting.send(huge_post + "\r\nExpect: 100-continue\r\n\r\n"));
  std::string reply = waiting.read_all();
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 401 Unauthorized\r\n")) << reply;
  EXPECT_EQ(reply.find("100 Continue"), std::string::npos) << reply;
  EXPECT_NE(reply.find("Connection: close\r\n"), std::string::npos) << reply;
  EXPECT_TRUE(reply.ends_with("unauthorized\n")) << reply;

  // One that sends its body anyway is refused and its connection closed.
  RawClient eager(server.port());
  ASSERT_TRUE(eager.send(huge_post + "\r\n\r\n" + std::string(64 * 1024, 'x')));
  EXPECT_EQ(status_of(eager.read_all()), 401);

  // A refused request without a body keeps its connection; the next request on it is served.
  RawClient keep(server.port());
  ASSERT_TRUE(keep.send(get_request("/guarded") + "GET /guarded HTTP/1.1\r\nHost: t\r\nSecret: s3\r\n"
                        "Content-Length: 4\r\nConnection: close\r\n\r\nbody"));
  std::string both = keep.read_all();
  EXPECT_EQ(status_of(both), 401) << both;
  EXPECT_TRUE(both.ends_with("got 4")) << both;
  EXPECT_EQ(handled.load(), 1);
  EXPECT_EQ(checked.load(), 4);
}

TEST(ServerLimits, EachRouteTakesTheBodyItsLimitAllows) {
  ServerOptions o;
  // "/none" takes no body, "/small" at most 1,000 bytes, the rest the server's limit.
  o.body_limit = [](const Request& head) -> std::size_t {
    if (head.path == "/none") return 0;
    if (head.path == "/small") return 1000;
    return kMaxBodyBytes;
  };
  test::TestServer server([](Request& req, ResponseWriter& w) { (void)w.write("got " + std::to_string(req.body.size())); },
                          o);
  const std::string huge = std::to_string(std::size_t{400} << 20);
  struct Case {
    std::string what;
    std::string request;
    int status;
    std::string body_end;
  };
  const Case cases[] = {
      {"a huge body to a route that takes none", "GET /none HTTP/1.1\r\nHost: t\r\nContent-Length: " + huge + "\r\n\r\n",
       413, ""},
      {"one just over the no-body size", "GET /none HTTP/1.1\r\nHost: t\r\nContent-Length: 65537\r\n\r\n", 413, ""},
      {"a small one, left unread", "GET /none HTTP/1.1\r\nHost: t\r\nContent-Length: 4\r\n\r\nbody", 200, "got 0"},
      {"a chunked one, left unread",
       "GET /none HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nbody\r\n0\r\n\r\n", 200, "got 0"},
      {"over a route's own limit", "POST /small HTTP/1.1\r\nHost: t\r\nContent-Length: 1001\r\n\r\n", 413, ""},
      {"within it", "POST /small HTTP/1.1\r\nHost: t\r\nConnection: close\r\nContent-Length: 1000\r\n\r\n" + std::string(1000, 'x'),
       200, "got 1000"},
      {"a chunked one that grows past it",
       "POST /small HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n3e9\r\n" + std::string(1001, 'x') +
           "\r\n0\r\n\r\n",
       413, ""},
      {"the server's limit elsewhere", "POST /big HTTP/1.1\r\nHost: t\r\nConnection: close\r\nContent-Length: 5000\r\n\r\n" + std::string(5000, 'x'),
       200, "got 5000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RawClient client(server.port());
    ASSERT_TRUE(client.send(c.request));
    std::string reply = client.read_all();
    EXPECT_EQ(status_of(reply), c.status) << reply;
    EXPECT_TRUE(reply.ends_with(c.body_end)) << reply;
    // A body that is not read ends its connection with the reply.
    if (c.status != 200 || c.body_end == "got 0") {
      EXPECT_NE(reply.find("onnection: close"), std::string::npos) << reply;
    }
  }
}

TEST(ServerLimits, AHookThatDeclinesWithoutWritingAnswers403) {
  ServerOptions o;
  o.accept_head = [](const Request&, ResponseWriter&) { return false; };
  test::TestServer server([](Request&, ResponseWriter& w) { (void)w.write("x"); }, o);
  RawClient c(server.port());
  ASSERT_TRUE(c.send("GET / HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"));
  EXPECT_EQ(status_of(c.read_all()), 403);
}

// A deterministic body that no repeated pattern can fake.
std::string body_bytes(std::size_t n) {
  std::string s(n, '\0');
  std::uint32_t x = 2463534242u;
  for (char& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

TEST(ServerLimits, StreamedBodiesReachTheHandlerWholeInPieces) {
  const std::string big = body_bytes(5 * 1024 * 1024 + 3);
  test::TempDir dir;
  dir.write("big.bin", big);
  ServerOptions o;
  o.stream_body = [](const Request& head) { return head.path.starts_with("/stream"); };
  std::mutex mu;
  std::vector<std::string> seen;  // what each handler received, with how it arrived
  test::TestServer server([&](Request& req, ResponseWriter& w) {
    std::string got;
    std::size_t pieces = 0;
    auto n = req.read_body([&](std::string_view piece) -> base::Result<void> {
      ++pieces;
      got.append(piece);
      return {};
    });
    if (!n) {
      w.write_header(n.error().http_status());
      return;
    }
    std::lock_guard lock(mu);
    seen.push_back((req.body_reader ? "streamed " : "whole ") + std::to_string(pieces > 1) +
                   (got == big ? " same" : " different"));
    (void)w.write(std::to_string(*n));
  }, o);
  const std::string file = "@" + test::shell_quote((dir.path() / "big.bin").string());
  struct Case {
    std::string path;
    std::string args;
    std::string seen;
  };
  const Case cases[] = {
      {"/stream", "--data-binary " + file, "streamed 1 same"},
      {"/stream", "-H 'Transfer-Encoding: chunked' --data-binary " + file, "streamed 1 same"},
      {"/whole", "-H 'Transfer-Encoding: chunked' --data-binary " + file, "whole 0 same"},
      {"/whole", "--data-binary " + file, "whole 0 same"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + c.args);
    auto r = test::curl(c.args, server.url(c.path));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, std::to_string(big.size()));
    std::lock_guard lock(mu);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), c.seen);
  }
}

TEST(ServerLimits, BodiesOfDeclaredLengthEndWhereTheyDeclare) {
  // Requests sent back to back in one stream, so that the bytes after each body are already
  // there when it is read: each body must end at its length and the next request follow.
  ServerOptions o;
  o.stream_body = [](const Request& head) { return head.path.starts_with("/stream/"); };
  test::TestServer server([&](Request& req, ResponseWriter& w) {
    std::string got;
    auto n = req.read_body([&](std::string_view piece) -> base::Result<void> {
      got.append(piece);
      return {};
    });
    if (!n) {
      w.write_header(n.error().http_status());
      return;
    }
    const std::size_t declared = std::stoul(req.path.substr(req.path.rfind('/') + 1));
    (void)w.write("[" + req.path + " " + std::to_string(got.size()) + (got == body_bytes(declared) ? " same]" : " different]"));
  }, o);
  const std::vector<std::string> paths = {"/whole/0", "/stream/5", "/whole/300001", "/stream/1048583",
                                          "/stream/0", "/whole/3145731", "/whole/7"};
  std::string requests;
  for (const std::string& path : paths) {
    const std::size_t size = std::stoul(path.substr(path.rfind('/') + 1));
    requests += "POST " + path + " HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n" +
                body_bytes(size);
  }
  requests += "GET /last/0 HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n";
  RawClient c(server.port());
  std::thread sender([&] { EXPECT_TRUE(c.send(requests)); });
  std::string replies = c.read_all();
  sender.join();
  std::size_t at = 0;
  for (const std::string& path : paths) {
    std::string want = "[" + path + " " + path.substr(path.rfind('/') + 1) + " same]";
    std::size_t found = replies.find(want, at);
    ASSERT_NE(found, std::string::npos) << want << " in " << replies.substr(0, 2000);
    at = found + want.size();
  }
  EXPECT_TRUE(replies.ends_with("[/last/0 0 same]")) << replies.substr(0, 2000);
}

TEST(ServerLimits, StreamedBodyFailuresReachTheHandlerAsStatuses) {
  ServerOptions o = short_limits();
  o.max_body_bytes = 1000;
  o.stream_body = [](const Request&) { return true; };
  std::mutex mu;
  std::vector<std::string> errors;
  test::TestServer server([&](Request& req, ResponseWriter& w) {
    if (req.path == "/ignore") {
      (void)w.write("not read");
      return;
    }
    auto n = req.read_body([](std::string_view) -> base::Result<void> { return {}; });
    if (n) {
      (void)w.write(std::to_string(*n));
      return;
    }
    {
      std::lock_guard lock(mu);
      errors.push_back(n.error().code());
    }
    write_error(w, n.error().text(), n.error().http_status());
  }, o);

  RawClient too_long(server.port());
  ASSERT_TRUE(too_long.send("POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n800\r\n" +
                            std::string(0x800, 'x') + "\r\n0\r\n\r\n"));
  EXPECT_EQ(status_of(too_long.read_all()), 413);

  RawClient stalled(server.port());
  ASSERT_TRUE(stalled.send("POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\nabc"));
  EXPECT_EQ(status_of(stalled.read_all()), 408);

  // A body the handler leaves unread is not taken for the next request.
  RawClient unread(server.port());
  ASSERT_TRUE(unread.send("POST /ignore HTTP/1.1\r\nHost: t\r\nContent-Length: 40\r\n\r\n" +
                          get_request("/smuggled") + std::string(40 - get_request("/smuggled").size(), ' ')));
  std::string reply = unread.read_all();
  EXPECT_TRUE(reply.ends_with("not read")) << reply;
  EXPECT_NE(reply.find("Connection: close\r\n"), std::string::npos) << reply;

  std::lock_guard lock(mu);
  EXPECT_EQ(errors, (std::vector<std::string>{"body-too-large", "body-stalled"}));
}

TEST(ServerLimits, ARefusedWebSocketOriginCarries403) {
  test::TestServer server([](Request& req, ResponseWriter& w) {
    auto conn = w.hijack_websocket(req);
    if (!conn) write_error(w, conn.error().text(), conn.error().http_status() ? conn.error().http_status() : 400);
  });
  RawClient c(server.port());
  ASSERT_TRUE(c.send("GET /listen HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                     "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                     "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nOrigin: http://evil.example\r\n"
                     "Connection: close\r\n\r\n"));
  std::string reply = c.read_all();
  EXPECT_EQ(status_of(reply), 403) << reply;
  EXPECT_NE(reply.find("origin not allowed"), std::string::npos) << reply;
}

}  // namespace
}  // namespace http
