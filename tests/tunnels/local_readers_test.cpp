// A tunnel carries every byte a healthy local reader takes, at the reader's pace; a stuck
// channel holds the other channels back for about a second at most; a channel whose local end
// can take nothing more leaves at once. One table of local readers against one bulk service
// behind the VM end, with a second port probed meanwhile: for each row what the reader gets
// and how long a probe may wait.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <filesystem>
#include <future>

#include "tunnels_support.h"
#include "tunnels/tunnel.h"

namespace tunnels_test {
namespace local_readers {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr std::size_t MiB = 1u << 20;

std::uint8_t pattern(std::uint64_t at) { return static_cast<std::uint8_t>(at % 251); }

std::size_t open_descriptors() {
  std::size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)e;
    ++n;
  }
  return n;
}

// A loopback service behind the VM end. Each connection is sent `total` bytes of pattern() and
// then the end of the data; with total 0 it is sent bytes until a write fails. The service
// reads nothing, and lets go of each connection as soon as its sending has ended.
class BulkService {
 public:
  explicit BulkService(std::uint64_t total) : total_(total) {
    auto l = tunnels::TcpListener::listen(tunnels::ltcp_addr(0));
    if (!l) std::abort();
    listener_ = std::move(*l);
    thread_ = std::thread([this] {
      for (;;) {
        auto c = listener_->accept();
        if (!c) return;
        std::lock_guard lock(mu_);
        workers_.emplace_back([this, conn = std::shared_ptr<tunnels::TcpConn>(std::move(*c))]() mutable {
          send_all(*conn);
          (void)conn->close();
          conn.reset();
          ++ended_;
        });
      }
    });
  }
  ~BulkService() {
    (void)listener_->close();
    thread_.join();
    std::lock_guard lock(mu_);
    for (auto& w : workers_) w.join();
  }
  std::uint16_t port() const { return listener_->port(); }
  int ended() const { return ended_; }

 private:
  void send_all(tunnels::TcpConn& c) {
    std::vector<std::uint8_t> block(256 * 1024);
    for (std::uint64_t sent = 0; total_ == 0 || sent < total_;) {
      const std::size_t n = total_ == 0 ? block.size() : std::min<std::uint64_t>(block.size(), total_ - sent);
      for (std::size_t i = 0; i < n; ++i) block[i] = pattern(sent + i);
      if (!c.write_all(std::span(block).first(n))) return;
      sent += n;
    }
    (void)c.shutdown_write();
  }

  const std::uint64_t total_;
  std::unique_ptr<tunnels::TcpListener> listener_;
  std::atomic<int> ended_{0};
  std::mutex mu_;
  std::vector<std::thread> workers_;
  std::thread thread_;
};

// Both ends of the engine over one loopback TLS connection: the client end, whose inbound
// bounds are small so that a row reaches them within a few MiB, and the VM end, which connects
// its channels to the services' ports.
struct Tunnel {
  explicit Tunnel(tunnels::InboundLimits limits) {
    auto pair = tls_pair();
    EXPECT_TRUE(pair.client && pair.server);
    tunnels::PortSet all;
    all.set_all();
    client = std::make_unique<tunnels::tunnel>(pair.client, tunnels::new_firewall({}),
                                               log.at(tunnels::LogLevel::LogInfo),
                                               tunnels::tunnel::Options{.is_server = false,
                                                                        .max_stale_duration = {},
                                                                        .poll_stale_interval = {},
                                                                        .limits = limits,
                                                                        .budget = &budget});
    vm = std::make_unique<tunnels::tunnel>(pair.server, tunnels::new_firewall(all),
                                           vm_log.at(tunnels::LogLevel::LogInfo),
                                           tunnels::tunnel::Options{.is_server = true,
                                                                    .max_stale_duration = {},
                                                                    .poll_stale_interval = {},
                                                                    .limits = {},
                                                                    .budget = &vm_budget});
    client_served = std::async(std::launch::async, [this] { return client->serve(); });
    vm_served = std::async(std::launch::async, [this] { return vm->serve(); });
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(listener, 64), 0);
    EXPECT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len), 0);
    listener_port = ntohs(a.sin_port);
  }
  ~Tunnel() {
    (void)client->close();
    client_served.wait();
    vm_served.wait();
    ::close(listener);
  }
  // A local connection forwarded to the VM's `port`, as an accepted connection is: the
  // application's side of it is returned.
  int open(std::uint16_t port) {
    int near = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(listener_port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(near, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    int far = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    EXPECT_GE(far, 0);
    client->forward(std::make_unique<tunnels::TcpConn>(near), next_id++, port, 0);
    return far;
  }

  tunnels::InboundBudget budget{256 * MiB};
  tunnels::InboundBudget vm_budget{256 * MiB};
  LineLog log, vm_log;
  std::unique_ptr<tunnels::tunnel> client, vm;
  std::future<base::Result<void>> client_served, vm_served;
  int listener = -1;
  std::uint16_t listener_port = 0;
  std::uint32_t next_id = 0;
};

// One round trip of a short text through a fresh channel to the echo service; how long it
// took, or nothing when it failed or took longer than `bound`.
std::optional<milliseconds> probe(Tunnel& t, std::uint16_t echo_port, const std::string& text, milliseconds bound) {
  const auto start = Clock::now();
  return echo_round_trip(t.open(echo_port), text, bound, start);
}

// What a local reader saw.
struct Seen {
  std::uint64_t bytes = 0;
  bool right = true;       // every byte as the service sent it
  bool clean_end = false;  // the end of the data, after all of it
  bool reset = false;      // the connection was reset
};

enum class Reads { steady, at_rate, never, then_reset, then_close };

struct Row {
  const char* id;  // the test's name
  const char* name;
  Reads reads;
  std::uint64_t service_bytes;  // 0: the service sends until its connection fails
  double rate = 0;              // bytes a second, for at_rate
  std::uint64_t pause_at = 0;   // for steady and at_rate: a pause of 0.5 s once this much came
  // What the reader must get: all of the service's bytes and a clean end, or else a reset.
  bool gets_everything;
  // The longest a probe of the second port may wait while this row runs.
  milliseconds probe_bound;
};

void PrintTo(const Row& r, std::ostream* os) { *os << r.name; }

// Reads `fd` as the row says, until the end of its data or an error.
Seen read_local(int fd, const Row& row) {
  Seen s;
  std::vector<std::uint8_t> buf(256 * 1024);
  const auto start = Clock::now();
  bool paused = false;
  auto take = [&](std::size_t want) -> bool {
    ssize_t n = ::recv(fd, buf.data(), want, 0);
    if (n < 0) {
      s.reset = errno == ECONNRESET;
      return false;
    }
    if (n == 0) {
      s.clean_end = true;
      return false;
    }
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[static_cast<std::size_t>(i)] != pattern(s.bytes + static_cast<std::uint64_t>(i))) s.right = false;
    }
    s.bytes += static_cast<std::uint64_t>(n);
    return true;
  };
  switch (row.reads) {
    case Reads::never:
      // Long enough for the tunnel's rule to come into play, then what is left is read.
      std::this_thread::sleep_for(seconds(4));
      while (take(buf.size())) {
      }
      break;
    case Reads::then_reset:
    case Reads::then_close:
      while (s.bytes < 2 * MiB && take(buf.size())) {
      }
      if (row.reads == Reads::then_reset) {
        linger l{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
      }
      ::close(fd);
      return s;
    default:
      for (auto paced_from = start;;) {
        if (row.pause_at > 0 && !paused && s.bytes >= row.pause_at) {
          paused = true;
          std::this_thread::sleep_for(milliseconds(500));
          paced_from += milliseconds(500);  // the pace goes on after the pause, without catching up
        }
        std::size_t want = buf.size();
        if (row.reads == Reads::at_rate) {
          want = 64 * 1024;
          const auto due = paced_from + std::chrono::duration_cast<Clock::duration>(
                                            std::chrono::duration<double>(static_cast<double>(s.bytes) / row.rate));
          std::this_thread::sleep_until(due);
        }
        if (!take(want)) break;
      }
  }
  ::close(fd);
  return s;
}

// The rule for a channel that holds the tunnel back, met at every phase of the watcher's
// samples: a local reader that paces its reads of 32 KiB to `rate`, each a little late as a
// sleeping thread is (up to 2 ms, not carried over to the next), pauses once after 1.5 s and
// then goes on at its pace without catching up, on a channel that holds the peer back from the
// start. The time of the first look of the loop (one every millisecond) that finds it taking
// too little, or nothing.
std::optional<milliseconds> first_reset(double rate, milliseconds pause, milliseconds phase) {
  const tunnels::InboundLimits limits;
  const auto period = limits.drain_window / tunnels::DrainMeter::kSamplesPerWindow;
  const Clock::time_point start{};
  tunnels::DrainMeter meter(start);
  std::uint64_t taken = 0;
  std::uint32_t jitter = static_cast<std::uint32_t>(phase.count()) * 2654435761u + 1;
  auto paced_from = start;
  auto next_sample = start + phase;
  auto next_read = start;
  bool paused = false;
  for (auto now = start; now < start + seconds(8); now += milliseconds(1)) {
    if (!paused && now >= start + milliseconds(1500)) {
      paused = true;
      paced_from += pause;
      next_read = now + pause;
    }
    while (rate > 0 && next_read <= now) {
      taken += 32 * 1024;
      jitter = jitter * 1664525u + 1013904223u;
      const auto due = paced_from + std::chrono::duration_cast<Clock::duration>(
                                        std::chrono::duration<double>(static_cast<double>(taken) / rate));
      // A reader behind its pace reads again at once, one ahead of it sleeps until it is due.
      if (due > next_read) next_read = due + std::chrono::microseconds(jitter >> 22 << 1);
    }
    if (now >= next_sample) {
      meter.sample(now, taken);
      next_sample += period;
    }
    if (now - start >= limits.drain_window &&
        meter.taken_within(now, limits.drain_window, taken) < limits.min_drained) {
      return std::chrono::duration_cast<milliseconds>(now - start);
    }
  }
  return std::nullopt;
}

TEST(LocalReaders, TheRuleNeverResetsAHealthyReaderWhateverThePhaseOfTheSamples) {
  struct Case {
    const char* name;
    double rate;  // bytes a second
    milliseconds pause;
    bool reset;
  };
  const Case cases[] = {
      {"2 MiB/s, one pause of 0.5 s", 2.0 * MiB, milliseconds(500), false},
      {"1 MiB/s, one pause of 0.5 s", 1.0 * MiB, milliseconds(500), false},
      {"40 MiB/s, one pause of 0.5 s", 40.0 * MiB, milliseconds(500), false},
      {"a steady 512 KiB/s", 512.0 * 1024, milliseconds(0), false},
      {"never reads", 0, milliseconds(0), true},
      {"a steady 128 KiB/s", 128.0 * 1024, milliseconds(0), true},
      {"2 MiB/s, then a pause of 5 s", 2.0 * MiB, milliseconds(5000), true},
  };
  const tunnels::InboundLimits limits;
  const auto period =
      std::chrono::duration_cast<milliseconds>(limits.drain_window / tunnels::DrainMeter::kSamplesPerWindow);
  for (const Case& c : cases) {
    for (milliseconds phase{0}; phase < period; phase += milliseconds(5)) {
      const auto reset = first_reset(c.rate, c.pause, phase);
      ASSERT_EQ(reset.has_value(), c.reset)
          << c.name << ", samples " << phase.count()
          << " ms after the start: " << (reset ? "reset after " + std::to_string(reset->count()) + " ms" : "");
      // One that takes nothing is reset once it has held the peer back for the rule's time.
      if (c.rate == 0) {
        EXPECT_EQ(*reset, limits.drain_window) << c.name;
      }
    }
  }
}

TEST(LocalReaders, ClientsThatReadThenLeaveAWriteOnlyServiceFreeTheirPlacesAtOnce) {
  // A service that only writes never ends a channel itself: each of more clients than the
  // tunnel has places reads a little, then resets or closes its connection.
  BulkService writes_only(0);
  Tunnel t({});
  const std::size_t descriptors = open_descriptors();
  auto takes_data = [](int fd) { return receive(fd, 64 * 1024).size() == 64 * 1024; };
  const int clients = static_cast<int>(tunnels::kMaxChannels) + 44;
  for (int i = 0; i < clients; ++i) {
    const int fd = t.open(writes_only.port());
    ASSERT_TRUE(takes_data(fd)) << "client " << i << " got no data\n" << t.log.all() << t.vm_log.all();
    if (i % 2 == 0) {
      linger l{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
    ::close(fd);
  }
  const int last = t.open(writes_only.port());
  EXPECT_TRUE(takes_data(last)) << "the client after " << clients << " got no data\n" << t.log.all();
  ::close(last);
  const auto gone = Clock::now();
  bool back = eventually([&] {
    return t.client->channel_count() == 0 && t.vm->channel_count() == 0 && open_descriptors() <= descriptors &&
           writes_only.ended() == clients + 1;
  });
  const auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - gone);
  std::printf("%d clients that left, and one more served; descriptors back %lld ms after the last left\n", clients,
              static_cast<long long>(took.count()));
  EXPECT_TRUE(back) << "channels " << t.client->channel_count() << " and " << t.vm->channel_count() << ", descriptors "
                    << open_descriptors() << " of " << descriptors << ", the service's ends " << writes_only.ended();
  EXPECT_LE(took, test_support::patience(seconds(2)));
  EXPECT_EQ(t.log.all().find("refused"), std::string::npos) << t.log.all();
}

std::string row_name(const ::testing::TestParamInfo<Row>& row) { return row.param.id; }

class LocalReaders : public ::testing::TestWithParam<Row> {};

TEST_P(LocalReaders, GetWhatTheyTakeAndTheOtherPortAnswers) {
  const Row& row = GetParam();
  BulkService bulk(row.service_bytes);
  EchoServer echo;
  // Bounds a few MiB deep, so that every row passes them; the rule for a channel that holds
  // the tunnel back is the program's own.
  Tunnel t({.max_held = 4 * MiB, .tunnel_max_held = 8 * MiB});
  ASSERT_TRUE(probe(t, echo.port(), "before", milliseconds(test_support::patience(seconds(20)))));
  ASSERT_TRUE(eventually([&] { return t.client->channel_count() == 0; }));
  const std::size_t descriptors = open_descriptors();

  const int fd = t.open(bulk.port());
  auto seen = std::async(std::launch::async, [&] { return read_local(fd, row); });
  std::vector<milliseconds> waits;
  std::vector<std::string> failed;
  int probes = 0;
  const auto bound = std::chrono::duration_cast<milliseconds>(row.probe_bound *
                                                              (test_support::patience(seconds(100)).count() / 100.0));
  while (seen.wait_for(milliseconds(200)) != std::future_status::ready) {
    std::string text = "probe-" + std::to_string(probes++);
    if (auto took = probe(t, echo.port(), text, bound)) waits.push_back(*took);
    else failed.push_back(text);
  }
  const Seen s = seen.get();
  const std::string logs = t.log.all() + t.vm_log.all();
  std::printf("[ %s ] %llu bytes%s%s%s; %d probes, the slowest %lld ms\n", row.name,
              static_cast<unsigned long long>(s.bytes), s.clean_end ? ", clean end" : "", s.reset ? ", reset" : "",
              s.right ? "" : ", WRONG BYTES", probes,
              static_cast<long long>(waits.empty() ? 0 : std::max_element(waits.begin(), waits.end())->count()));

  EXPECT_TRUE(s.right) << logs;
  if (row.gets_everything) {
    EXPECT_EQ(s.bytes, row.service_bytes) << logs;
    EXPECT_TRUE(s.clean_end) << logs;
    EXPECT_EQ(logs.find("resetting it"), std::string::npos) << logs;
  } else if (row.reads == Reads::never) {
    EXPECT_TRUE(s.reset) << "a stuck channel ends in a reset, never a clean end\n" << logs;
  }
  EXPECT_TRUE(failed.empty()) << failed.size() << " of " << probes << " probes failed or waited over " << bound.count()
                              << " ms\n"
                              << logs;
  // The channel leaves both ends, with its descriptors, and the service's sending ends.
  const auto gone = Clock::now();
  bool left = eventually([&] {
    return t.client->channel_count() == 0 && t.vm->channel_count() == 0 && open_descriptors() <= descriptors;
  });
  std::printf("[ %s ] the channel gone from both ends %lld ms after the reader's end\n", row.name,
              static_cast<long long>(std::chrono::duration_cast<milliseconds>(Clock::now() - gone).count()));
  EXPECT_TRUE(left) << "channels " << t.client->channel_count() << " and " << t.vm->channel_count() << ", descriptors "
                    << open_descriptors() << " of " << descriptors << "\n"
                    << logs;
  if (row.reads == Reads::then_reset || row.reads == Reads::then_close) {
    EXPECT_LE(Clock::now() - gone, test_support::patience(seconds(2))) << logs;
    EXPECT_TRUE(eventually([&] { return bulk.ended() == 1; })) << logs;
  }
  EXPECT_TRUE(probe(t, echo.port(), "after", milliseconds(test_support::patience(seconds(2)))).has_value()) << logs;
  EXPECT_EQ(logs.find("CODING ERROR"), std::string::npos) << logs;
  EXPECT_FALSE(t.client->ended());
}

INSTANTIATE_TEST_SUITE_P(
    Table, LocalReaders,
    ::testing::Values(
        // A probe's answer waits behind what the VM end sent before it, taken at the reader's
        // pace (a few MiB in the sockets and the TLS stream's ring), and on a crowded machine
        // behind the other threads too.
        Row{"Steady", "steady", Reads::steady, 256 * MiB, 0, 0, true, milliseconds(5000)},
        Row{"PauseOnce", "one pause of 0.5 s", Reads::steady, 64 * MiB, 0, 8 * MiB, true, milliseconds(5000)},
        Row{"At40MiBs", "steady at 40 MiB/s", Reads::at_rate, 64 * MiB, 40.0 * MiB, 0, true, milliseconds(5000)},
        Row{"At2MiBs", "steady at 2 MiB/s", Reads::at_rate, 12 * MiB, 2.0 * MiB, 0, true, milliseconds(15000)},
        // At its bound while it pauses, and for the drain window after.
        Row{"At2MiBsPauseOnce", "at 2 MiB/s, one pause of 0.5 s", Reads::at_rate, 16 * MiB, 2.0 * MiB, 3 * MiB, true,
            milliseconds(15000)},
        // Held back for 1 s, then the channel is reset and the probes go on.
        Row{"NeverReads", "never reads", Reads::never, 64 * MiB, 0, 0, false, milliseconds(3000)},
        Row{"ReadsThenResets", "reads, then resets", Reads::then_reset, 0, 0, 0, false, milliseconds(5000)},
        Row{"ReadsThenCloses", "reads, then closes", Reads::then_close, 0, 0, 0, false, milliseconds(5000)}),
    row_name);

}  // namespace local_readers
}  // namespace tunnels_test
