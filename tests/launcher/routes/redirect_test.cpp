// GET "/connect/redirect" through the TCP door's route table: the 307 and its Location, the
// pause, and the refusals.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "launch_test_support.h"
#include "launcher/routes/table.h"
#include "net/http/memory_writer.h"
#include "net/http/server.h"

namespace {

// Exercises the redirect route in two ways: here by calling the handler directly with an in-memory
// writer, and further down over real sockets. The direct calls return a finished reply, so a delay
// shows up as time spent in the call. The socket tests send a raw request with open_with() and
// collect the reply with read_to_end(), which relies on the server ending the connection. They
// share one route table that refers to the launcher's state, so the serving thread must be joined
// before that state is released.
http::Reply get(const http::Handler& h, const std::string& target) {
  http::Request r;
  EXPECT_TRUE(http::Request::parse_target(target, r));
  r.method = "GET";
  http::MemoryWriter w;
  h(r, w);
  return w.take_reply();
}

class Redirect : public ::testing::Test {
 protected:
  // The order of these three matters: the state is built from `dir`, and the route table from the
  // state.
  launch_test::TempDir dir;
  std::unique_ptr<launcher::LauncherState> state = launch_test::new_state(dir);
  http::Handler tcp = launcher::route_table(*state, true);
};

TEST_F(Redirect, AnswersTemporaryRedirectToTheAddress) {
  struct Case {
    std::string query;
    std::string location;
  };
  // Relative addresses are resolved against /connect/redirect: "page.html" becomes
  // /connect/page.html, "../other/" climbs to /other/, and /connect/x/../y loses its dot segment
  // but keeps its query. The decoded bytes of é are escaped again, in lower case. A negative delay
  // and a bare 0 are accepted, and a wrong secret changes nothing.
  const std::vector<Case> cases = {
      {"url=https%3A%2F%2Fexample.com%2Fa%3Fb%3D1", "https://example.com/a?b=1"},
      {"url=%2Fconnect%2Fx%2F..%2Fy%3Fq%3D1&delay=-5s", "/connect/y?q=1"},
      {"url=page.html&delay=0", "/connect/page.html"},
      {"url=..%2Fother%2F&secret=wrong", "/other/"},
      {"url=https%3A%2F%2Fexample.com%2F%C3%A9", "https://example.com/%c3%a9"},
      {"url=%2Fa%09b", "/a\tb"},  // a tab may stand in a header
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    http::Reply reply = get(tcp, "/connect/redirect?" + c.query);
    EXPECT_EQ(reply.status, 307);
    EXPECT_EQ(reply.header.get("Location"), c.location);
    EXPECT_EQ(reply.header.get("Content-Type"), "text/html; charset=utf-8");
    EXPECT_NE(reply.body.find("Temporary Redirect</a>"), std::string::npos);
  }
}

TEST_F(Redirect, TheLinkInTheBodyIsEscaped) {
  // Decoded, the address ends in ?a="><script>, which would close the attribute and open a tag if
  // it were written into the link as it is.
  http::Reply reply = get(tcp, "/connect/redirect?url=https%3A%2F%2Fx.example%2F%3Fa%3D%22%3E%3Cscript%3E");
  EXPECT_EQ(reply.status, 307);
  EXPECT_EQ(reply.body, "<a href=\"https://x.example/?a=&#34;&gt;&lt;script&gt;\">Temporary Redirect</a>.\n\n");
}

TEST_F(Redirect, WaitsForThePositiveDelayFirst) {
  // The steady clock is not moved by changes of the system time, which could break the comparison
  // below.
  auto start = std::chrono::steady_clock::now();
  http::Reply reply = get(tcp, "/connect/redirect?secret=secret&url=https%3A%2F%2Fexample.com%2F&delay=2s");
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(reply.status, 307);
  EXPECT_EQ(reply.header.get("Location"), "https://example.com/");
}

TEST_F(Redirect, RefusesAMissingOrUnsafeAddressAndABadOrLongDelay) {
  struct Case {
    std::string query;
    std::string body;
  };
  // A number other than 0 needs a unit, so "5" is refused although "0" passes above. The longest
  // delay is one minute: 61s is reported as 1m1s against 1m0s. The control bytes arrive
  // percent-encoded, so they can be found only after decoding; a line feed let through would begin
  // a header of its own.
  const std::vector<Case> cases = {
      {"delay=1s", "No URL provided\n"},
      {"url=&delay=1s", "No URL provided\n"},
      {"url=%2Fx&delay=abc", "Invalid delay: time: invalid duration \"abc\"\n"},
      {"url=%2Fx&delay=5", "Invalid delay: time: missing unit in duration \"5\"\n"},
      {"url=%2Fx&delay=61s", "Invalid delay: 1m1s is longer than 1m0s\n"},
      // The Location header cannot hold a control byte.
      {"url=/%00x", "Invalid URL: it holds a control byte\n"},
      {"url=/%00%22%3E%3Cscript%3Ealert(1)%3C/script%3E", "Invalid URL: it holds a control byte\n"},
      {"url=/a%0D%0ASet-Cookie:%20x=1", "Invalid URL: it holds a control byte\n"},
      {"url=/a%1B[31m&delay=1s", "Invalid URL: it holds a control byte\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    http::Reply reply = get(tcp, "/connect/redirect?" + c.query);
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.body, c.body);
    EXPECT_FALSE(reply.header.has("Location"));
  }
}

// A connection to 127.0.0.1:`port` that has sent `request`; reads wait at most 20 s.
int open_with(std::uint16_t port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const timeval bound{20, 0};  // a reply that never comes fails the test instead of hanging it
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // MSG_NOSIGNAL turns a connection closed by the server into a failed check instead of a SIGPIPE
  // that ends the test program.
  EXPECT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  // The caller owns the descriptor and closes it.
  return fd;
}

// Everything the server sends on `fd` until it ends the connection.
std::string read_to_end(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // Covers the end of the connection, an error and the receive timeout alike; after a timeout
    // the text so far is returned, and the caller's checks fail on it.
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

TEST_F(Redirect, OnTheTcpDoorWaitingRedirectsHoldNoPlaceOfTheDoor) {
  auto l = http::Listener::listen("127.0.0.1", 0);
  ASSERT_TRUE(l);
  auto listener = std::make_unique<http::Listener>(std::move(*l));
  // A door that serves two connections at once: the waiting redirects must not fill it.
  http::ServerOptions options;
  // Eight redirects wait against two places, so if each kept its connection's place, the later
  // ones would not even reach the handler.
  options.max_connections = 2;
  std::thread server([&] { (void)http::Server::serve(*listener, tcp, options); });
  const std::uint16_t port = listener->port();
  std::vector<int> waiting;
  for (int i = 0; i < 8; ++i) {
    waiting.push_back(open_with(port, "GET /connect/redirect?url=/x" + std::to_string(i) +
                                          "&delay=30s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  }
  // Each is handed to the launcher's timer, the door's two places free again.
  while (state->delayed_replies.waiting() < waiting.size()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  for (int i = 0; i < 3; ++i) {
    // Asks for the connection to be closed, since read_to_end() returns only when the server ends
    // it.
    int probe = open_with(port, "GET /connect/os HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    std::string reply = read_to_end(probe);
    ::close(probe);
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 ")) << reply;
    EXPECT_TRUE(reply.ends_with("darwin")) << reply;
  }
  // None of the redirects has answered yet.
  for (int fd : waiting) {
    // A zero timeout makes this a look without waiting. The result 0 means neither data nor a
    // hang-up, so each connection is still open and unanswered.
    pollfd p{fd, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 0), 0);
  }
  // Released with the launcher's state, the waiting replies go out at once, each whole.
  (void)listener->close();
  // The handler uses the launcher's state, so the serving thread has to be finished before the
  // state is released.
  server.join();
  // The redirects were given 30 s, longer than the 20 s a read waits, so the replies read below
  // come from this release and not from their timers.
  state.reset();
  for (std::size_t i = 0; i < waiting.size(); ++i) {
    std::string reply = read_to_end(waiting[i]);
    ::close(waiting[i]);
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 307 Temporary Redirect\r\n")) << reply;
    // The number in each address ties a reply to its own connection, so replies sent to the wrong
    // caller would be noticed.
    EXPECT_NE(reply.find("\r\nLocation: /x" + std::to_string(i) + "\r\n"), std::string::npos) << reply;
    EXPECT_NE(reply.find("\r\nConnection: close\r\n"), std::string::npos) << reply;
    EXPECT_TRUE(reply.ends_with("Temporary Redirect</a>.\n\n")) << reply;
  }
}

TEST_F(Redirect, OnTheTcpDoorADelayedRedirectAnswersAtItsTime) {
  auto l = http::Listener::listen("127.0.0.1", 0);
  ASSERT_TRUE(l);
  auto listener = std::make_unique<http::Listener>(std::move(*l));
  std::thread server([&] { (void)http::Server::serve(*listener, tcp); });
  // Taken before the request is sent, so the measured time cannot come out shorter than the
  // server's own wait.
  const auto start = std::chrono::steady_clock::now();
  int fd = open_with(listener->port(), "GET /connect/redirect?url=https%3A%2F%2Fexample.com%2F&delay=1s HTTP/1.1\r\n"
                                       "Host: 127.0.0.1\r\n\r\n");
  // The request does not ask for the connection to be closed, so this returns in time only if the
  // server ends it after a delayed reply.
  std::string reply = read_to_end(fd);
  ::close(fd);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 307 ")) << reply;
  EXPECT_NE(reply.find("\r\nLocation: https://example.com/\r\n"), std::string::npos) << reply;
  EXPECT_NE(reply.find("\r\nContent-Type: text/html; charset=utf-8\r\n"), std::string::npos) << reply;
  // The route table's reply headers, as on an immediate redirect.
  for (const char* line : {"Access-Control-Allow-Origin: *", "Access-Control-Allow-Methods: GET",
                           "Access-Control-Allow-Headers: Accept, Content-Type, Content-Length, Accept-Encoding, "
                           "X-CSRF-Token, Authorization"}) {
    // The line breaks on both sides make this match a whole header line and not a part of a longer
    // one.
    EXPECT_NE(reply.find(std::string("\r\n") + line + "\r\n"), std::string::npos) << line << "\n" << reply;
  }
  (void)listener->close();
  server.join();
}

}  // namespace
