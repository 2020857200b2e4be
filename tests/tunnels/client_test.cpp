// The client against the VM-side test end on the same engine, over mutual TLS on loopback,
// with real local servers behind it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>

#include "tunnels_support.h"
#include "test_end.h"
#include "tunnels/client.h"

namespace tunnels_test {
namespace {

using tunnels::LogLevel;

// Both ends of one tunnel in this process. The members are destroyed in reverse order, so the
// client goes before the test end, and both go before the logs their loggers were made from.
struct Rig {
  explicit Rig(tunnels::PortSet allowed) {
    TestEndOptions o;
    o.tls = server_tls();
    o.allowed = std::move(allowed);
    o.log = vm_log.at(LogLevel::LogDebug);
    auto e = TestEnd::start(std::move(o));
    // A fatal gtest assertion returns from its function, which a constructor cannot do; without an
    // end the next line would dereference nothing.
    if (!e) std::abort();
    end = std::move(*e);
    auto conn = dial_tls(end->port());
    EXPECT_TRUE(conn) << conn.error().text();
    client = tunnels::new_client(std::move(*conn), client_log.at(LogLevel::LogDebug), {});
    // serve() blocks for the life of the tunnel, so it has its own thread, started last because
    // the lambda reads the client through this.
    served = std::async(std::launch::async, [this] { return client->serve(); });
  }
  ~Rig() {
    (void)client->close();
    // The close before this is what lets serve() return. The thread uses the client, so it must
    // finish before the members go.
    served.wait();
  }
  // A failed dial is recorded as a test failure and gives null, so a caller that goes on must
  // check the pointer.
  std::unique_ptr<tunnels::TcpConn> connect(std::uint16_t port) {
    auto c = tunnels::dial_tcp("127.0.0.1", port, std::chrono::seconds(10));
    EXPECT_TRUE(c) << c.error().text();
    return c ? std::move(*c) : nullptr;
  }

  LineLog vm_log, client_log;
  std::unique_ptr<TestEnd> end;
  std::unique_ptr<tunnels::Client> client;
  std::future<base::Result<void>> served;
};

tunnels::PortSet ports(std::initializer_list<std::uint16_t> list) {
  tunnels::PortSet s;
  for (auto p : list) s.set(p);
  return s;
}

TEST(TunnelClient, MovesAMebibyteEachWayAndCarriesAHalfClose) {
  EchoServer echo;
  Rig rig(ports({echo.port()}));
  // A local port of 0 lets the system choose one, and the result is the port to dial.
  auto local = rig.client->forward(0, echo.port(), 0);
  ASSERT_TRUE(local) << local.error().text();

  // Two connections at once, each with its own data.
  std::vector<std::future<std::string>> replies;
  std::vector<std::string> sent;
  for (unsigned k = 0; k < 2; ++k) {
    // The pattern depends on k, so bytes that crossed from one channel to the other would show as
    // a difference.
    sent.push_back(test_support::byte_pattern(1 << 20, k));
    // The data is copied into the lambda because the next push_back may move the strings in sent
    // while this thread still reads them.
    replies.push_back(std::async(std::launch::async, [&rig, port = *local, data = sent.back()] {
      auto c = rig.connect(port);
      if (!c) return std::string("no connection");
      // Writing and reading run side by side: the echo comes back while data still goes out, and
      // with one thread doing both in turn, full socket buffers could stall the whole loop.
      std::thread writer([&] {
        (void)c->write_all(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
        // The echo server sees the end of the data and only then ends its reply.
        (void)c->shutdown_write();
      });
      std::string got = read_all(*c);
      writer.join();
      return got;
    }));
  }
  for (unsigned k = 0; k < 2; ++k) {
    std::string got = replies[k].get();
    EXPECT_EQ(got.size(), sent[k].size());
    // Compared inside EXPECT_TRUE so that a failure does not print two strings of a mebibyte each.
    EXPECT_TRUE(got == sent[k]) << "connection " << k << " differs";
  }
  EXPECT_EQ(echo.accepted(), 2);
}

TEST(TunnelClient, RefusedDialsCloseTheLocalConnection) {
  EchoServer echo;
  // A port bound but never listened on: connections to it are refused, and while the socket is
  // held no other test's listener can take the port.
  int reserved = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(reserved, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in the zeroed address is 0, so the kernel picks a free one, which getsockname then
  // reads back.
  ASSERT_EQ(::bind(reserved, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ASSERT_EQ(::getsockname(reserved, reinterpret_cast<sockaddr*>(&a), &len), 0);
  std::uint16_t dead_port = ntohs(a.sin_port);
  // Declared before the rig, so the socket is closed after the rig is gone and the port stays
  // reserved throughout.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{reserved};

  // Only the dead port is allowed. The echo port therefore fails at the permission check, and the
  // dead port passes that check and fails at the dial.
  Rig rig(ports({dead_port}));
  struct Case {
    std::uint16_t rport;
    std::string vm_warning;
  };
  const Case cases[] = {
      {echo.port(), "peer tried to forward to forbidden port (" + std::to_string(echo.port()) + ")"},
      {dead_port, "error dialing " + std::to_string(dead_port) + ": "},
  };
  for (const auto& c : cases) {
    auto local = rig.client->forward(0, c.rport, 0);
    ASSERT_TRUE(local);
    auto conn = rig.connect(*local);
    ASSERT_TRUE(conn);
    // The local dial succeeds even for a refused port, since the client accepts before the VM end
    // has answered. The refusal shows only as a stream that ends without data.
    EXPECT_EQ(read_all(*conn), "") << c.rport;
    EXPECT_TRUE(rig.vm_log.contains(c.vm_warning)) << rig.vm_log.all();
    EXPECT_TRUE(rig.client_log.contains("received dial failure reply")) << rig.client_log.all();
  }
  EXPECT_EQ(echo.accepted(), 0);  // the forbidden port was never dialled
}

TEST(TunnelClient, StopForwardingRefusesNewConnectionsAndKeepsOpenOnes) {
  EchoServer echo;
  Rig rig(ports({echo.port()}));
  auto local = rig.client->forward(0, echo.port(), 0);
  ASSERT_TRUE(local);
  auto open = rig.connect(*local);
  // A full round trip first proves that the channel is open as far as the echo server before
  // forwarding stops.
  ASSERT_TRUE(open->write_all(base::to_bytes("ping")));
  std::vector<std::uint8_t> buf(4);
  auto n = open->read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 4u);

  ASSERT_TRUE(rig.client->stop_forwarding(*local));
  EXPECT_TRUE(rig.client->stop_forwarding(*local));  // no longer forwarded: none
  EXPECT_FALSE(tunnels::dial_tcp("127.0.0.1", *local, std::chrono::seconds(5)));

  ASSERT_TRUE(open->write_all(base::to_bytes("pong")));
  ASSERT_TRUE(open->shutdown_write());
  EXPECT_EQ(read_all(*open), "pong");
}

TEST(TunnelClient, SameRemotePortTwiceGivesTwoListeners) {
  EchoServer echo;
  Rig rig(ports({echo.port()}));
  auto a = rig.client->forward(0, echo.port(), 0);
  auto b = rig.client->forward(0, echo.port(), 0);
  ASSERT_TRUE(a && b);
  // Listeners are not shared by remote port: each forward gets its own local port, and both must
  // carry data.
  EXPECT_NE(*a, *b);
  for (auto port : {*a, *b}) {
    auto c = rig.connect(port);
    ASSERT_TRUE(c->write_all(base::to_bytes("x")));
    ASSERT_TRUE(c->shutdown_write());
    EXPECT_EQ(read_all(*c), "x");
  }
}

TEST(TunnelClient, ServerEndRefusesADialForAChannelIdInUse) {
  EchoServer echo;
  TestEndOptions o;
  o.tls = server_tls();
  o.allowed = ports({echo.port()});
  LineLog vm_log;
  o.log = vm_log.at(LogLevel::LogWarning);
  auto end = TestEnd::start(std::move(o));
  ASSERT_TRUE(end);
  auto conn = dial_tls((*end)->port());
  ASSERT_TRUE(conn);
  RawPeer peer(std::move(*conn));
  // Each end sends these three bytes before any other message.
  EXPECT_EQ(peer.read_hex(3), "010002");
  peer.write_hex("010002");
  char dial[32];
  // A dial is 11 bytes: type 00, a four-byte channel id, a two-byte port and four zero bytes. Port
  // 8080 would give 00 00000003 1f90 00000000.
  std::snprintf(dial, sizeof dial, "00 00000003 %04x 00000000", echo.port());
  peer.write_hex(dial);
  EXPECT_EQ(peer.read_hex(5), "01" "00000003");
  peer.write_hex(dial);
  // Type 01 with the id reported success for the first dial; type 02 with the same id reports
  // failure for the second.
  EXPECT_EQ(peer.read_hex(5), "02" "00000003");
  EXPECT_TRUE(vm_log.contains("channel 3")) << vm_log.all();
  // The first channel still works.
  peer.write_hex("03 00 00000003 0002 6f6b");
  // Type 03, a zero byte, the id, the length 0002 and the two payload bytes: the echo comes back
  // as the same 10 bytes.
  EXPECT_EQ(peer.read_hex(10), "03" "00" "00000003" "0002" "6f6b");
  EXPECT_EQ(echo.accepted(), 1);
}

TEST(TunnelClient, LocalReaderThatNeverResumesLosesOnlyItsChannel) {
  auto listener = tunnels::TcpListener::listen(tunnels::ltcp_addr(0));
  ASSERT_TRUE(listener);
  EchoServer echo;
  TestEndOptions o;
  o.tls = server_tls();
  o.allowed = ports({(*listener)->port(), echo.port()});
  LineLog vm_log;
  o.log = vm_log.at(LogLevel::LogWarning);
  // At most 64 KiB held and a 50 ms window, small enough that the stuck channel is cut quickly.
  o.limits = {.max_held = 64 << 10, .drain_window = std::chrono::milliseconds(50)};
  auto end = TestEnd::start(std::move(o));
  ASSERT_TRUE(end);
  auto conn = dial_tls((*end)->port());
  ASSERT_TRUE(conn);
  auto client = tunnels::new_client(std::move(*conn), {}, {});
  auto served = std::async(std::launch::async, [&] { return client->serve(); });

  auto stuck_port = client->forward(0, (*listener)->port(), 0);
  ASSERT_TRUE(stuck_port);
  auto stuck = tunnels::dial_tcp("127.0.0.1", *stuck_port, std::chrono::seconds(10));
  ASSERT_TRUE(stuck);
  // Kept open and unread: closing it would end the channel for another reason.
  auto never_reads = (*listener)->accept();  // the VM-side server that takes nothing
  ASSERT_TRUE(never_reads);
  std::atomic<bool> stop{false};
  std::thread flood([&] {
    std::string block(1 << 16, 'z');
    while (!stop && (*stuck)->write_all(std::span(reinterpret_cast<const std::uint8_t*>(block.data()), block.size()))) {
    }
  });
  bool closed = eventually([&] { return vm_log.contains("channel 0: local connection took"); });
  // The flag alone cannot wake a write that is blocked on full buffers, so the connection is
  // closed too before the join.
  stop = true;
  (void)(*stuck)->close();
  flood.join();
  // Asserted only after the join, because returning with a joinable thread would terminate the
  // process.
  ASSERT_TRUE(closed) << vm_log.all();

  // The tunnel itself goes on.
  auto ok_port = client->forward(0, echo.port(), 0);
  ASSERT_TRUE(ok_port);
  auto c = tunnels::dial_tcp("127.0.0.1", *ok_port, std::chrono::seconds(10));
  ASSERT_TRUE(c);
  ASSERT_TRUE((*c)->write_all(base::to_bytes("still")));
  ASSERT_TRUE((*c)->shutdown_write());
  EXPECT_EQ(read_all(**c), "still");
  (void)client->close();
  served.wait();
}

}  // namespace
}  // namespace tunnels_test
