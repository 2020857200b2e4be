// Tunnels against VM ends that misbehave: they stop reading, contradict themselves, flood, or
// leave a channel's local reader behind. Each end must still come to an end, and the other
// channels must go on.
#include <gtest/gtest.h>

#include <malloc.h>

#include <future>

#include "tunnels_support.h"
#include "test_end.h"
#include "tunnels/client.h"
#include "tunnels/identity.h"
#include "tunnels/manager.h"
#include "tunnels/tunnel.h"

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer runtime's own count; GCC ships no header for it.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace tunnels_test {
namespace {

using tunnels::LogLevel;

// How long stopping may take whatever the VM end does.
constexpr auto kStopBound = std::chrono::seconds(10);

// Waits for `f` for a bound that only a hang exceeds; false then.
template <typename T>
bool ends(std::future<T>& f, std::chrono::seconds bound = std::chrono::seconds(20)) {
  return f.wait_for(bound) == std::future_status::ready;
}

std::unique_ptr<tunnels::TcpConn> connect_local(std::uint16_t port) {
  auto c = tunnels::dial_tcp("127.0.0.1", port, std::chrono::seconds(10));
  EXPECT_TRUE(c) << c.error().text();
  return c ? std::move(*c) : nullptr;
}

// Writes to `c` until a write fails, that is until its connection is ended.
std::thread flood_local(tunnels::TcpConn& c) {
  return std::thread([&c] {
    std::vector<std::uint8_t> block(1 << 16, 'z');
    while (c.write_all(block)) {
    }
  });
}

// One data message for `id` with `n` payload bytes of `fill`.
base::Bytes data_message(std::uint32_t id, std::size_t n, std::uint8_t fill) {
  base::Bytes m(8 + n, fill);
  m[0] = 3, m[1] = 0;
  m[2] = static_cast<std::uint8_t>(id >> 24), m[3] = static_cast<std::uint8_t>(id >> 16);
  m[4] = static_cast<std::uint8_t>(id >> 8), m[5] = static_cast<std::uint8_t>(id);
  m[6] = static_cast<std::uint8_t>(n >> 8), m[7] = static_cast<std::uint8_t>(n);
  return m;
}

// A client-side engine with chosen inbound limits, the raw VM end of its connection, and
// local connection pairs for its channels.
struct EngineRig {
  explicit EngineRig(tunnels::InboundLimits limits) {
    auto pair = tls_pair();
    EXPECT_TRUE(pair.client && pair.server);
    t = std::make_unique<tunnels::tunnel>(pair.client, tunnels::new_firewall({}), log.at(LogLevel::LogWarning),
                                          tunnels::tunnel::Options{.limits = limits});
    served = std::async(std::launch::async, [this] { return t->serve(); });
    peer = std::make_unique<RawPeer>(pair.server);
    EXPECT_EQ(peer->read_hex(3), "010002");
    peer->write_hex("010002");
    auto l = tunnels::TcpListener::listen(tunnels::ltcp_addr(0));
    EXPECT_TRUE(l);
    listener = std::move(*l);
  }
  ~EngineRig() {
    (void)t->close();
    served.wait();
  }
  // A connected channel: its far local end (the local application's side) is returned.
  std::unique_ptr<tunnels::TcpConn> open(std::uint32_t id) {
    auto near = connect_local(listener->port());
    auto far = listener->accept();
    EXPECT_TRUE(far);
    t->forward(std::move(near), id, 22, 0);
    EXPECT_EQ(peer->read(11).size(), 11u);
    char ok[16];
    std::snprintf(ok, sizeof ok, "01 %08x", id);
    peer->write_hex(ok);
    return far ? std::move(*far) : nullptr;
  }

  LineLog log;
  std::unique_ptr<tunnels::tunnel> t;
  std::future<base::Result<void>> served;
  std::unique_ptr<RawPeer> peer;
  std::unique_ptr<tunnels::TcpListener> listener;
};

TEST(HostileVM, DialSuccessThenDialFailureEndsTheChannelAndTheTunnelStillEnds) {
  auto pair = tls_pair();
  LineLog log;
  auto client = tunnels::new_client(pair.client, log.at(LogLevel::LogDebug), {});
  auto served = std::async(std::launch::async, [&] { return client->serve(); });
  RawPeer peer(pair.server);
  EXPECT_EQ(peer.read_hex(3), "010002");
  peer.write_hex("010002");
  auto port = client->forward(0, 22, 0);
  ASSERT_TRUE(port);
  auto local = connect_local(*port);
  EXPECT_EQ(peer.read_hex(11), "00" "00000000" "0016" "00000000");
  peer.write_hex("01 00000000");
  peer.write_hex("02 00000000");

  auto got = std::async(std::launch::async, [&] { return read_all(*local); });
  ASSERT_TRUE(ends(got));
  EXPECT_EQ(got.get(), "");
  ASSERT_TRUE(client->close());
  ASSERT_TRUE(ends(served, kStopBound)) << log.all();
  EXPECT_FALSE(served.get());
}

TEST(HostileVM, ADuplicateDialSuccessEndsTheChannel) {
  EngineRig rig({});
  auto local = rig.open(4);
  rig.peer->write_hex("01 00000004");
  auto got = std::async(std::launch::async, [&] { return read_all(*local); });
  ASSERT_TRUE(ends(got));
  EXPECT_TRUE(rig.log.contains("dial success for channel already connected")) << rig.log.all();
  EXPECT_FALSE(rig.t->has_channel(4));
}

TEST(HostileVM, LinesAboutUnknownChannelsAreLimited) {
  EngineRig rig({});
  base::Bytes flood;
  for (int i = 0; i < 1000; ++i) {
    base::Bytes m = data_message(42, 1, 'u');
    flood.insert(flood.end(), m.begin(), m.end());
  }
  rig.peer->write(flood);
  rig.peer->write_hex("05");  // the loop read every message before this one
  ASSERT_TRUE(ends(rig.served));
  std::string all = rig.log.all();
  std::size_t lines = 0;
  for (std::size_t at = all.find("received data for channel not in map"); at != std::string::npos;
       at = all.find("received data for channel not in map", at + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, tunnels::kLogBurst);
  EXPECT_TRUE(rig.log.contains("980 more lines dropped")) << all;
}

// The manager of an application against a VM end that misbehaves.
struct ManagerRig {
  explicit ManagerRig(Hostile hostile) {
    auto m = tunnels::new_manager(tunnels::ClientConfig{.flags = tunnels::InsecureSkipVerify,
                                                         .dial_timeout = std::chrono::seconds(20),
                                                         .dial_delay = {},
                                                         .max_stale_duration = {},
                                                         .poll_stale_interval = {}});
    EXPECT_TRUE(m) << m.error().text();
    manager = *m;
    auto vm = tunnels::gen_rsa_identity();
    EXPECT_TRUE(vm);
    vm_cert = (*vm)->certificate();
    EXPECT_TRUE((*vm)->trust_certificate(manager->certificate_pem()));
    TestEndOptions o;
    o.identity = *vm;
    o.hostile = std::move(hostile);
    auto e = TestEnd::start(std::move(o));
    if (!e) std::abort();
    end = std::move(*e);
  }
  std::shared_ptr<tunnels::Forwarder> connect(std::uint16_t remote_port) {
    auto f = manager->connect("vm-h", "127.0.0.1:" + std::to_string(end->port()), vm_cert);
    EXPECT_TRUE(f) << f.error().text();
    if (!f) return nullptr;
    local_port = (*f)->forward(remote_port).value_or(0);
    EXPECT_GT(local_port, 0);
    return *f;
  }

  std::shared_ptr<tunnels::Manager> manager;
  std::string vm_cert;
  std::unique_ptr<TestEnd> end;
  std::uint16_t local_port = 0;
};

TEST(HostileVM, StopAnswersWhileTheVMHasStoppedReading) {
  ProcessLog plog;
  ManagerRig rig(answer_then_stop_reading);
  auto f = rig.connect(22);
  ASSERT_TRUE(f);
  auto local = connect_local(rig.local_port);
  std::thread flood = flood_local(*local);
  // Until the tunnel's writes back up: its socket and the VM's take a few MiB at most.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  auto stopped = std::async(std::launch::async, [&] { return rig.manager->close("vm-h", {}); });
  ASSERT_TRUE(ends(stopped, kStopBound)) << plog.text();
  auto info = stopped.get();
  ASSERT_TRUE(info) << info.error().text();
  EXPECT_EQ(*info, (tunnels::Info{"vm-h", false, std::vector<tunnels::ForwardedPort>{}}));
  flood.join();  // the end of the tunnel ended the local connection
  // The tunnel's own lines are in the process log, named by their VM.
  EXPECT_TRUE(plog.contains("tunnel \"vm-h\": peer tried to forward to forbidden port (22)")) << plog.text();
  // Other VMs are not held up either.
  auto closing_all = std::async(std::launch::async, [&] { return rig.manager->close_all(); });
  ASSERT_TRUE(ends(closing_all, kStopBound));
}

TEST(HostileVM, ClosingAllAnswersWhileManyVMsHaveStoppedReading) {
  ManagerRig rig(answer_then_stop_reading);
  std::vector<std::unique_ptr<tunnels::TcpConn>> locals;
  std::vector<std::thread> floods;
  for (int i = 0; i < 8; ++i) {
    auto f = rig.manager->connect("vm-" + std::to_string(i), "127.0.0.1:" + std::to_string(rig.end->port()),
                                  rig.vm_cert);
    ASSERT_TRUE(f) << f.error().text();
    auto port = (*f)->forward(22);
    ASSERT_TRUE(port);
    locals.push_back(connect_local(*port));
    floods.push_back(flood_local(*locals.back()));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  auto closing_all = std::async(std::launch::async, [&] { return rig.manager->close_all(); });
  ASSERT_TRUE(ends(closing_all, kStopBound));
  for (auto& t : floods) t.join();
  for (const auto& info : rig.manager->get_all_infos()) {
    EXPECT_TRUE(eventually([&] { return !rig.manager->get_info(info.id).active; })) << info.id;
  }
}

TEST(HostileVM, ATunnelTheVMContradictsEndsAndInfoReportsItDown) {
  ProcessLog plog;
  ManagerRig rig(answer_success_then_failure);
  auto f = rig.connect(22);
  ASSERT_TRUE(f);
  auto local = connect_local(rig.local_port);
  EXPECT_EQ(read_all(*local), "");
  // The VM goes away; the tunnel is down and reported so.
  rig.end.reset();
  EXPECT_TRUE(eventually([&] { return !rig.manager->get_info("vm-h").active; })) << plog.text();
  auto stopped = std::async(std::launch::async, [&] { return rig.manager->close("vm-h", {}); });
  ASSERT_TRUE(ends(stopped, kStopBound));
  EXPECT_TRUE(eventually([&] { return f->done().done(); }));
}

TEST(HostileVM, ACancelledDownloadDoesNotHoldUpAnotherChannel) {
  // Bounds no test reaches and a drain window no test waits out: only the failed reader ends
  // the channel's part.
  EngineRig rig({.max_held = 64u << 20, .drain_window = std::chrono::hours(1)});
  auto download = rig.open(7);
  auto other = rig.open(8);

  std::thread flood([&] {
    base::Bytes m = data_message(7, 65535, 'd');
    for (int i = 0; i < 768; ++i) {  // 48 MiB, far past the cap and the socket buffers
      if (!rig.peer->stream().write(m)) return;
    }
    (void)rig.peer->stream().write(data_message(8, 5, 'o'));
    (void)rig.peer->stream().write(tunnels_test::unhex("04 00000008"));
  });
  ASSERT_TRUE(eventually([&] { return rig.t->inbound_held(7) >= (256u << 10); }));
  // The user cancels: the local reader goes away with data unread.
  (void)download->close();
  download.reset();

  auto got = std::async(std::launch::async, [&] { return read_all(*other); });
  ASSERT_TRUE(ends(got)) << rig.log.all();
  EXPECT_EQ(got.get(), "ooooo");
  flood.join();
}

// Heap bytes this process has allocated and not freed (memory a sanitizer holds back after a
// free does not count).
std::size_t heap_in_use() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  struct mallinfo2 m = ::mallinfo2();
  return m.uordblks + m.hblkhd;
#endif
}

TEST(HostileVM, EightMillionOneByteMessagesStayWithinTheCapsMemory) {
  EngineRig rig({.max_held = 8u << 20, .drain_window = std::chrono::hours(1)});
  auto paused = rig.open(7);  // never read
  auto other = rig.open(8);
  const std::size_t before = heap_in_use();
  constexpr std::size_t kMessages = 8'000'000;
  std::thread flood([&] {
    base::Bytes one = data_message(7, 1, 'x');
    base::Bytes batch;
    for (std::size_t i = 0; i < (1u << 20) / one.size(); ++i) batch.insert(batch.end(), one.begin(), one.end());
    const std::size_t per_batch = batch.size() / one.size();
    for (std::size_t sent = 0; sent < kMessages;) {
      std::size_t n = std::min(per_batch, kMessages - sent);
      if (!rig.peer->stream().write(std::span(batch).first(n * one.size()))) return;
      sent += n;
    }
    (void)rig.peer->stream().write(data_message(8, 4, 'e'));
    (void)rig.peer->stream().write(tunnels_test::unhex("04 00000008"));
  });
  // Once the other channel has its data, the loop has taken every one-byte message.
  auto got = std::async(std::launch::async, [&] { return read_all(*other); });
  ASSERT_TRUE(ends(got, std::chrono::seconds(300)));
  EXPECT_EQ(got.get(), "eeee");
  flood.join();
  EXPECT_LE(rig.t->inbound_held(7), (8u << 20) + tunnels::kHeldPerChunk);
  EXPECT_GT(rig.t->inbound_queued(7), 0u);
  const std::size_t now = heap_in_use();
  const std::size_t grown = now - std::min(now, before);
  EXPECT_LT(grown, 32u << 20) << "the heap grew by " << (grown >> 20) << " MiB";
}

TEST(HostileVM, AReaderThatHoldsTheTunnelBackAndTakesNothingIsResetAndTheLogSaysWhy) {
  // More than the channel may hold and than the local sockets take in: the tunnel waits for the
  // channel, whose reader takes none of it.
  EngineRig rig({.max_held = 4u << 20, .drain_window = std::chrono::milliseconds(300)});
  auto paused = rig.open(7);
  std::thread flood([&] {
    base::Bytes m = data_message(7, 65535, 'p');
    for (int i = 0; i < 256; ++i) {  // 16 MiB
      if (!rig.peer->stream().write(m)) return;
    }
  });
  ASSERT_TRUE(eventually([&] { return rig.log.contains("resetting it"); })) << rig.log.all();
  // What its socket took before the wait is all it took.
  EXPECT_TRUE(rig.log.contains("channel 7: local connection took ")) << rig.log.all();
  EXPECT_TRUE(rig.log.contains(" bytes within the last 300ms, less than ")) << rig.log.all();
  flood.join();

  // What arrived before the cut is there, and then the reset: never a clean end.
  std::vector<std::uint8_t> buf(1 << 16);
  std::size_t total = 0;
  base::Result<std::size_t> n = 0;
  for (;;) {
    n = paused->read(buf);
    if (!n || *n == 0) break;
    total += *n;
  }
  ASSERT_FALSE(n) << "clean end after " << total << " bytes";
  EXPECT_NE(n.error().text().find("reset"), std::string::npos) << n.error().text();
  EXPECT_LT(total, 256u * 65535);
}

TEST(HostileVM, ATunnelHoldsAtMost256Channels) {
  auto pair = tls_pair();
  LineLog log;
  auto client = tunnels::new_client(pair.client, log.at(LogLevel::LogWarning), {});
  auto served = std::async(std::launch::async, [&] { return client->serve(); });
  RawPeer peer(pair.server);
  EXPECT_EQ(peer.read_hex(3), "010002");
  peer.write_hex("010002");
  auto port = client->forward(0, 22, 0);
  ASSERT_TRUE(port);
  std::vector<std::unique_ptr<tunnels::TcpConn>> held;
  for (std::size_t i = 0; i < tunnels::kMaxChannels; ++i) held.push_back(connect_local(*port));
  ASSERT_EQ(peer.read(11 * tunnels::kMaxChannels).size(), 11 * tunnels::kMaxChannels);

  auto refused = connect_local(*port);
  EXPECT_EQ(read_all(*refused), "");
  EXPECT_TRUE(eventually([&] { return log.contains("already holds 256 channels"); })) << log.all();

  // A channel that ends frees its place.
  peer.write_hex("02 00000000");
  EXPECT_EQ(read_all(*held[0]), "");
  auto next = connect_local(*port);
  EXPECT_EQ(peer.read(11).size(), 11u);
  (void)client->close();
  ASSERT_TRUE(ends(served, kStopBound));
}

}  // namespace
}  // namespace tunnels_test
