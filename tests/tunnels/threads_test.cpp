// A tunnel or a channel that cannot get its threads is refused whole, with the program's error
// for a thread it could not start; nothing is left half made, and the program goes on.
#include <gtest/gtest.h>

#include <future>

#include "base/thread.h"
#include "support.h"
#include "tunnels/tunnel.h"

namespace tunnels_test {
namespace threads {

// While it lives, the program may start `ordinary` more threads of its own.
class ThreadRoom {
 public:
  explicit ThreadRoom(std::size_t ordinary) : before_(base::thread_limit()) {
    base::set_thread_limit(base::threads_running() + ordinary + base::kThreadsKept);
  }
  ~ThreadRoom() { base::set_thread_limit(before_); }

 private:
  const std::size_t before_;
};

std::string id_hex(std::uint8_t kind, std::uint32_t id) {
  char m[16];
  std::snprintf(m, sizeof m, "%02x %08x", kind, id);
  return m;
}

TEST(TunnelThreads, ATunnelThatCannotGetItsThreadsEndsWithThatError) {
  auto pair = tls_pair();
  ASSERT_TRUE(pair.client && pair.server);
  LineLog log;
  tunnels::tunnel t(pair.client, tunnels::new_firewall({}), log.at(tunnels::LogLevel::LogInfo), {});
  base::Result<void> served;
  {
    ThreadRoom none(0);
    served = t.serve();
  }
  ASSERT_FALSE(served);
  EXPECT_TRUE(base::has_code(served.error(), base::kErrNoThread)) << served.error().text();
  EXPECT_TRUE(t.ended());
  // A connection forwarded afterwards is closed, not left waiting for version bytes that never go.
  auto l = tunnels::TcpListener::listen(tunnels::ltcp_addr(0));
  ASSERT_TRUE(l);
  auto near = tunnels::dial_tcp("127.0.0.1", (*l)->port(), std::chrono::seconds(10));
  ASSERT_TRUE(near);
  auto far = (*l)->accept();
  ASSERT_TRUE(far);
  t.forward(std::move(*near), 1, 22, 0);
  EXPECT_EQ(read_all(**far), "");
  EXPECT_EQ(t.channel_count(), 0u);
}

TEST(TunnelThreads, AChannelThatCannotGetItsCopyThreadsIsGivenUpAndTheNextOneServed) {
  auto pair = tls_pair();
  ASSERT_TRUE(pair.client && pair.server);
  LineLog log;
  tunnels::tunnel t(pair.client, tunnels::new_firewall({}), log.at(tunnels::LogLevel::LogInfo), {});
  auto served = std::async(std::launch::async, [&] { return t.serve(); });
  RawPeer peer(pair.server);
  EXPECT_EQ(peer.read_hex(3), "010002");
  peer.write_hex("010002");
  // A dial the tunnel refuses: once answered, its loop runs with all its threads.
  peer.write_hex("00 feedf00d 0016 00000000");
  ASSERT_EQ(peer.read_hex(5), "02feedf00d");
  auto l = tunnels::TcpListener::listen(tunnels::ltcp_addr(0));
  ASSERT_TRUE(l);
  auto open = [&](std::uint32_t id) {
    auto near = tunnels::dial_tcp("127.0.0.1", (*l)->port(), std::chrono::seconds(10));
    EXPECT_TRUE(near);
    auto far = (*l)->accept();
    EXPECT_TRUE(far);
    t.forward(std::move(*near), id, 22, 0);
    EXPECT_EQ(peer.read(11).size(), 11u);
    peer.write_hex(id_hex(1, id));
    return std::move(*far);
  };
  {
    ThreadRoom none(0);
    auto refused = open(5);
    // The peer is told to give it up, and the local program learns that it was cut.
    EXPECT_EQ(peer.read_hex(5), id_hex(2, 5).erase(2, 1)) << log.all();
    std::vector<std::uint8_t> buf(64);
    auto n = refused->read(buf);
    ASSERT_FALSE(n) << "read " << *n << " bytes";
    EXPECT_NE(n.error().text().find("reset"), std::string::npos) << n.error().text();
    EXPECT_FALSE(t.has_channel(5));
    EXPECT_TRUE(log.contains("channel 5: cannot start a thread for its copying; resetting it")) << log.all();
  }
  auto served_next = open(6);
  peer.write_hex("03 00 00000006 0002 6f6b");
  peer.write_hex(id_hex(4, 6));
  EXPECT_EQ(read_all(*served_next), "ok");
  (void)t.close();
  served.wait();
}

}  // namespace threads
}  // namespace tunnels_test
