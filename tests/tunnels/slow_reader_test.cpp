// One connection of a tunnel that stops reading, at either end, slows only itself: the tunnel's
// reader goes on for every other channel, the tunnel lives, and what the channels hold stays
// within the tunnel's and the program's bounds.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <malloc.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <future>

#include "tunnels_support.h"
#include "test_end.h"
#include "tunnels/identity.h"
#include "tunnels/manager.h"
#include "tunnels/tunnel.h"

#if defined(__SANITIZE_ADDRESS__)
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace tunnels_test {
// Named, not anonymous: the tests are built as one unit with their neighbours.
namespace slow_reader {

using tunnels::LogLevel;

// Heap bytes this process has allocated and not freed.
std::size_t heap_in_use() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  struct mallinfo2 m = ::mallinfo2();
  return m.uordblks + m.hblkhd;
#endif
}

// The process's resident memory (VmRSS), in KiB.
std::size_t rss_kib() {
  std::string status = read_file("/proc/self/status");
  auto at = status.find("VmRSS:");
  return at == std::string::npos ? 0 : std::strtoul(status.c_str() + at + 6, nullptr, 10);
}

std::size_t thread_count() {
  std::size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    (void)e;
    ++n;
  }
  return n;
}

std::unique_ptr<tunnels::TcpConn> connect_local(std::uint16_t port) {
  auto c = tunnels::dial_tcp("127.0.0.1", port, std::chrono::seconds(10));
  EXPECT_TRUE(c) << c.error().text();
  return c ? std::move(*c) : nullptr;
}

base::Bytes data_message(std::uint32_t id, std::size_t n, std::uint8_t fill) {
  base::Bytes m(8 + n, fill);
  m[0] = 3, m[1] = 0;
  m[2] = static_cast<std::uint8_t>(id >> 24), m[3] = static_cast<std::uint8_t>(id >> 16);
  m[4] = static_cast<std::uint8_t>(id >> 8), m[5] = static_cast<std::uint8_t>(id);
  m[6] = static_cast<std::uint8_t>(n >> 8), m[7] = static_cast<std::uint8_t>(n);
  return m;
}

std::string id_hex(std::uint8_t kind, std::uint32_t id) {
  char m[16];
  std::snprintf(m, sizeof m, "%02x %08x", kind, id);
  return m;
}

// A loopback service behind the VM end: each connection gets `serve` on a thread of its own.
class Service {
 public:
  using Serve = std::function<void(tunnels::TcpConn&, const std::atomic<bool>& stopping)>;
  explicit Service(Serve serve) : serve_(std::move(serve)) {
    auto l = tunnels::TcpListener::listen(tunnels::ltcp_addr(0));
    if (!l) std::abort();
    listener_ = std::move(*l);
    thread_ = std::thread([this] {
      for (;;) {
        auto c = listener_->accept();
        if (!c) return;
        std::shared_ptr<tunnels::TcpConn> conn = std::move(*c);
        std::lock_guard lock(mu_);
        conns_.push_back(conn);
        workers_.emplace_back([this, conn] { serve_(*conn, stopping_); });
      }
    });
  }
  ~Service() {
    stopping_ = true;
    (void)listener_->close();
    thread_.join();
    std::lock_guard lock(mu_);
    for (auto& c : conns_) (void)c->close();
    for (auto& w : workers_) w.join();
  }
  std::uint16_t port() const { return listener_->port(); }

 private:
  Serve serve_;
  std::unique_ptr<tunnels::TcpListener> listener_;
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::vector<std::shared_ptr<tunnels::TcpConn>> conns_;
  std::vector<std::thread> workers_;
  std::thread thread_;
};

// Sends without end until the connection fails.
void firehose(tunnels::TcpConn& c, const std::atomic<bool>&) {
  std::vector<std::uint8_t> block(1 << 16, 'f');
  while (c.write_all(block)) {
  }
}

// Takes the connection and never reads from it.
void never_read(tunnels::TcpConn&, const std::atomic<bool>& stopping) {
  while (!stopping) std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

void echo(tunnels::TcpConn& c, const std::atomic<bool>&) {
  std::vector<std::uint8_t> buf(65536);
  for (;;) {
    auto n = c.read(buf);
    if (!n || *n == 0) break;
    if (!c.write_all(std::span(buf).first(*n))) break;
  }
  (void)c.shutdown_write();
}

// One round trip of `text` through the local port, each step within `bound`; how long it took,
// or nothing when it failed or took longer.
std::optional<std::chrono::milliseconds> probe(std::uint16_t port, const std::string& text, std::chrono::seconds bound) {
  const auto start = std::chrono::steady_clock::now();
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{static_cast<time_t>(bound.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  return echo_round_trip(fd, text, bound, start);
}

// How long the two-port runs last: VARNIC_SLOW_READER_SECONDS, or long enough for every reset
// rule of either end to have come into play.
std::chrono::seconds run_length() {
  if (const char* s = std::getenv("VARNIC_SLOW_READER_SECONDS")) return std::chrono::seconds(std::atoi(s));
  return std::chrono::seconds(12);
}

struct TwoPortCase {
  const char* name;
  Service::Serve first_service;  // the VM's service behind the first forwarded port
  bool local_reads;              // whether the local client of the first port reads
};

void PrintTo(const TwoPortCase& c, std::ostream* os) { *os << c.name; }

class TwoPorts : public ::testing::TestWithParam<TwoPortCase> {};

TEST_P(TwoPorts, TheSecondPortAnswersEveryProbeAndTheTunnelLives) {
  const TwoPortCase& c = GetParam();
  ProcessLog plog;
  LineLog vm_log;
  Service first(c.first_service);
  Service second(echo);
  auto manager = tunnels::new_manager(tunnels::ClientConfig{.flags = tunnels::InsecureSkipVerify,
                                                            .dial_timeout = std::chrono::seconds(20),
                                                            .dial_delay = {},
                                                            .max_stale_duration = {},
                                                            .poll_stale_interval = {}});
  ASSERT_TRUE(manager) << manager.error().text();
  auto vm = tunnels::gen_rsa_identity();
  ASSERT_TRUE(vm);
  ASSERT_TRUE((*vm)->trust_certificate((*manager)->certificate_pem()));
  TestEndOptions o;
  o.identity = *vm;
  o.allowed.set_all();
  o.log = vm_log.at(LogLevel::LogInfo);
  auto end = TestEnd::start(std::move(o));
  ASSERT_TRUE(end);
  auto f = (*manager)->connect("vm-s", "127.0.0.1:" + std::to_string((*end)->port()), (*vm)->certificate());
  ASSERT_TRUE(f) << f.error().text();
  auto port1 = (*f)->forward(first.port());
  auto port2 = (*f)->forward(second.port());
  ASSERT_TRUE(port1 && port2);

  // The first port's local client: it sends without end when the far service never reads, and
  // never reads itself when the far service sends without end.
  auto local = connect_local(*port1);
  ASSERT_TRUE(local);
  std::thread sender;
  if (c.local_reads) {
    sender = std::thread([&] {
      std::vector<std::uint8_t> block(1 << 16, 's');
      while (local->write_all(block)) {
      }
    });
  } else {
    ASSERT_TRUE(local->write_all(std::span(reinterpret_cast<const std::uint8_t*>("go\n"), 3)));
  }

  const auto until = std::chrono::steady_clock::now() + run_length();
  std::chrono::milliseconds slowest{0};
  int probes = 0;
  std::vector<std::string> failed;
  while (std::chrono::steady_clock::now() < until) {
    std::string text = "probe-" + std::to_string(probes++);
    auto took = probe(*port2, text, std::chrono::seconds(2));
    if (!took) failed.push_back(text);
    else slowest = std::max(slowest, *took);
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  EXPECT_TRUE(failed.empty()) << failed.size() << " of " << probes << " probes failed or took over 2 s, the first "
                              << (failed.empty() ? "" : failed[0]) << "\n"
                              << plog.text() << vm_log.all();
  std::printf("[ %s ] %d probes, the slowest answered in %lld ms\n", c.name, probes,
              static_cast<long long>(slowest.count()));
  EXPECT_TRUE((*manager)->get_info("vm-s").active) << plog.text();
  EXPECT_EQ(probe(*port2, "after", std::chrono::seconds(2)).has_value(), true);
  // The stuck channel was reset once, at the end that held its data, and nothing about it was
  // logged as a fault.
  const std::string all = plog.text() + vm_log.all();
  EXPECT_EQ(all.find("CODING ERROR"), std::string::npos) << all;
  std::size_t resets = 0;
  for (auto at = all.find("; resetting it"); at != std::string::npos; at = all.find("; resetting it", at + 1)) ++resets;
  EXPECT_EQ(resets, 1u) << all;

  (void)local->close();
  if (sender.joinable()) sender.join();
  auto closed = (*manager)->close("vm-s", {});
  ASSERT_TRUE(closed) << closed.error().text();
}

INSTANTIATE_TEST_SUITE_P(
    SlowReader, TwoPorts,
    ::testing::Values(TwoPortCase{"firehose into a local client that never reads", firehose, false},
                      TwoPortCase{"a VM service that never reads", never_read, true}),
    [](const auto& param) { return param.index == 0 ? std::string("LocalClientNeverReads") : std::string("VMServiceNeverReads"); });

// A client-side engine over a raw VM end, as in the hostile tests.
struct Rig {
  explicit Rig(tunnels::tunnel::Options options = {}) {
    auto pair = tls_pair();
    EXPECT_TRUE(pair.client && pair.server);
    t = std::make_unique<tunnels::tunnel>(pair.client, tunnels::new_firewall({}), log.at(LogLevel::LogInfo), options);
    served = std::async(std::launch::async, [this] { return t->serve(); });
    peer = std::make_unique<RawPeer>(pair.server);
    EXPECT_EQ(peer->read_hex(3), "010002");
    peer->write_hex("010002");
    auto l = tunnels::TcpListener::listen(tunnels::ltcp_addr(0));
    EXPECT_TRUE(l);
    listener = std::move(*l);
  }
  ~Rig() {
    (void)t->close();
    served.wait();
  }
  // A connected channel whose local connection takes little into the kernel's buffers: what it
  // is sent stays in the tunnel's. Its far end (the application's side, which reads nothing) is
  // returned, a descriptor to close.
  int open_tight(std::uint32_t id) {
    int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int small = 4096;
    ::setsockopt(l, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(l, 1), 0);
    EXPECT_EQ(::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len), 0);
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    auto near = std::make_unique<tunnels::TcpConn>(fd);
    int far = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
    ::close(l);
    EXPECT_GE(far, 0);
    t->forward(std::move(near), id, 22, 0);
    EXPECT_EQ(peer->read(11).size(), 11u);
    peer->write_hex(id_hex(1, id));
    return far;
  }
  // A connected channel; its far local end (the application's side, which the test does not
  // read) is returned.
  std::unique_ptr<tunnels::TcpConn> open(std::uint32_t id) {
    auto near = connect_local(listener->port());
    auto far = listener->accept();
    EXPECT_TRUE(far);
    t->forward(std::move(near), id, 22, 0);
    EXPECT_EQ(peer->read(11).size(), 11u);
    peer->write_hex(id_hex(1, id));
    return far ? std::move(*far) : nullptr;
  }
  // Sends a dial that the client refuses and reads the VM end's side up to its refusal: every
  // message sent before it has been taken by the tunnel's loop. Gives the ids of the `closed`
  // messages read on the way.
  std::vector<std::uint32_t> sync(std::uint32_t marker = 0xfeedf00d) {
    peer->write_hex(id_hex(0, marker) + " 0016 00000000");
    std::vector<std::uint32_t> closed;
    for (;;) {
      base::Bytes m = peer->read(5);
      if (m.size() < 5) {
        ADD_FAILURE() << "the tunnel ended";
        return closed;
      }
      std::uint32_t id = std::uint32_t{m[1]} << 24 | std::uint32_t{m[2]} << 16 | std::uint32_t{m[3]} << 8 | m[4];
      if (m[0] == tunnels::dialFailure && id == marker) return closed;
      if (m[0] == tunnels::dialFailure) given_up.push_back(id);
      if (m[0] == tunnels::closed) closed.push_back(id);
    }
  }

  LineLog log;
  // The ids of the channels the tunnel gave up (dialFailure after dialSuccess), as sync() read them.
  std::vector<std::uint32_t> given_up;
  std::unique_ptr<tunnels::tunnel> t;
  std::future<base::Result<void>> served;
  std::unique_ptr<RawPeer> peer;
  std::unique_ptr<tunnels::TcpListener> listener;
};

TEST(SlowReader, DataForAResetChannelIsDroppedQuietlyAndCountedOnceAtItsEnd) {
  Rig rig({.limits = {.max_held = 256 << 10}});
  auto stuck = rig.open(7);
  auto other = rig.open(8);
  base::Bytes m = data_message(7, 65535, 'x');
  base::Bytes burst;
  for (int i = 0; i < 64; ++i) burst.insert(burst.end(), m.begin(), m.end());  // 4 MiB, far past the bound
  rig.peer->write(burst);
  rig.peer->write(data_message(8, 3, 'o'));
  rig.sync();
  EXPECT_FALSE(rig.t->has_channel(7));
  EXPECT_TRUE(rig.t->has_channel(8));
  // The peer is told to give the channel up, or its end would go on sending into nothing and
  // keep its place; and no closed follows for a channel it no longer has.
  EXPECT_EQ(rig.given_up, std::vector<std::uint32_t>{7});
  rig.peer->write(burst);  // more after the reset: dropped, and not a fault
  rig.peer->write_hex(id_hex(4, 7));
  auto closed = rig.sync(0xfeedf00e);
  EXPECT_EQ(std::count(closed.begin(), closed.end(), 7u), 0) << "a closed for the channel given up";

  std::vector<std::uint8_t> buf(8);
  auto n = other->read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + static_cast<long>(*n)), "ooo");
  const std::string all = rig.log.all();
  EXPECT_EQ(all.find("CODING ERROR"), std::string::npos) << all;
  EXPECT_TRUE(rig.log.contains("channel 7: local connection took")) << all;
  EXPECT_TRUE(rig.log.contains("channel 7: dropped ")) << all;
  std::size_t lines = 0;
  for (auto at = all.find("channel 7:"); at != std::string::npos; at = all.find("channel 7:", at + 1)) ++lines;
  EXPECT_EQ(lines, 2u) << all;
}

TEST(SlowReader, AChannelThePeerGivesUpEndsInAResetNeverACleanEnd) {
  // The peer resets its side of a channel it can no longer serve and gives it up with a
  // dialFailure after its dialSuccess: what it cut must not reach this side's application as
  // a whole stream.
  Rig rig;
  auto given_up = rig.open(9);
  rig.peer->write(data_message(9, 3, 'g'));
  rig.peer->write_hex(id_hex(2, 9));
  rig.sync();
  EXPECT_FALSE(rig.t->has_channel(9));
  std::vector<std::uint8_t> buf(1 << 16);
  std::size_t total = 0;
  base::Result<std::size_t> n = 0;
  for (;;) {
    n = given_up->read(buf);
    if (!n || *n == 0) break;
    total += *n;
  }
  ASSERT_FALSE(n) << "clean end after " << total << " bytes";
  EXPECT_NE(n.error().text().find("reset"), std::string::npos) << n.error().text();
  EXPECT_EQ(rig.log.all().find("CODING ERROR"), std::string::npos) << rig.log.all();
}

TEST(SlowReader, ChannelsThatDoNotReadHoldNoMoreThanTheTunnelWideLimit) {
  Rig rig;
  const std::size_t threads_before = thread_count();
  std::vector<int> far;
  for (std::uint32_t id = 0; id < tunnels::kMaxChannels; ++id) far.push_back(rig.open_tight(id));
  const std::size_t before = heap_in_use();
  const std::size_t rss_before = rss_kib();
  // Each channel gets 1 MiB, within its own bound: 256 MiB in all, which none of them reads.
  base::Bytes chunk;
  for (std::uint32_t id = 0; id < tunnels::kMaxChannels; ++id) {
    chunk.clear();
    base::Bytes m = data_message(id, 65535, 'h');
    for (int i = 0; i < 16; ++i) chunk.insert(chunk.end(), m.begin(), m.end());
    rig.peer->write(chunk);
  }
  rig.sync();
  const std::size_t now = heap_in_use();
  const std::size_t grown = now - std::min(now, before);
  const std::size_t threads = thread_count() - threads_before;
  std::printf("256 channels not reading: heap +%zu MiB, RSS %zu -> %zu MiB, held %zu MiB, threads +%zu\n", grown >> 20,
              rss_before >> 10, rss_kib() >> 10, rig.t->inbound_held() >> 20, threads);
  EXPECT_LE(rig.t->inbound_held(), tunnels::kTunnelInboundLimit + tunnels::kHeldPerChunk);
  EXPECT_LT(grown, tunnels::kTunnelInboundLimit + (16u << 20)) << "the heap grew by " << (grown >> 20) << " MiB";
  EXPECT_LE(threads, tunnels::kMaxTunnelThreads);
  for (int fd : far) ::close(fd);
}

TEST(SlowReader, ChannelsThePeerHasEndedStillCountTowardsTheLimit) {
  // Each channel's data and then its end: their readers still have all of it to write.
  Rig rig;
  std::vector<int> far;
  for (std::uint32_t id = 0; id < 8; ++id) far.push_back(rig.open_tight(id));
  base::Bytes burst;
  for (std::uint32_t id = 0; id < 8; ++id) {
    burst.clear();
    base::Bytes m = data_message(id, 65535, 'e');
    for (int i = 0; i < 192; ++i) burst.insert(burst.end(), m.begin(), m.end());  // 12 MiB
    base::Bytes end = unhex(id_hex(4, id));
    burst.insert(burst.end(), end.begin(), end.end());
    rig.peer->write(burst);
  }
  rig.sync();
  EXPECT_LE(rig.t->inbound_held(), tunnels::kTunnelInboundLimit + tunnels::kHeldPerChunk) << rig.log.all();
  EXPECT_TRUE(rig.log.contains("the tunnel's channels hold")) << rig.log.all();
  for (int fd : far) ::close(fd);
}

TEST(SlowReader, AtTheProgramWideLimitTheChannelHoldingTheMostIsReset) {
  // Two tunnels that share a small budget, as the program's tunnels share theirs.
  tunnels::InboundBudget budget(4u << 20);
  Rig a({.limits = {}, .budget = &budget});
  Rig b({.limits = {}, .budget = &budget});
  int big = a.open_tight(1);
  int small = b.open_tight(2);
  base::Bytes m1 = data_message(1, 65535, 'a');
  for (int i = 0; i < 48; ++i) a.peer->write(m1);  // 3 MiB in tunnel a
  a.sync();
  EXPECT_TRUE(a.t->has_channel(1));
  base::Bytes m2 = data_message(2, 65535, 'b');
  for (int i = 0; i < 24; ++i) b.peer->write(m2);  // 1.5 MiB more in tunnel b: past the budget
  b.sync();
  EXPECT_TRUE(eventually([&] { return !a.t->has_channel(1); })) << a.log.all();
  EXPECT_TRUE(b.t->has_channel(2));
  EXPECT_GE(b.t->inbound_queued(2), 24u * 65535);
  EXPECT_LE(budget.held(), budget.limit() + 2 * tunnels::kHeldPerChunk);
  EXPECT_TRUE(a.log.contains("channel 1: the program's tunnels hold")) << a.log.all();
  ::close(big);
  ::close(small);
}

}  // namespace slow_reader
}  // namespace tunnels_test
