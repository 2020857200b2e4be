#include "net/ws/connection.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "apiclient/test_support.h"
#include "net/http/test_support.h"
#include "base/base64.h"
#include "crypto/hash.h"
#include "net/http/router.h"

namespace {

using http::Request;
using http::ResponseWriter;

const base::Context bg = base::Context::background();

std::string url_of(const http::test::TestServer& s, std::string path) {
  return "ws://127.0.0.1:" + std::to_string(s.port()) + path;
}

// Upgrades on /echo and sends every message back; keeps what the last read failed with.
class EchoService {
 public:
  ~EchoService() {
    std::vector<std::shared_ptr<ws::Connection>> conns;
    {
      std::lock_guard lock(mu_);
      conns = conns_;
    }
    for (auto& c : conns) c->close_network();
    for (auto& t : threads_) t.join();
  }

  http::Handler handler() {
    return [this](Request& req, ResponseWriter& w) {
      auto upgraded = w.hijack_websocket(req);
      if (!upgraded) {
        http::write_error(w, upgraded.error().text(), 507);
        return;
      }
      std::shared_ptr<ws::Connection> conn = std::move(*upgraded);
      std::lock_guard lock(mu_);
      conns_.push_back(conn);
      threads_.emplace_back([this, conn] {
        while (true) {
          auto m = conn->read();
          if (!m) {
            std::lock_guard end_lock(mu_);
            last_error_ = m.error().text();
            last_code_ = conn->close_code();
            ended_ = true;
            cv_.notify_all();
            return;
          }
          auto sent = m->kind == ws::Message::Kind::text ? conn->send_text(m->data)
                                                         : conn->send_binary(m->data);
          if (!sent) return;
        }
      });
    };
  }

  // Waits until a server-side read has failed; returns its text.
  std::string wait_end(int* code) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return ended_; });
    if (code) *code = last_code_;
    return last_error_;
  }

  std::shared_ptr<ws::Connection> first() {
    std::lock_guard lock(mu_);
    return conns_.empty() ? nullptr : conns_.front();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<ws::Connection>> conns_;
  std::vector<std::thread> threads_;
  std::string last_error_;
  int last_code_ = 0;
  bool ended_ = false;
};

// An echo server and a connection dialled to it, for the tests that need nothing more.
struct EchoDialled {
  EchoService echo;
  http::test::TestServer server{echo.handler()};
  base::Result<std::unique_ptr<ws::Connection>> dialled = ws::dial(bg, url_of(server, "/"));
};

TEST(WebSocket, EchoRoundTripAndCloseHandshake) {
  EchoService echo;
  http::Router router;
  router.handle("/echo", echo.handler());
  http::test::TestServer server(router);

  auto conn = ws::dial(bg, url_of(server, "/echo?x=1"), {{"X-Extra", "1"}});
  ASSERT_TRUE(conn) << conn.error().text();
  ASSERT_TRUE((*conn)->send_text("hello"));
  auto m = (*conn)->read();
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->kind, ws::Message::Kind::text);
  EXPECT_EQ(m->data, "hello");

  std::string blob(200 * 1024, '\0');
  for (std::size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<char>(i * 7);
  ASSERT_TRUE((*conn)->send_binary(blob));
  m = (*conn)->read();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->kind, ws::Message::Kind::binary);
  EXPECT_EQ(m->data, blob);

  ASSERT_TRUE((*conn)->close(ws::kCloseNormal, "bye"));
  int code = 0;
  EXPECT_EQ(echo.wait_end(&code), "websocket: close 1000 (normal): bye");
  EXPECT_EQ(code, 1000);
  EXPECT_FALSE((*conn)->send_text("after close"));
  EXPECT_FALSE((*conn)->close(1000, ""));
  EXPECT_FALSE((*conn)->close(1005, ""));  // not a code that may be sent
}

TEST(WebSocket, MessagesOfEverySizeArriveWhole) {
  // Sizes about the points where a payload is taken from the read buffer, read through it, or
  // read straight into the message, each both ways (masked to the server, unmasked back).
  EchoDialled e;
  ASSERT_TRUE(e.dialled) << e.dialled.error().text();
  ws::Connection& conn = **e.dialled;
  const std::size_t sizes[] = {0,         1,          125,        126,         65535,     65536,
                               65 << 10,  127 << 10,  128 << 10,  (128 << 10) + 1, 256 << 10, (1 << 20) + 3,
                               3 << 20};
  for (std::size_t size : sizes) {
    std::string blob(size, '\0');
    for (std::size_t i = 0; i < size; ++i) blob[i] = static_cast<char>(i * 31 + size);
    // Two at once, so that the first one's read takes in part of the second.
    ASSERT_TRUE(conn.send_binary(blob));
    ASSERT_TRUE(conn.send_binary(blob));
    auto m = conn.read();
    ASSERT_TRUE(m) << size << ": " << m.error().text();
    EXPECT_EQ(m->data, blob) << size;
    std::vector<std::uint8_t> into{1, 2, 3};
    auto kind = conn.read_into(into);
    ASSERT_TRUE(kind) << size << ": " << kind.error().text();
    EXPECT_EQ(std::string(into.begin(), into.end()), blob) << size;
  }
}

TEST(WebSocket, AServersBatchArrivesInOrderAndWholeInOneWrite) {
  EchoDialled e;
  ASSERT_TRUE(e.dialled) << e.dialled.error().text();
  ws::Connection& conn = **e.dialled;
  ASSERT_TRUE(conn.send_binary("x"));
  ASSERT_TRUE(conn.read());
  auto server_end = e.echo.first();
  ASSERT_TRUE(server_end);
  // Whatever the server's reader is doing, nothing of a next message has arrived for it.
  EXPECT_FALSE(server_end->input_waiting());

  std::string big(200 * 1024, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 13);
  const std::string_view small[] = {"one", "", "three"};
  ASSERT_TRUE(server_end->send_binary_all(small));
  // The three went out in one write, so the first read took them all in.
  auto m = conn.read();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->data, "one");
  EXPECT_TRUE(conn.input_waiting());
  const std::string_view mixed[] = {"a", big, "c", big};
  ASSERT_TRUE(server_end->send_binary_all(mixed));
  std::vector<std::string> got;
  for (int i = 0; i < 6; ++i) {
    auto next = conn.read();
    ASSERT_TRUE(next) << next.error().text();
    EXPECT_EQ(next->kind, ws::Message::Kind::binary);
    got.push_back(next->data);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"", "three", "a", big, "c", big}));
  EXPECT_FALSE(conn.input_waiting());
}

TEST(WebSocket, AClientsBatchIsMaskedFrameByFrameAndArrivesInOrder) {
  EchoDialled e;
  ASSERT_TRUE(e.dialled) << e.dialled.error().text();
  ws::Connection& conn = **e.dialled;
  std::string big(100 * 1024, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  // More frames than one draw of masking keys covers, of every length class (empty, 7-bit,
  // 16-bit and 64-bit lengths), so that each frame's head and key are where the server looks.
  std::vector<std::string> sent;
  for (int i = 0; i < 150; ++i) {
    const auto size = static_cast<std::size_t>(i * 3 % 200);
    sent.push_back(i % 50 == 7 ? big : std::string(size, static_cast<char>('a' + i % 26)));
  }
  std::vector<std::string_view> views(sent.begin(), sent.end());
  ASSERT_TRUE(conn.send_binary_all(views));
  for (std::size_t i = 0; i < sent.size(); ++i) {
    auto m = conn.read();
    ASSERT_TRUE(m) << i << ": " << m.error().text();
    EXPECT_EQ(m->kind, ws::Message::Kind::binary) << i;
    ASSERT_EQ(m->data, sent[i]) << i;
  }
  // The connection goes on as before: a single frame after the batch.
  ASSERT_TRUE(conn.send_binary("after"));
  auto m = conn.read();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->data, "after");
}

TEST(WebSocket, ReadLimitSetBetweenReads) {
  EchoDialled e;
  ASSERT_TRUE(e.dialled) << e.dialled.error().text();
  ws::Connection& conn = **e.dialled;
  conn.set_read_limit(1000);
  ASSERT_TRUE(conn.send_binary(std::string(1000, 'a')));
  ASSERT_TRUE(conn.read());
  ASSERT_TRUE(conn.send_binary(std::string(1001, 'b')));
  auto m = conn.read();
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().code(), ws::kErrTooBig);
}

TEST(WebSocket, ReadsAndSendsFromDifferentThreadsAtOnce) {
  constexpr int kCount = 200;
  std::atomic<int> server_got{0};
  std::vector<std::thread> threads;
  std::mutex mu;
  http::test::TestServer server([&](Request& req, ResponseWriter& w) {
    auto up = w.hijack_websocket(req);
    ASSERT_TRUE(up) << up.error().text();
    std::shared_ptr<ws::Connection> conn = std::move(*up);
    std::lock_guard lock(mu);
    threads.emplace_back([conn] {
      for (int i = 0; i < kCount; ++i) {
        if (!conn->send_text(std::to_string(i))) return;
      }
    });
    threads.emplace_back([conn, &server_got] {
      while (conn->read()) ++server_got;
    });
  });
  auto dialed = ws::dial(bg, url_of(server, "/"));
  ASSERT_TRUE(dialed) << dialed.error().text();
  std::shared_ptr<ws::Connection> conn = std::move(*dialed);
  std::vector<std::string> got;
  std::thread reader([&] {
    for (int i = 0; i < kCount; ++i) {
      auto m = conn->read();
      if (!m) return;
      got.push_back(m->data);
    }
  });
  std::thread sender2([&] {
    for (int i = 0; i < kCount / 2; ++i) ASSERT_TRUE(conn->send_binary("b"));
  });
  for (int i = 0; i < kCount / 2; ++i) ASSERT_TRUE(conn->send_text("t"));
  sender2.join();
  reader.join();
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kCount));
  for (int i = 0; i < kCount; ++i) EXPECT_EQ(got[i], std::to_string(i));
  ASSERT_TRUE(conn->close(ws::kCloseGoingAway, ""));
  {
    std::lock_guard lock(mu);
    for (auto& t : threads) t.join();
  }
  EXPECT_EQ(server_got.load(), kCount);
}

TEST(WebSocket, UpgradeRefusals) {
  EchoService echo;
  http::Router router;
  router.handle("/echo", echo.handler());
  http::test::TestServer server(router);

  // A plain request cannot be upgraded; nothing was written, so the handler's 507 is sent.
  auto plain = http::test::curl("", server.url("/echo"));
  EXPECT_EQ(plain.status, 507);
  EXPECT_EQ(plain.body,
            "websocket: the client is not using the websocket protocol: 'upgrade' token not found "
            "in 'Connection' header\n");

  // A page of another origin may not open a socket here.
  auto foreign = ws::dial(bg, url_of(server, "/echo"), {{"Origin", "http://evil.example"}});
  ASSERT_FALSE(foreign);
  EXPECT_TRUE(base::has_code(foreign.error(), ws::kErrBadHandshake));
  EXPECT_NE(foreign.error().text().find("status 507"), std::string::npos) << foreign.error().text();

  auto same = ws::dial(bg, url_of(server, "/echo"),
                       {{"Origin", "http://127.0.0.1:" + std::to_string(server.port())}});
  EXPECT_TRUE(same) << same.error().text();
}

// A client's first frames may come in the same write as its upgrade request: the door has read
// them past the request's head, and the WebSocket starts from them, a frame cut across that
// write included.
TEST(WebSocket, FramesSentWithTheUpgradeRequestAreAnswered) {
  EchoService echo;
  http::test::TestServer server(echo.handler());
  http::test::RawClient c(server.port());
  ASSERT_TRUE(c.connected());
  auto masked = [](std::string_view payload) {
    const char mask[4] = {0x11, 0x22, 0x33, 0x44};
    std::string frame = {static_cast<char>(0x81), static_cast<char>(0x80 | payload.size())};
    frame.append(mask, 4);
    for (std::size_t i = 0; i < payload.size(); ++i) frame += static_cast<char>(payload[i] ^ mask[i % 4]);
    return frame;
  };
  const std::string second = masked("world");
  ASSERT_TRUE(c.send("GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                     "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                     "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n" +
                     masked("hello") + second.substr(0, 4)));
  EXPECT_TRUE(c.read_until("\r\n\r\n").starts_with("HTTP/1.1 101 "));
  EXPECT_EQ(c.read_until("hello"), std::string("\x81\x05hello"));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(c.send(second.substr(4)));
  EXPECT_EQ(c.read_until("world"), std::string("\x81\x05world"));
}

TEST(WebSocket, CloseNetworkEndsReadsOnBothSides) {
  EchoService echo;
  http::test::TestServer server(echo.handler());
  auto a = ws::dial(bg, url_of(server, "/"));
  ASSERT_TRUE(a) << a.error().text();
  ASSERT_TRUE((*a)->send_text("ping"));
  ASSERT_TRUE((*a)->read());
  // The server drops the connection without a close message.
  echo.first()->close_network();
  auto m = (*a)->read();
  ASSERT_FALSE(m);
  EXPECT_TRUE(base::has_code(m.error(), base::kErrClosed));

  // A read blocked on another thread returns when this side drops the connection.
  auto b = ws::dial(bg, url_of(server, "/"));
  ASSERT_TRUE(b);
  std::shared_ptr<ws::Connection> conn = std::move(*b);
  std::thread reader([conn] { EXPECT_FALSE(conn->read()); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  conn->close_network();
  reader.join();
}

// A client socket that has upgraded `path` by hand, for peers no library client would be:
// ones that send crafted frames or stop reading. `rcvbuf` > 0 shrinks its receive buffer.
int raw_upgrade(std::uint16_t port, const std::string& path, int rcvbuf = 0) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (rcvbuf > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ADD_FAILURE() << "connect: " << std::strerror(errno);
    return fd;
  }
  const std::string head = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                           "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  EXPECT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
  std::string answer;
  char c;
  while (answer.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) answer += c;
  EXPECT_EQ(answer.rfind("HTTP/1.1 101", 0), 0u) << answer;
  return fd;
}

void send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// A field of /proc/self/status in kB ("VmHWM", "Threads" as a count).
std::size_t proc_status(std::string_view field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(std::string(field) + ":", 0) == 0) return std::stoull(line.substr(field.size() + 1));
  }
  return 0;
}

// From now on VmHWM is the peak resident size since this call.
void reset_peak_memory() { std::ofstream("/proc/self/clear_refs") << "5"; }

TEST(WebSocket, EmptyMessagesAreServed) {
  EchoService echo;
  http::test::TestServer server(echo.handler());
  auto conn = ws::dial(bg, url_of(server, "/"));
  ASSERT_TRUE(conn) << conn.error().text();
  for (auto kind : {ws::Message::Kind::binary, ws::Message::Kind::text}) {
    ASSERT_TRUE(kind == ws::Message::Kind::binary ? (*conn)->send_binary("") : (*conn)->send_text(""));
    auto m = (*conn)->read();
    ASSERT_TRUE(m) << m.error().text();
    EXPECT_EQ(m->kind, kind);
    EXPECT_EQ(m->data, "");
    // Into a vector that has no storage yet, as the secure channel reads.
    std::vector<std::uint8_t> into;
    ASSERT_TRUE((*conn)->send_binary(""));
    ASSERT_TRUE((*conn)->read_into(into));
    EXPECT_TRUE(into.empty());
  }
}

TEST(WebSocket, ADeclaredLengthCostsOnlyTheBytesThatArrived) {
  EchoService echo;
  http::test::TestServer server(echo.handler());
  const int fd = raw_upgrade(server.port(), "/");
  const std::size_t before = proc_status("VmRSS");
  reset_peak_memory();
  // A masked binary frame declaring 512 MiB (within the read limit), of which 1 KiB comes.
  std::string frame = {'\x82', '\xff', 0, 0, 0, 0, 0x20, 0, 0, 0, 1, 2, 3, 4};
  frame.append(1024, 'x');
  send_all(fd, frame);
  ::shutdown(fd, SHUT_WR);
  EXPECT_EQ(echo.wait_end(nullptr), "websocket: End of file");
  const std::size_t peak = proc_status("VmHWM");
  EXPECT_LT(peak, before + 32 * 1024) << "peak " << peak << " kB, before " << before << " kB";
  ::close(fd);
}

TEST(WebSocket, CloseDoesNotWaitBehindAWriterThatThePeerBlocks) {
  EchoService echo;
  http::test::TestServer server(echo.handler());
  const int fd = raw_upgrade(server.port(), "/", 4096);  // and never reads
  std::shared_ptr<ws::Connection> conn;
  while (!(conn = echo.first())) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::atomic<bool> writer_done{false};
  std::thread writer([&] {
    const std::string big(64 << 20, 'b');
    while (conn->send_binary(big)) {
    }
    writer_done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the writer fills the socket
  EXPECT_FALSE(writer_done.load());
  // Returns although the writer holds the socket; the writer fails with it.
  (void)conn->close(ws::kCloseGoingAway, "stopping");
  writer.join();
  EXPECT_TRUE(writer_done.load());
  EXPECT_FALSE(conn->send_text("after"));
  ::close(fd);
}

// A masked client frame of `payload`, final, with the given opcode.
std::string client_frame(int opcode, std::string_view payload) {
  std::string f{static_cast<char>(0x80 | opcode), static_cast<char>(0x80 | payload.size()), 1, 2, 3, 4};
  for (std::size_t i = 0; i < payload.size(); ++i) f += static_cast<char>(payload[i] ^ (1 + i % 4));
  return f;
}

// Reads one unmasked server frame from `fd`: its opcode and payload.
std::pair<int, std::string> server_frame(int fd) {
  unsigned char h[2];
  if (::recv(fd, h, 2, MSG_WAITALL) != 2) return {-1, ""};
  std::string payload(h[1] & 0x7f, '\0');
  if (!payload.empty() && ::recv(fd, payload.data(), payload.size(), MSG_WAITALL) != static_cast<ssize_t>(payload.size())) {
    return {-1, ""};
  }
  return {h[0] & 0x0f, payload};
}

TEST(WebSocket, ACloseReasonMustBeUtf8) {
  struct Case {
    std::string reason;
    int answer;  // the code of the server's close frame
    std::string server_error;
  };
  const Case cases[] = {
      {"bye", 1000, "websocket: close 1000 (normal): bye"},
      {"\xc3\xa9t\xc3\xa9", 1000, "websocket: close 1000 (normal): \xc3\xa9t\xc3\xa9"},
      {"\xff", 1007, "websocket: invalid UTF-8 in a close reason"},
      {"ok\xc3", 1007, "websocket: invalid UTF-8 in a close reason"},
  };
  for (const Case& c : cases) {
    EchoService echo;
    http::test::TestServer server(echo.handler());
    const int fd = raw_upgrade(server.port(), "/");
    send_all(fd, client_frame(8, std::string("\x03\xe8", 2) + c.reason));
    const auto [opcode, payload] = server_frame(fd);
    EXPECT_EQ(opcode, 8) << c.reason;
    ASSERT_GE(payload.size(), 2u) << c.reason;
    EXPECT_EQ(static_cast<unsigned char>(payload[0]) << 8 | static_cast<unsigned char>(payload[1]), c.answer) << c.reason;
    int code = 0;
    EXPECT_EQ(echo.wait_end(&code), c.server_error);
    ::close(fd);
  }
}

// Upgrades on any path and keeps the connection without reading it.
struct HeldService {
  std::mutex mu;
  std::condition_variable cv;
  std::shared_ptr<ws::Connection> conn;
  http::Handler handler() {
    return [this](Request& req, ResponseWriter& w) {
      auto upgraded = w.hijack_websocket(req);
      if (!upgraded) return;
      std::lock_guard lock(mu);
      conn = std::move(*upgraded);
      cv.notify_all();
    };
  }
  std::shared_ptr<ws::Connection> wait() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return conn != nullptr; });
    return conn;
  }
};

TEST(WebSocket, InputWaitsOnlyForAWholeDataMessageComingNext) {
  HeldService held;
  http::test::TestServer server(held.handler());
  const int fd = raw_upgrade(server.port(), "/");
  auto conn = held.wait();
  // Whatever comes next, one read takes in what has arrived, and the next read is asked about.
  auto arrived = [&](const std::string& bytes) {
    send_all(fd, bytes);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  };
  const std::string data = client_frame(2, "abc"), ping = client_frame(9, "p");
  arrived(data + data);
  ASSERT_TRUE(conn->read());
  EXPECT_TRUE(conn->input_waiting());  // the second message is whole
  ASSERT_TRUE(conn->read());
  EXPECT_FALSE(conn->input_waiting());  // nothing
  arrived(data + ping + data);
  ASSERT_TRUE(conn->read());
  EXPECT_FALSE(conn->input_waiting());  // a ping comes first: the read would answer it, then wait
  ASSERT_TRUE(conn->read());
  arrived(data + data.substr(0, 3));
  ASSERT_TRUE(conn->read());
  EXPECT_FALSE(conn->input_waiting());  // the first bytes of a frame
  arrived(data.substr(3));
  ASSERT_TRUE(conn->read());
  std::string fragment = client_frame(2, "abc");
  fragment[0] = 0x02;  // not final: the read would wait for the rest of the message
  arrived(fragment);
  EXPECT_FALSE(conn->input_waiting());
  ::close(fd);
}

TEST(WebSocket, ServerStopLeavesUpgradedConnectionsAlone) {
  EchoService echo;
  auto server = std::make_unique<http::test::TestServer>(echo.handler());
  auto conn = ws::dial(bg, url_of(*server, "/"));
  ASSERT_TRUE(conn);
  EXPECT_TRUE(server->stop());
  ASSERT_TRUE((*conn)->send_text("still here"));
  auto m = (*conn)->read();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->data, "still here");
}

TEST(WebSocket, DialErrors) {
  EXPECT_FALSE(ws::dial(bg, "http://127.0.0.1/"));
  EXPECT_FALSE(ws::dial(bg, "ws:///path"));
  EXPECT_FALSE(ws::dial(bg, "ws://127.0.0.1:bad/"));
  auto l = http::Listener::listen("127.0.0.1", 0);
  ASSERT_TRUE(l);
  std::uint16_t port = l->port();
  ASSERT_TRUE(l->close());
  auto refused = ws::dial(bg, "ws://127.0.0.1:" + std::to_string(port) + "/");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text().find("connect"), std::string::npos) << refused.error().text();

  // A server that is no WebSocket server.
  http::test::TestServer plain([](Request&, ResponseWriter& w) { http::write_error(w, "nope", 403); });
  auto declined = ws::dial(bg, url_of(plain, "/"));
  ASSERT_FALSE(declined);
  EXPECT_TRUE(base::has_code(declined.error(), ws::kErrBadHandshake));
  EXPECT_NE(declined.error().text().find("status 403"), std::string::npos) << declined.error().text();
}

// A one-connection server on loopback that reads the upgrade request, sends what `answer` makes
// of the request's key and ends its sending side; then it waits until the client lets go.
class CannedServer {
 public:
  explicit CannedServer(std::function<std::string(const std::string& key)> answer) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(listen_fd_, 1), 0);
    socklen_t len = sizeof a;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this, answer = std::move(answer)] {
      const int fd = ::accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) return;
      std::string request;
      char c;
      while (request.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) request += c;
      request_ = request;
      std::string key;
      if (auto at = request.find("Sec-WebSocket-Key: "); at != std::string::npos) {
        key = request.substr(at + 19, request.find("\r\n", at) - at - 19);
      }
      send_all(fd, answer(key));
      ::shutdown(fd, SHUT_WR);
      while (::recv(fd, &c, 1, 0) > 0) {
      }
      ::close(fd);
    });
  }
  ~CannedServer() { (void)finish(); }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/canned?x=1"; }
  // Waits until the client has let go; the request as it came.
  std::string finish() {
    if (thread_.joinable()) {
      ::shutdown(listen_fd_, SHUT_RDWR);
      thread_.join();
      ::close(listen_fd_);
    }
    return request_;
  }

 private:
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::string request_;
};

std::string accept_of(const std::string& key) {
  const std::string text = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  return base::base64_encode(std::span<const std::uint8_t>(crypto::sha1(crypto::bytes_of(text))));
}

TEST(WebSocket, DialChecksTheUpgradeAnswer) {
  struct Case {
    const char* name;
    std::function<std::string(const std::string&)> answer;
    const char* error;  // a part of the dial's error text; empty when the dial succeeds
  };
  const Case cases[] = {
      {"upgraded, with a frame right behind the answer",
       [](const std::string& key) {
         return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: WebSocket\r\nConnection: keep-alive, Upgrade\r\n"
                "Sec-WebSocket-Accept: " + accept_of(key) + "\r\n\r\n\x81\x05hello";
       },
       ""},
      {"refused", [](const std::string&) { return std::string("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n"); },
       "bad handshake: status 403"},
      {"no Upgrade header",
       [](const std::string& key) {
         return "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
                accept_of(key) + "\r\n\r\n";
       },
       "the answer does not upgrade to websocket"},
      {"wrong accept value",
       [](const std::string&) {
         return std::string("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                            "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n");
       },
       "wrong Sec-WebSocket-Accept"},
      {"not HTTP", [](const std::string&) { return std::string("SSH-2.0-OpenSSH_9.6\r\n\r\n"); }, "not an HTTP answer"},
      {"closed before the end of the answer",
       [](const std::string&) { return std::string("HTTP/1.1 101 Switching"); }, "closed the connection"},
      {"a head without end", [](const std::string&) { return "HTTP/1.1 101 Switching\r\nX: " + std::string(128 << 10, 'x'); },
       "head is too long"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CannedServer server(c.answer);
    auto dialed = ws::dial(bg, server.url(), {{"X-Extra", "1"}});
    if (*c.error == 0) {
      ASSERT_TRUE(dialed) << dialed.error().text();
      auto m = (*dialed)->read();
      ASSERT_TRUE(m) << m.error().text();
      EXPECT_EQ(m->data, "hello");
      dialed->reset();
      const std::string request = server.finish();
      EXPECT_EQ(request.rfind("GET /canned?x=1 HTTP/1.1\r\n", 0), 0u) << request;
      for (std::string_view line : {"\r\nHost: 127.0.0.1:", "\r\nUpgrade: websocket\r\n",
                                    "\r\nSec-WebSocket-Version: 13\r\n", "\r\nX-Extra: 1\r\n"}) {
        EXPECT_NE(request.find(line), std::string::npos) << line;
      }
    } else {
      ASSERT_FALSE(dialed);
      EXPECT_NE(dialed.error().text().find(c.error), std::string::npos) << dialed.error().text();
      EXPECT_EQ(dialed.error().text().rfind("websocket: dial 127.0.0.1:", 0), 0u) << dialed.error().text();
    }
  }
  // A header that would end its line is refused before anything is sent.
  CannedServer unused([](const std::string&) { return std::string(); });
  auto injected = ws::dial(bg, unused.url(), {{"X-Extra", "1\r\nX-Injected: 1"}});
  ASSERT_FALSE(injected);
  EXPECT_NE(injected.error().text().find("bad header"), std::string::npos) << injected.error().text();
}

// A listening socket that is never accepted from: the kernel completes the TCP handshake, so a
// dial waits for a TLS or upgrade answer that never comes.
TEST(WebSocket, DoneContextEndsADialThatGetsNoAnswer) {
  auto silent = http::Listener::listen("127.0.0.1", 0);
  ASSERT_TRUE(silent) << silent.error().text();
  const std::string port = std::to_string(silent->port());
  struct Case {
    const char* scheme;
    const char* how;  // "cancel" after a moment, "before" the dial, or a "deadline"
    const char* code;
  };
  const Case cases[] = {
      {"ws", "cancel", "canceled"},   {"wss", "cancel", "canceled"},
      {"ws", "before", "canceled"},   {"wss", "before", "canceled"},
      {"ws", "deadline", "deadline-exceeded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.scheme) + " " + c.how);
    std::string how = c.how;
    base::Context ctx = how == "deadline" ? base::Context::with_timeout(bg, std::chrono::milliseconds(100))
                                          : base::Context::with_cancel(bg);
    if (how == "before") ctx.cancel();
    std::jthread canceller;
    if (how == "cancel") {
      canceller = std::jthread([ctx] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ctx.cancel();
      });
    }
    auto dialed = ws::dial(ctx, std::string(c.scheme) + "://127.0.0.1:" + port + "/");
    ASSERT_FALSE(dialed);
    EXPECT_TRUE(base::has_code(dialed.error(), c.code)) << dialed.error().text();
    EXPECT_NE(dialed.error().text().find("websocket: dial 127.0.0.1:" + port), std::string::npos)
        << dialed.error().text();
  }
}

TEST(WebSocket, ContextBoundsTheDialOnly) {
  EchoService echo;
  http::test::TestServer server(echo.handler());
  auto ctx = base::Context::with_cancel(bg);
  auto conn = ws::dial(ctx, url_of(server, "/"));
  ASSERT_TRUE(conn) << conn.error().text();
  ctx.cancel();
  ASSERT_TRUE((*conn)->send_text("after cancel"));
  auto m = (*conn)->read();
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->data, "after cancel");
}

// --- wss:// against tests/tools/fake_platform.py's echo route over TLS.

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The fake over TLS with a fresh self-signed certificate for "localhost".
struct TlsFake {
  http::test::TempDir dir;
  std::string cert_pem;
  std::unique_ptr<apiclient_test::FakePlatform> server;
  std::string port;

  TlsFake() {
    auto cert = dir.path() / "cert.pem";
    auto key = dir.path() / "key.pem";
    auto made = test_support::run_command(
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
        "-subj /CN=localhost -addext subjectAltName=DNS:localhost -keyout " +
        http::test::shell_quote(key.string()) + " -out " + http::test::shell_quote(cert.string()));
    EXPECT_EQ(made.status, 0) << made.output;
    cert_pem = read_file(cert);
    server = std::make_unique<apiclient_test::FakePlatform>(
        std::vector<std::string>{"--tls-cert", cert.string(), "--tls-key", key.string()});
    port = std::to_string(server->port());
  }
  bool ok() const { return !cert_pem.empty() && server->ok(); }
  ws::DialOptions trusted() const {
    ws::DialOptions o;
    o.trusted_roots_pem = cert_pem;
    return o;
  }
};

TEST(WebSocket, SecureDialChecksTheServerAgainstTheGivenRoots) {
  TlsFake fake;
  ASSERT_TRUE(fake.ok());
  const std::string& cert_pem = fake.cert_pem;
  const std::string& port = fake.port;

  ws::DialOptions trusted;
  trusted.trusted_roots_pem = cert_pem;
  {
    auto conn = ws::dial(bg, "wss://localhost:" + port + "/ws/echo", {}, trusted);
    ASSERT_TRUE(conn) << conn.error().text();
    ASSERT_TRUE((*conn)->send_text("over tls"));
    auto m = (*conn)->read();
    ASSERT_TRUE(m) << m.error().text();
    EXPECT_EQ(m->data, "over tls");
    // Larger than one TLS record.
    std::string blob(100 * 1024, '\0');
    for (std::size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<char>(i * 13);
    ASSERT_TRUE((*conn)->send_binary(blob));
    m = (*conn)->read();
    ASSERT_TRUE(m) << m.error().text();
    EXPECT_EQ(m->kind, ws::Message::Kind::binary);
    EXPECT_EQ(m->data, blob);
    auto closed = (*conn)->close(ws::kCloseNormal, "");
    EXPECT_TRUE(closed) << closed.error().text();
  }
  // The system's roots do not know this certificate.
  auto untrusted = ws::dial(bg, "wss://localhost:" + port + "/", {}, {});
  ASSERT_FALSE(untrusted);
  EXPECT_NE(untrusted.error().text().find("tls"), std::string::npos) << untrusted.error().text();
  // Trusted, but issued for another name than the one dialled.
  auto wrong_name = ws::dial(bg, "wss://127.0.0.1:" + port + "/", {}, trusted);
  ASSERT_FALSE(wrong_name);
  EXPECT_NE(wrong_name.error().text().find("tls"), std::string::npos) << wrong_name.error().text();

  ws::DialOptions junk;
  junk.trusted_roots_pem = "not a certificate";
  EXPECT_FALSE(ws::dial(bg, "wss://localhost:" + port + "/", {}, junk));
}

// A wss:// peer that has stopped reading: a send that the peer takes nothing of for 30 s fails
// and ends the connection, instead of holding its writer for good.
TEST(WebSocket, SecureSendThatMakesNoProgressEndsTheConnection) {
  TlsFake fake;
  ASSERT_TRUE(fake.ok());
  auto dialed = ws::dial(bg, "wss://localhost:" + fake.port + "/ws/silent", {}, fake.trusted());
  ASSERT_TRUE(dialed) << dialed.error().text();
  std::shared_ptr<ws::Connection> conn = std::move(*dialed);
  std::optional<base::Error> failed;
  std::thread reader([&] {
    auto m = conn->read();
    EXPECT_FALSE(m);
    if (!m) failed = m.error();
  });
  // More than the socket buffers of both ends hold, so this send cannot complete.
  auto sent = conn->send_binary(std::string(64 << 20, 'b'));
  ASSERT_FALSE(sent);
  EXPECT_TRUE(base::has_code(sent.error(), base::kErrClosed)) << sent.error().text();
  EXPECT_NE(sent.error().text().find("took nothing"), std::string::npos) << sent.error().text();
  reader.join();  // the connection has ended, so the waiting read ends too
  ASSERT_TRUE(failed);
  EXPECT_TRUE(base::has_code(*failed, base::kErrClosed)) << failed->text();
  EXPECT_FALSE(conn->send_text("after"));
}

// Closing a wss:// connection whose writer is stuck on a peer that stopped reading returns at
// once and makes that writer fail, rather than wait for it.
TEST(WebSocket, SecureCloseDoesNotWaitBehindAWriterThatThePeerBlocks) {
  TlsFake fake;
  ASSERT_TRUE(fake.ok());
  auto dialed = ws::dial(bg, "wss://localhost:" + fake.port + "/ws/silent", {}, fake.trusted());
  ASSERT_TRUE(dialed) << dialed.error().text();
  std::shared_ptr<ws::Connection> conn = std::move(*dialed);
  std::atomic<bool> sending{false};
  std::optional<base::Error> writer_error;
  std::thread writer([&] {
    const std::string big(64 << 20, 'b');  // more than the way to the peer holds
    sending = true;
    auto sent = conn->send_binary(big);
    if (!sent) writer_error = sent.error();
  });
  while (!sending) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the writer fills the way
  (void)conn->close(ws::kCloseGoingAway, "stopping");
  writer.join();
  ASSERT_TRUE(writer_error);
  EXPECT_TRUE(base::has_code(*writer_error, base::kErrClosed)) << writer_error->text();
  EXPECT_FALSE(conn->send_text("after"));
}

}  // namespace
