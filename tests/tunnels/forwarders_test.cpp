// Connection forwarders: ConnForwarder over socket pairs, PortForwarder through a real sshd to
// a local echo server.
#include "tunnels/forwarders.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "base/log.h"
#include "net/ssh/session.h"
#include "sshd.h"
#include "tunnels_support.h"

namespace tunnels {
namespace {

// One end of a socket pair, counting the closes that reach it.
class CountingConn final : public Conn {
 public:
  // The counter belongs to the test, which can still read it once the forwarder owns the
  // connection. It is atomic because closes can come from the serving thread.
  explicit CountingConn(int fd, std::atomic<int>& closes) : tcp_(fd), closes_(closes) {}
  base::Result<std::size_t> read(std::span<std::uint8_t> d) override { return tcp_.read(d); }
  base::Result<void> write_all(std::span<const std::uint8_t> d) override { return tcp_.write_all(d); }
  base::Result<void> close() override {
    // Counted before the call is passed on, so a repeated close shows even if the socket has
    // nothing left to close.
    ++closes_;
    return tcp_.close();
  }

 private:
  TcpConn tcp_;
  std::atomic<int>& closes_;
};

// The near descriptor is handed to the connection under test, which closes it. The pair closes
// only the far one: closing near here as well could hit a descriptor number already in use again.
struct Pair {
  int near = -1, far = -1;
  Pair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    near = fds[0];
    far = fds[1];
  }
  ~Pair() { ::close(far); }
};

// Blocks until the other end closes or shuts down its writing side. A read error ends the loop too
// and looks the same as a normal end.
std::string read_to_end(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

TEST(ConnForwarderTest, TheEndOfOneSideEndsBothAndClosesEachOnce) {
  Pair a, b;
  std::atomic<int> closes1{0}, closes2{0};
  ConnForwarder f(std::make_unique<CountingConn>(a.near, closes1), std::make_unique<CountingConn>(b.near, closes2));
  // serve() returns only when forwarding is over, so it runs beside the test, which plays both
  // outer ends.
  std::thread serving([&] { EXPECT_TRUE(f.serve()); });
  ASSERT_EQ(::write(a.far, "to b", 4), 4);
  ASSERT_EQ(::write(b.far, "to a", 4), 4);
  char buf[4];
  // Waits until the bytes from a have crossed before b is ended, so that the shutdown cannot
  // overtake them.
  ASSERT_EQ(::read(b.far, buf, 4), 4);
  EXPECT_EQ(std::string(buf, 4), "to b");
  ::shutdown(b.far, SHUT_WR);  // conn2 reaches its end
  EXPECT_EQ(read_to_end(a.far), "to a");  // conn1 closed after what came before
  serving.join();
  EXPECT_TRUE(f.done().raised());
  EXPECT_TRUE(f.closed());
  EXPECT_EQ(closes1.load(), 1);
  EXPECT_EQ(closes2.load(), 1);

  // A forwarder serves once: even after a finished run, a second serve() is an error.
  auto again = f.serve();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "Connection forwarder already started");
  EXPECT_TRUE(f.close());  // nothing left to close
  // Still one close for each connection, so the extra close() did not reach them again.
  EXPECT_EQ(closes1.load() + closes2.load(), 2);
}

TEST(ConnForwarderTest, CloseBeforeServeClosesBothAndServeEndsAtOnce) {
  Pair a, b;
  std::atomic<int> closes1{0}, closes2{0};
  ConnForwarder f(std::make_unique<CountingConn>(a.near, closes1), std::make_unique<CountingConn>(b.near, closes2));
  EXPECT_FALSE(f.closed());
  ASSERT_TRUE(f.close());
  EXPECT_TRUE(f.closed());
  // This is the first serve(), so it succeeds although the forwarder is closed, and it still
  // raises done.
  EXPECT_TRUE(f.serve());
  EXPECT_TRUE(f.done().raised());
  EXPECT_EQ(closes1.load(), 1);
  EXPECT_EQ(closes2.load(), 1);
  EXPECT_EQ(read_to_end(a.far), "");
}

TEST(PortForwarderTest, PortsOfAddresses) {
  struct Case {
    const char* addr;
    std::int64_t port;
  };
  // Whatever does not end in a plain decimal port gives 0: no colon, nothing after it, a sign or a
  // trailing letter. An IPv6 address needs brackets, so [::1]:22 gives 22 but ::1:22 gives 0.
  for (const Case& c : {Case{"h:5000", 5000}, Case{"h:x", 0}, Case{"h", 0}, Case{"h:", 0}, Case{"[::1]:22", 22},
                        Case{"::1:22", 0}, Case{"h:-1", 0}, Case{"h:1x", 0}}) {
    EXPECT_EQ(port_of(c.addr), c.port) << c.addr;
  }
}

// The listener is bound to port 0, so addr is filled with the port it really got; the forwarder
// takes both.
std::unique_ptr<TcpListener> loopback_listener(TcpAddr& addr) {
  auto l = TcpListener::listen(ltcp_addr(0));
  EXPECT_TRUE(l);
  addr = ltcp_addr((*l)->port());
  return std::move(*l);
}

TEST(PortForwarderTest, DoneComesAtCloseWithoutConnectionsAndAfterCloseConnectionsWithOne) {
  TcpAddr addr;
  // Channels that stay open and silent: their far ends are kept until the test ends.
  std::vector<std::unique_ptr<Pair>> far_ends;
  std::mutex mu;
  // Takes the place of the SSH server. Each call makes a new pair and gives its near end to the
  // forwarder; the lock guards the list against calls from other threads.
  auto opener = [&](const std::string&, const std::string&) -> base::Result<std::unique_ptr<Conn>> {
    std::lock_guard lock(mu);
    far_ends.push_back(std::make_unique<Pair>());
    return conn_of(std::make_unique<TcpConn>(far_ends.back()->near));
  };
  {
    auto listener = loopback_listener(addr);
    auto idle = PortForwarder::start_with("tcp", "127.0.0.1:1", opener, "server:22", std::move(listener), addr);
    EXPECT_EQ(idle->local_port(), addr.port);
    EXPECT_EQ(idle->remote_port(), 1);
    EXPECT_FALSE(idle->done().raised());
    EXPECT_TRUE(idle->close());
    // Checked without waiting: with no connection open, done is already raised when close()
    // returns.
    EXPECT_TRUE(idle->done().raised());
    EXPECT_TRUE(idle->close());  // a second close returns none
  }
  auto listener = loopback_listener(addr);
  auto busy = PortForwarder::start_with("tcp", "127.0.0.1:1", opener, "server:22", std::move(listener), addr);
  auto client = dial_tcp("127.0.0.1", addr.port, std::chrono::seconds(5));
  ASSERT_TRUE(client);
  // The connection is registered once its channel is open; a byte through proves it.
  std::vector<std::uint8_t> one{'x'};
  ASSERT_TRUE((*client)->write_all(one));
  // Nothing signals the registration, so the sleep leaves time for it. A close that came earlier
  // could find no connection and raise done at once, which the next check forbids.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_TRUE(busy->close());
  // close() stops the accepting but leaves the open connection alone, so done must stay down until
  // close_connections() ends it.
  EXPECT_FALSE(busy->done().wait_for(std::chrono::milliseconds(200)));
  busy->close_connections();
  EXPECT_TRUE(busy->done().wait_for(std::chrono::seconds(10)));
  std::vector<std::uint8_t> buf(8);
  auto n = (*client)->read(buf);
  // Either an error or a clean end will do, as both mean that the connection is over.
  EXPECT_TRUE(!n || *n == 0);
}

class PortForwarderSshTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also skips the test body, so no test runs with a null session.
    if (!sshd_.ok()) GTEST_SKIP() << "no test sshd here (needs root and a private mount namespace)";
    auto s = ssh::Session::connect(sshd_.options());
    ASSERT_TRUE(s) << s.error().text();
    session_ = *s;
  }
  // Declared before the session, so the server is still there when the fixture lets go of its
  // session.
  test_support::TestSshd sshd_;
  std::shared_ptr<ssh::Session> session_;
};

// An echo server on the loopback, one thread per connection: the service on the SSH server's
// side, which the server's own user (not this one) connects to, so a plain socket rather than
// the forwarders' own listener.
class Echo {
 public:
  Echo() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;  // shut down
        // The detached thread owns its connection through the shared pointer and touches nothing
        // of the Echo object, so it may outlive it.
        std::thread([conn = std::make_shared<TcpConn>(c)] {
          std::vector<std::uint8_t> buf(65536);
          while (auto n = conn->read(buf)) {
            // Zero bytes mean that the peer has finished. Only the part of the buffer just filled
            // is sent back.
            if (*n == 0 || !conn->write_all(std::span(buf).first(*n))) break;
          }
          (void)conn->close();
        }).detach();
      }
    });
  }
  ~Echo() {
    ::shutdown(fd_, SHUT_RDWR);
    // The shutdown wakes the blocked accept, whose error ends the thread. The descriptor is closed
    // only after the join, so its number cannot be reused while accept still uses it.
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

TEST_F(PortForwarderSshTest, CarriesTwoConnectionsThroughSshd) {
  Echo echo;
  TcpAddr addr;
  auto listener = loopback_listener(addr);
  auto f = PortForwarder::start("tcp", "127.0.0.1:" + std::to_string(echo.port()), session_, std::move(listener), addr);
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (unsigned i = 0; i < 2; ++i) {
    // i is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, i] {
      auto c = dial_tcp("127.0.0.1", addr.port, std::chrono::seconds(5));
      if (!c) return;
      const auto data = test_support::byte_pattern<std::vector<std::uint8_t>>(1 << 20, static_cast<unsigned>(i));
      std::thread writer([&] { EXPECT_TRUE((*c)->write_all(data)); });
      std::vector<std::uint8_t> got, buf(65536);
      // Counts bytes instead of waiting for the end of the stream: this client never shuts down
      // its writing side, so the echo server has no reason to end its reply.
      while (got.size() < data.size()) {
        auto n = (*c)->read(buf);
        if (!n || *n == 0) break;
        got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
      }
      writer.join();
      // Threads count their successes, and the main thread asserts on the total after joining
      // them.
      if (got == data) ++good;
      (void)(*c)->close();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 2);
  ASSERT_TRUE(f->close());
  f->close_connections();
  EXPECT_TRUE(f->done().wait_for(std::chrono::seconds(10)));
}

TEST_F(PortForwarderSshTest, AChannelTheServerRefusesIsLoggedAndAcceptingGoesOn) {
  std::mutex mu;
  std::vector<std::string> lines;
  // The sink serves the whole process and may be called from the forwarder's threads, hence the
  // lock around the list.
  base::set_log_sink([&](std::string_view line) {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  });
  TcpAddr addr;
  // The server permits 127.0.0.1 only.
  auto listener = loopback_listener(addr);
  // sshd compares a permitted destination as it is written, so the name localhost is refused
  // although it means the same host.
  auto f = PortForwarder::start("tcp", "localhost:9", session_, std::move(listener), addr);
  // The second round shows that the first refusal did not stop the accept loop.
  for (int i = 0; i < 2; ++i) {
    auto c = dial_tcp("127.0.0.1", addr.port, std::chrono::seconds(5));
    ASSERT_TRUE(c);
    std::vector<std::uint8_t> buf(8);
    auto n = (*c)->read(buf);  // closed by the forwarder
    EXPECT_TRUE(!n || *n == 0);
  }
  ASSERT_TRUE(f->close());
  // The sink refers to locals of this test, so it is removed before they go.
  base::set_log_sink(nullptr);
  std::lock_guard lock(mu);
  ASSERT_EQ(lines.size(), 2u);
  // Only the part up to the last colon is compared; the reason that follows is left open.
  std::string prefix = "Failed to open SSH channel from " + addr.to_string() + " to localhost:9 via 127.0.0.1:" +
                       std::to_string(sshd_.port()) + ": ";
  EXPECT_NE(lines[0].find(prefix), std::string::npos) << lines[0];
}

}  // namespace
}  // namespace tunnels
