/*
 * Runs the HTTP server end to end over loopback. A test starts a TestServer with a lambda as
 * handler, sends requests with curl or a raw socket, then compares the reply with what the handler
 * saw. RawClient takes over from curl where exact bytes, pipelining or the moment of closing
 * matter. Handlers run while the test thread waits for its reply, so state shared with them is
 * locked, atomic or read only after the reply. Such state is declared before the server so that it
 * outlives it. The last test uses listeners without a TestServer.
 */
#include "net/http/server.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "net/http/test_support.h"

namespace http {
namespace {

using test::curl;
using test::shell_quote;

// Collects requests under a lock, since handlers run outside the test's thread. Tests read
// `requests` without the lock, which works because the handler adds its entry before it writes the
// reply they waited for.
struct Seen {
  std::mutex mu;
  std::vector<Request> requests;
  // Replaces the body with its size and at most its first 16 bytes, so "hello body" is kept as
  // "10:hello body". A shorter body is taken whole, since substr stops at the end.
  void add(const Request& r) {
    std::lock_guard lock(mu);
    Request copy = r;
    copy.body = std::to_string(r.body.size()) + ":" + r.body.substr(0, 16);
    requests.push_back(std::move(copy));
  }
};

TEST(Server, FillsTheRequest) {
  Seen seen;
  test::TestServer server([&](Request& req, ResponseWriter& w) {
    seen.add(req);
    (void)w.write("ok");
  });
  // The same header is sent twice with different letter case. Both values must end up under one
  // name, in the order sent.
  auto r = curl("-X PUT -H 'x-custom-thing: v1' -H 'X-Custom-Thing: v2' --data-binary 'hello body'",
                server.url("/a%20b/c?x=1&y=%2F"));
  EXPECT_EQ(r.status, 200);
  ASSERT_EQ(seen.requests.size(), 1u);
  const Request& req = seen.requests[0];
  EXPECT_EQ(req.method, "PUT");
  // The target is kept as sent, while the path is decoded: %20 turns into a space. The raw query
  // still holds %2F, and only query("y") decodes it to "/".
  EXPECT_EQ(req.request_uri, "/a%20b/c?x=1&y=%2F");
  EXPECT_EQ(req.path, "/a b/c");
  EXPECT_EQ(req.raw_query, "x=1&y=%2F");
  EXPECT_EQ(req.query("y"), "/");
  EXPECT_EQ(req.host, "127.0.0.1:" + std::to_string(server.port()));
  // The Host value is available as req.host alone and does not appear among the headers.
  EXPECT_FALSE(req.header.has("Host"));
  EXPECT_TRUE(req.remote_addr.starts_with("127.0.0.1:")) << req.remote_addr;
  EXPECT_EQ(req.header.values("X-Custom-Thing"), (std::vector<std::string>{"v1", "v2"}));
  EXPECT_EQ(req.body, "10:hello body");
}

TEST(Server, LargeUploadArrivesWhole) {
  test::TempDir dir;
  // This makes 3145735 bytes. The letters repeat every 26 bytes, which does not divide a power of
  // two, so a block that is lost, doubled or moved changes the content and not just the length.
  std::string big(3 * 1024 * 1024 + 7, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  dir.write("big.bin", big);
  std::atomic<bool> same{false};
  test::TestServer server([&](Request& req, ResponseWriter& w) {
    // The comparison happens in the handler, so the reply need only carry the size.
    same = req.body == big;
    (void)w.write(std::to_string(req.body.size()));
  });
  // curl asks for "100 Continue" before a body this large.
  auto r = curl("--data-binary @" + shell_quote((dir.path() / "big.bin").string()), server.url("/upload"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, std::to_string(big.size()));
  EXPECT_TRUE(same.load());
}

TEST(Server, KeepAliveServesSeveralRequestsOnOneConnection) {
  Seen seen;
  test::TestServer server([&](Request& req, ResponseWriter& w) {
    seen.add(req);
    (void)w.write("reply for " + req.path);
  });
  // Both URLs go into one call so that curl can reuse its connection for the second.
  auto replies = test::curl_all("", {server.url("/one"), server.url("/two")});
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0].body, "reply for /one");
  EXPECT_EQ(replies[1].body, "reply for /two");
  ASSERT_EQ(seen.requests.size(), 2u);
  // The remote address includes the client's port, so equal values mean that both requests came
  // over the same connection.
  EXPECT_EQ(seen.requests[0].remote_addr, seen.requests[1].remote_addr);
}

TEST(Server, ReplyRulesOfTheNetworkDoor) {
  test::TestServer server([](Request& req, ResponseWriter& w) {
    if (req.path == "/late-header") {
      w.header().set("X-Before", "1");
      // From here the status and headers are fixed for the client, although the body is still to
      // come.
      w.write_header(202);
      w.header().set("X-After", "2");  // too late for the wire
      w.write_header(500);              // the first status wins
      (void)w.write("done");
    } else if (req.path == "/sniff") {
      (void)w.write("<html><p>hi</p></html>");
    } else if (req.path == "/plain") {
      (void)w.write("darwin");
    } else if (req.path == "/nothing") {
    } else if (req.path == "/no-content") {
      // A 204 reply has no body, so the write after it must report failure.
      w.write_header(204);
      EXPECT_FALSE(w.write("ignored"));
    } else if (req.path == "/typed") {
      // A type set by the handler takes precedence over the one guessed from the body.
      w.header().set("Content-Type", "application/json");
      (void)w.write("{}");
    } else if (req.path == "/inject") {
      // A value with a control byte is refused where it is set; tab is the one allowed.
      for (const std::string& bad :
           std::vector<std::string>{"a\r\nSet-Cookie: evil=1", std::string("a\0b", 3), "a\nb", "a\rb",
                                    "a\x01"
                                    "b",
                                    "a\x1f", "\x1b[31m"}) {
        // Both ways of setting a value must refuse it and store nothing. The missing x-bad header
        // in the reply confirms that below.
        EXPECT_FALSE(w.header().set("X-Bad", bad)) << testing::PrintToString(bad);
        EXPECT_FALSE(w.header().add("X-Bad", bad)) << testing::PrintToString(bad);
      }
      EXPECT_TRUE(w.header().set("X-Tab", "a\tb"));
      // One put into the map directly is left out of the head.
      w.header().all()["X-Raw"] = {std::string("a\0b", 3), "fine"};
      (void)w.write("x");
    }
  });
  auto late = curl("", server.url("/late-header"));
  EXPECT_EQ(late.status, 202);
  EXPECT_EQ(late.header("x-before"), "1");
  EXPECT_FALSE(late.has("x-after"));
  EXPECT_EQ(late.body, "done");
  // The handler never set a length. The server still counts the 4 bytes of "done", because a short
  // reply is complete before its head goes out.
  EXPECT_EQ(late.header("content-length"), "4");

  EXPECT_EQ(curl("", server.url("/sniff")).header("content-type"), "text/html; charset=utf-8");
  auto plain = curl("", server.url("/plain"));
  EXPECT_EQ(plain.status, 200);
  EXPECT_EQ(plain.body, "darwin");
  EXPECT_EQ(plain.header("content-type"), "text/plain; charset=utf-8");
  EXPECT_TRUE(plain.has("date"));

  // A handler that does nothing still produces a 200 with length 0. It gets no content type, as
  // there are no bytes to guess from.
  auto nothing = curl("", server.url("/nothing"));
  EXPECT_EQ(nothing.status, 200);
  EXPECT_EQ(nothing.header("content-length"), "0");
  EXPECT_FALSE(nothing.has("content-type"));

  auto none = curl("", server.url("/no-content"));
  EXPECT_EQ(none.status, 204);
  EXPECT_EQ(none.body, "");
  EXPECT_EQ(curl("", server.url("/typed")).header("content-type"), "application/json");

  auto injected = curl("", server.url("/inject"));
  EXPECT_EQ(injected.status, 200);
  EXPECT_FALSE(injected.has("set-cookie"));
  EXPECT_FALSE(injected.has("x-bad"));
  EXPECT_EQ(injected.header("x-tab"), "a\tb");
  // Only the value with the NUL byte is dropped; its neighbour under the same name is still sent.
  EXPECT_EQ(injected.header("x-raw"), "fine");
}

// A reply handed over to be written later keeps every header the handler (or what stands before
// it, as the route table's header middleware) set before the hand-over, whatever status it ends
// with.
TEST(Server, AReplyWrittenLaterKeepsTheHeadersSetBeforeTheHandOver) {
  test::TestServer server([](Request& req, ResponseWriter& w) {
    w.header().set("Access-Control-Allow-Origin", "*");
    w.header().set("X-Set", "before");
    // Shared ownership lets the thread's copy keep the writer alive after the handler has
    // returned.
    std::shared_ptr<ResponseWriter> later(w.reply_later());
    ASSERT_TRUE(later);
    const int status = req.path == "/busy" ? 503 : 307;
    // The lambda captures by value because the handler's locals and `w` may be gone when the
    // thread runs.
    std::thread([later, status] {
      if (status == 307) later->header().set("Location", "/x");
      later->write_header(status);
      (void)later->write("later");
    }).detach();
  });
  for (const char* path : {"/moved", "/busy"}) {
    auto reply = curl("", server.url(path));
    EXPECT_EQ(reply.status, std::string(path) == "/busy" ? 503 : 307) << path;
    EXPECT_EQ(reply.header("access-control-allow-origin"), "*") << path;
    EXPECT_EQ(reply.header("x-set"), "before") << path;
    EXPECT_EQ(reply.body, "later") << path;
  }
  EXPECT_EQ(curl("", server.url("/moved")).header("location"), "/x");
}

TEST(Server, LongAndFlushedRepliesAreStreamed) {
  std::string big(300 * 1024 + 11, 'z');
  // Puts a digit at every 97th byte: '0' at 0, '7' at 97, '4' at 194. A plain run of 'z' would
  // hide pieces that arrive out of order.
  for (std::size_t i = 0; i < big.size(); i += 97) big[i] = static_cast<char>('0' + i % 10);
  test::TestServer server([&](Request& req, ResponseWriter& w) {
    if (req.path == "/big") {
      // The 307211 bytes go out in 308 writes, the last one of 211 bytes because substr stops at
      // the end.
      for (std::size_t i = 0; i < big.size(); i += 1000) (void)w.write(std::string_view(big).substr(i, 1000));
    } else {
      (void)w.write("part one;");
      // The flush sends the head before the total is known, so even this 17-byte reply has to be
      // chunked.
      w.flush();
      (void)w.write("part two");
    }
  });
  auto r = curl("", server.url("/big"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("transfer-encoding"), "chunked");
  EXPECT_EQ(r.body, big);
  auto f = curl("", server.url("/flush"));
  EXPECT_EQ(f.header("transfer-encoding"), "chunked");
  EXPECT_EQ(f.body, "part one;part two");
}

TEST(Server, MalformedRequestsGet400) {
  test::TestServer server([](Request&, ResponseWriter& w) { (void)w.write("x"); });
  test::RawClient c(server.port());
  ASSERT_TRUE(c.connected());
  ASSERT_TRUE(c.send("NOT AN HTTP REQUEST\r\n\r\n"));
  std::string reply = c.read_all();
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 400 Bad Request\r\n")) << reply;

  test::RawClient c2(server.port());
  ASSERT_TRUE(c2.send("GET relative HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_TRUE(c2.read_all().starts_with("HTTP/1.1 400 ")) ;
}

TEST(Server, OversizedBodyIsRefusedBeforeItIsSent) {
  bool called = false;
  test::TestServer server([&](Request&, ResponseWriter&) { called = true; });
  test::RawClient c(server.port());
  // Declares one byte more than the limit and sends no body at all, so the 413 can rest only on
  // the declared length.
  ASSERT_TRUE(c.send("POST /upload HTTP/1.1\r\nHost: t\r\nContent-Length: " +
                     std::to_string(kMaxBodyBytes + 1) + "\r\nExpect: 100-continue\r\n\r\n"));
  std::string reply = c.read_all();
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 413 Request Entity Too Large\r\n")) << reply;
  EXPECT_FALSE(called);
}

TEST(Server, HeadThenGetOnOneConnectionStayInStep) {
  test::TestServer server([](Request& req, ResponseWriter& w) {
    // HEAD must announce the same length as GET would, yet send none of the 5 bytes.
    w.header().set("Content-Length", "5");
    if (req.method != "HEAD") (void)w.write("hello");
  });
  test::RawClient c(server.port());
  // Both requests leave in one send. The second asks for the connection to be closed, which is
  // what ends read_all.
  ASSERT_TRUE(c.send("HEAD /a HTTP/1.1\r\nHost: t\r\n\r\nGET /b HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"));
  std::string both = c.read_all();
  // The search starts at 1 to skip the status line of the first reply at position 0.
  std::size_t second = both.find("HTTP/1.1 200", 1);
  ASSERT_NE(second, std::string::npos) << both;
  EXPECT_NE(both.substr(0, second).find("Content-Length: 5\r\n"), std::string::npos) << both;
  EXPECT_TRUE(both.substr(0, second).ends_with("\r\n\r\n")) << both;  // no body after HEAD
  EXPECT_TRUE(both.ends_with("\r\n\r\nhello")) << both;
}

TEST(Server, HttpOneZeroClosesUnlessKeptAlive) {
  test::TestServer server([](Request&, ResponseWriter& w) { (void)w.write("ten"); });
  test::RawClient c(server.port());
  ASSERT_TRUE(c.send("GET / HTTP/1.0\r\n\r\n"));
  std::string reply = c.read_all();  // ends because the server closes
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
  EXPECT_TRUE(reply.ends_with("\r\n\r\nten")) << reply;
}

TEST(Server, CloseWaitsForRequestsUnderWayAndDropsIdleConnections) {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false;
  bool release = false;
  test::TestServer server([&](Request& req, ResponseWriter& w) {
    if (req.path == "/slow") {
      std::unique_lock lock(mu);
      entered = true;
      cv.notify_all();
      // Waiting releases `mu`, so the test can see `entered` and later set `release`.
      cv.wait(lock, [&] { return release; });
    }
    (void)w.write("finished " + req.path);
  });

  // An idle keep-alive connection that has already been served once.
  test::RawClient idle(server.port());
  // HTTP/1.1 keeps the connection open by default. That is why the reply is read with read_until:
  // read_all would wait for a close.
  ASSERT_TRUE(idle.send("GET /quick HTTP/1.1\r\nHost: t\r\n\r\n"));
  EXPECT_NE(idle.read_until("finished /quick").find("finished /quick"), std::string::npos);
  // And one that never sends anything.
  test::RawClient silent(server.port());
  ASSERT_TRUE(silent.connected());

  test::RawClient busy(server.port());
  ASSERT_TRUE(busy.send("GET /slow HTTP/1.1\r\nHost: t\r\n\r\n"));
  {
    // Closing has to come after the handler has started, or the request might not count as under
    // way.
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return entered; });
  }
  // close() must return while the slow handler is still blocked, since `release` is set only
  // further down.
  ASSERT_TRUE(server.listener().close());
  // New connections are refused once the listener is closed.
  test::RawClient late(server.port());
  // The refusal may show at any of three points: the connect, the send, or an empty answer.
  EXPECT_FALSE(late.connected() && late.send("GET / HTTP/1.1\r\nHost: t\r\n\r\n") &&
               !late.read_all().empty());
  // The idle ones are closed by the server.
  EXPECT_EQ(idle.read_all(), "");
  EXPECT_EQ(silent.read_all(), "");
  EXPECT_FALSE(server.returned());  // the slow request still holds serve()
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  std::string reply = busy.read_all();
  // The client did not ask for this; the server adds it because its listener has been closed.
  EXPECT_NE(reply.find("Connection: close\r\n"), std::string::npos) << reply;
  EXPECT_TRUE(reply.ends_with("finished /slow")) << reply;
  EXPECT_TRUE(server.stop());
  EXPECT_TRUE(server.returned());
}

TEST(Server, CloseFromInsideAHandler) {
  // An optional gives the lambda something to refer to before the server exists; emplace then
  // fills it.
  std::optional<test::TestServer> server;
  server.emplace([&](Request&, ResponseWriter& w) {
    w.write_header(202);
    (void)server->listener().close();
  });
  // Closing must not wait for the handler that calls it, and its 202 must still reach the client.
  auto r = curl("-X POST", server->url("/connect/stop"));
  EXPECT_EQ(r.status, 202);
  EXPECT_TRUE(server->stop());
}

TEST(Listener, TakenPortFailsAndFreedPortCanBeReused) {
  // Port 0 lets the system pick a free port, and port() tells which one it was.
  auto first = Listener::listen("127.0.0.1", 0);
  ASSERT_TRUE(first);
  std::uint16_t port = first->port();
  EXPECT_NE(port, 0);
  auto second = Listener::listen("127.0.0.1", port);
  EXPECT_FALSE(second);
  EXPECT_NE(second.error().text().find("127.0.0.1:" + std::to_string(port)), std::string::npos);
  ASSERT_TRUE(first->close());
  auto third = Listener::listen("127.0.0.1", port);
  EXPECT_TRUE(third) << (third ? "" : third.error().text());
  EXPECT_FALSE(Listener::listen("localhost", 0));  // numeric addresses only
  // Serving a closed listener returns at once.
  ASSERT_TRUE(third->close());
  EXPECT_TRUE(Server::serve(*third, [](Request&, ResponseWriter&) {}));
}

}  // namespace
}  // namespace http
