// The client and the engine against a hand-driven peer on a real TLS connection: the bytes on
// the wire, version checks, and what bad input does.
#include <gtest/gtest.h>

#include <future>

#include "tunnels_support.h"
#include "tunnels/client.h"
#include "tunnels/tunnel.h"

namespace tunnels_test {
namespace {

using tunnels::LogLevel;

// A client serving on its own thread, and the raw server end of its connection.
struct ClientRig {
  explicit ClientRig(tunnels::ClientConfig config = {}, LogLevel level = LogLevel::LogDebug) {
    auto pair = tls_pair();
    EXPECT_TRUE(pair.client && pair.server);
    client = tunnels::new_client(pair.client, log.at(level), config);
    peer = std::make_unique<RawPeer>(pair.server);
    served = std::async(std::launch::async, [this] { return client->serve(); });
  }
  ~ClientRig() {
    (void)client->close();
    if (served.valid()) served.wait();
  }
  // The exchange of version bytes as a server of `version` (hex).
  void handshake(std::string_view version = "010002") {
    EXPECT_EQ(peer->read_hex(3), "010002");
    peer->write_hex(version);
  }
  base::Result<void> result() { return served.get(); }

  LineLog log;
  std::unique_ptr<tunnels::Client> client;
  std::unique_ptr<RawPeer> peer;
  std::future<base::Result<void>> served;
};

std::unique_ptr<tunnels::TcpConn> connect_local(std::uint16_t port) {
  auto c = tunnels::dial_tcp("127.0.0.1", port, std::chrono::seconds(10));
  EXPECT_TRUE(c) << c.error().text();
  return c ? std::move(*c) : nullptr;
}

TEST(TunnelWire, ClientFramesDialsDataCloseAndTunnelClosing) {
  ClientRig rig;
  rig.handshake();

  auto p22 = rig.client->forward(0, 22, 0);
  ASSERT_TRUE(p22) << p22.error().text();
  EXPECT_GT(*p22, 0);
  auto a = connect_local(*p22);
  EXPECT_EQ(rig.peer->read_hex(11), "00" "00000000" "0016" "00000000");

  auto p80 = rig.client->forward(0, 80, 1500000000);
  ASSERT_TRUE(p80);
  EXPECT_NE(*p80, *p22);
  auto b = connect_local(*p80);
  EXPECT_EQ(rig.peer->read_hex(11), "00" "00000001" "0050" "59682f00");

  rig.peer->write_hex("01 00000000");  // dialSuccess for channel 0
  ASSERT_TRUE(a->write_all(base::to_bytes("0123456789")));
  EXPECT_EQ(rig.peer->read_hex(18), "03" "00" "00000000" "000a" + hex(base::to_bytes("0123456789")));

  // The server's data reaches the local connection; its close ends that direction.
  rig.peer->write_hex("03 00 00000000 0003 616263");
  rig.peer->write_hex("03 00 00000000 0000");  // an empty payload is never seen
  rig.peer->write_hex("04 00000000");
  EXPECT_EQ(read_all(*a), "abc");

  ASSERT_TRUE(a->shutdown_write());
  EXPECT_EQ(rig.peer->read_hex(5), "04" "00000000");

  ASSERT_TRUE(rig.client->close());
  EXPECT_EQ(rig.peer->read_hex(1), "05");
  EXPECT_TRUE(rig.peer->at_end());
  EXPECT_FALSE(rig.result());
  // The refused channel 1 never got an answer; the end of the tunnel closed it.
  EXPECT_EQ(read_all(*b), "");
}

TEST(TunnelWire, ClientAcceptsCompatibleServerVersions) {
  struct Case {
    const char* version;
    std::string error;
  };
  const Case cases[] = {
      {"010000", ""},
      {"010307", ""},
      {"010009", ""},
      {"020002", "tunls: version mismatch: peer protocol version is 2.0.2, must be 1.[>=0].[any]"},
      {"000102", "tunls: version mismatch: peer protocol version is 0.1.2, must be 1.[>=0].[any]"},
  };
  for (const auto& c : cases) {
    ClientRig rig;
    rig.handshake(c.version);
    if (c.error.empty()) {
      // A serving client answers the peer's closing with a clean end.
      rig.peer->write_hex("05");
      auto r = rig.result();
      EXPECT_TRUE(r) << c.version << ": " << r.error().text();
    } else {
      auto r = rig.result();
      ASSERT_FALSE(r) << c.version;
      EXPECT_EQ(r.error().text(), c.error);
      EXPECT_TRUE(rig.peer->at_end());
    }
  }
}

TEST(TunnelWire, ServerEndRefusesANewerClientMinor) {
  auto pair = tls_pair();
  LineLog log;
  tunnels::tunnel::Options server;
  server.is_server = true;
  tunnels::tunnel end(pair.server, tunnels::allow_all(), log.at(LogLevel::LogDebug), server);
  auto served = std::async(std::launch::async, [&] { return end.serve(); });
  RawPeer client(pair.client);
  EXPECT_EQ(client.read_hex(3), "010002");
  client.write_hex("010100");
  auto r = served.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "tunls: version mismatch: peer protocol version is 1.1.0, must be 1.[<=0].[any]");
}

TEST(TunnelWire, ServerDialsAreAlwaysRefused) {
  ClientRig rig({}, LogLevel::LogWarning);
  rig.handshake();
  rig.peer->write_hex("00 00000005 0016 00000000");
  EXPECT_EQ(rig.peer->read_hex(5), "02" "00000005");
  EXPECT_TRUE(rig.log.contains("peer tried to forward to forbidden port (22)")) << rig.log.all();
}

TEST(TunnelWire, UnknownKindIsLoggedAndEndsTheTunnel) {
  ProcessLog plog;
  ClientRig rig;
  rig.handshake();
  rig.peer->write_hex("09 00000000 0000");
  auto r = rig.result();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "tunls: protocol error: bad message type (9)");
  EXPECT_TRUE(plog.contains("CODING ERROR: received bad message type (9)\n")) << plog.text();
}

TEST(TunnelWire, MessagesForUnknownChannelsAreLoggedAndSkipped) {
  ClientRig rig({}, LogLevel::LogError);
  rig.handshake();
  rig.peer->write_hex("03 00 0000002a 0004 deadbeef");
  rig.peer->write_hex("01 0000002b");
  rig.peer->write_hex("02 0000002c");
  rig.peer->write_hex("04 0000002d");
  // The messages after them are still read as messages: the closing ends the tunnel cleanly.
  rig.peer->write_hex("05");
  EXPECT_TRUE(rig.result());
  for (const char* text : {"CODING ERROR: received data for channel not in map",
                           "CODING ERROR: received dial success for channel not in map",
                           "CODING ERROR: received dial failure for channel not in map",
                           "CODING ERROR: received close notification for nonexistent channel"}) {
    EXPECT_TRUE(rig.log.contains(text)) << text << "\n" << rig.log.all();
  }
}

TEST(TunnelWire, EndOfStreamInsideAMessageEndsServeWithThatError) {
  const char* cuts[] = {"03 00 00", "00 0000", "03 00 00000001 0010 0102"};
  for (const char* cut : cuts) {
    ClientRig rig;
    rig.handshake();
    rig.peer->write_hex(cut);
    ASSERT_TRUE(rig.peer->stream().close());
    auto r = rig.result();
    ASSERT_FALSE(r) << cut;
    EXPECT_EQ(r.error().text(), "unexpected EOF") << cut;
  }
  ClientRig clean;
  clean.handshake();
  ASSERT_TRUE(clean.peer->stream().close());
  auto r = clean.result();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "EOF");
}

TEST(TunnelWire, ClosedBeforeDialSuccessClosesTheLocalConnection) {
  ClientRig rig;
  rig.handshake();
  auto port = rig.client->forward(0, 22, 0);
  ASSERT_TRUE(port);
  auto a = connect_local(*port);
  EXPECT_EQ(rig.peer->read_hex(11).substr(0, 10), "0000000000");
  rig.peer->write_hex("04 00000000");
  EXPECT_EQ(read_all(*a), "");
  // The channel is gone: its data now counts as unknown.
  rig.peer->write_hex("03 00 00000000 0001 00");
  rig.peer->write_hex("05");
  EXPECT_TRUE(rig.result());
  EXPECT_TRUE(rig.log.contains("CODING ERROR: received data for channel not in map"));
}

TEST(TunnelWire, StaleWatcherClosesAnIdleTunnelOnly) {
  tunnels::ClientConfig config;
  config.max_stale_duration = std::chrono::milliseconds(20);
  config.poll_stale_interval = std::chrono::milliseconds(5);
  {
    ClientRig idle(config);
    idle.handshake();
    EXPECT_EQ(idle.peer->read_hex(1), "05");
    EXPECT_TRUE(idle.peer->at_end());
    EXPECT_FALSE(idle.result());  // the read that the close breaks
  }
  // The busy tunnel has no channel until the forward below connects; its stale limit leaves
  // room for that on a loaded machine, since a tunnel idle that long is rightly closed.
  config.max_stale_duration = std::chrono::milliseconds(500);
  ClientRig busy(config);
  busy.handshake();
  auto port = busy.client->forward(0, 22, 0);
  ASSERT_TRUE(port);
  auto a = connect_local(*port);
  EXPECT_EQ(busy.peer->read(11).size(), 11u);
  busy.peer->write_hex("01 00000000");
  // Many stale periods pass with the channel open, and the tunnel still carries data.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  busy.peer->write_hex("03 00 00000000 0002 6869");
  std::vector<std::uint8_t> two(2);
  auto n = a->read(two);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(two.begin(), two.begin() + static_cast<long>(*n)), "hi");
  ASSERT_TRUE(a->write_all(base::to_bytes("x")));
  EXPECT_EQ(busy.peer->read_hex(1), "03");  // data, not a closing
}

TEST(TunnelWire, ServerClosingEndsEveryListenerAndChannel) {
  ProcessLog plog;
  ClientRig rig;
  rig.handshake();
  auto p1 = rig.client->forward(0, 22, 0);
  auto p2 = rig.client->forward(0, 23, 0);
  ASSERT_TRUE(p1 && p2);
  auto a = connect_local(*p1);
  EXPECT_EQ(rig.peer->read(11).size(), 11u);
  rig.peer->write_hex("01 00000000");
  rig.peer->write_hex("05");
  EXPECT_TRUE(rig.result());
  EXPECT_EQ(read_all(*a), "");
  EXPECT_TRUE(plog.contains("no longer forwarding local " + std::to_string(*p1) + ": ")) << plog.text();
  EXPECT_TRUE(plog.contains("no longer forwarding local " + std::to_string(*p2) + ": ")) << plog.text();
  EXPECT_FALSE(tunnels::dial_tcp("127.0.0.1", *p1, std::chrono::seconds(5)));

  auto again = rig.client->forward(0, 22, 0);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "client is closed");
  EXPECT_TRUE(base::has_code(again.error(), "client-closed"));
  auto closed = rig.client->close();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().text(), crypto::kClosedConnectionText);
  EXPECT_TRUE(base::has_code(closed.error(), base::kErrClosed));
  EXPECT_TRUE(rig.client->stop_forwarding(*p1));
}

TEST(TunnelWire, CloseBeforeServeSendsNothing) {
  auto pair = tls_pair();
  auto client = tunnels::new_client(pair.client, {}, {});
  ASSERT_TRUE(client->close());
  RawPeer peer(pair.server);
  EXPECT_TRUE(peer.at_end());
  auto r = client->serve();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), crypto::kClosedConnectionText);
  EXPECT_FALSE(client->close());
}

TEST(TunnelWire, ForwardOnAPortInUseFails) {
  ClientRig rig;
  rig.handshake();
  auto busy = tunnels::TcpListener::listen(tunnels::ltcp_addr(0));
  ASSERT_TRUE(busy);
  auto r = rig.client->forward((*busy)->port(), 22, 0);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("Address already in use"), std::string::npos) << r.error().text();
}

// A client-side channel flooded by a peer that stays at most a few MiB ahead of the local
// reader, which keeps reading: the reader gets every byte in order, and the channel is not cut.
TEST(TunnelWire, FloodedChannelWhoseReaderKeepsReadingLosesNothing) {
  auto pair = tls_pair();
  LineLog log;
  tunnels::tunnel t(pair.client, tunnels::new_firewall({}), log.at(LogLevel::LogWarning), {});
  auto served = std::async(std::launch::async, [&] { return t.serve(); });
  RawPeer peer(pair.server);
  EXPECT_EQ(peer.read_hex(3), "010002");
  peer.write_hex("010002");

  auto listener = tunnels::TcpListener::listen(tunnels::ltcp_addr(0));
  ASSERT_TRUE(listener);
  auto near = connect_local((*listener)->port());
  auto far = (*listener)->accept();
  ASSERT_TRUE(far);
  t.forward(std::move(near), 7, 22, 0);
  EXPECT_EQ(peer.read(11).size(), 11u);
  peer.write_hex("01 00000007");

  const std::size_t total = 48 << 20;  // well beyond what the socket buffers hold
  std::atomic<std::size_t> taken{0};
  std::thread flood([&] {
    base::Bytes msg(8 + 65535);
    std::size_t sent = 0;
    std::uint32_t counter = 0;
    while (sent < total) {
      std::size_t n = std::min<std::size_t>(65535, total - sent);
      msg.resize(8 + n);
      msg[0] = 3, msg[1] = 0, msg[2] = 0, msg[3] = 0, msg[4] = 0, msg[5] = 7;
      msg[6] = static_cast<std::uint8_t>(n >> 8), msg[7] = static_cast<std::uint8_t>(n);
      for (std::size_t i = 0; i < n; ++i) msg[8 + i] = static_cast<std::uint8_t>(counter++ * 31 >> 3);
      // No flow control in the protocol: a sender this far ahead of a reader is one that the
      // reader does not keep up with.
      while (sent > taken.load() + (4u << 20)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (!peer.stream().write(msg)) return;
      sent += n;
    }
    peer.write_hex("04 00000007");
  });
  std::string got;
  std::vector<std::uint8_t> buf(65536);
  for (;;) {  // until the peer closes the channel
    auto n = (*far)->read(buf);
    if (!n || *n == 0) break;
    got.append(buf.begin(), buf.begin() + static_cast<long>(*n));
    taken = got.size();
  }
  flood.join();
  (void)t.close();
  ASSERT_EQ(got.size(), total) << log.all();
  std::uint32_t counter = 0;
  for (std::size_t i = 0; i < total; ++i) {
    if (static_cast<std::uint8_t>(got[i]) != static_cast<std::uint8_t>(counter++ * 31 >> 3)) {
      FAIL() << "byte " << i << " differs";
    }
  }
  EXPECT_FALSE(log.contains("resetting it")) << log.all();
  served.wait();
}

}  // namespace
}  // namespace tunnels_test
