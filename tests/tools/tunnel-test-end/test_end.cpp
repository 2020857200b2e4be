/*
 * Accepts TLS connections on a loopback port and runs those that complete the handshake on threads
 * of their own, either in the tunnel engine or in a hostile routine that speaks the wire format by
 * hand. The helpers at the top read and write that format for the hostile routines. accept_loop()
 * does the handshakes itself, one after another, and records connections and threads under mu_.
 * The destructor relies on those records and on its order: stop accepting, close the connections,
 * then join the threads.
 */
#include "test_end.h"

#include <array>
#include <chrono>
#include <thread>

#include "tunnels/firewall.h"

namespace tunnels_test {

namespace {

// A TLS read may return fewer bytes than asked, so it repeats until `out` is full. An error or the
// end of the stream gives false even after part of the data; an empty `out` succeeds without
// reading.
bool read_full(crypto::TlsStream& conn, std::span<std::uint8_t> out) {
  std::size_t got = 0;
  while (got < out.size()) {
    auto n = conn.read(out.subspan(got));
    if (!n || *n == 0) return false;
    got += *n;
  }
  return true;
}

// Sends 1.0.2 first, then reads the peer's three bytes over it; their values are not compared.
bool exchange_versions(crypto::TlsStream& conn) {
  std::array<std::uint8_t, 3> v{1, 0, 2};
  return conn.write(v) && read_full(conn, v);
}

// The next message: its kind and channel id (0 for tunnelClosing), its payload skipped.
bool next_message(crypto::TlsStream& conn, std::uint8_t& kind, std::uint32_t& id) {
  if (!read_full(conn, std::span(&kind, 1))) return false;
  std::array<std::uint8_t, 10> fixed{};
  // Bytes that follow the kind: 10 for a dial (0), 7 for kind 3, none for kind 5, and a bare
  // four-byte channel id for the others.
  std::size_t n = kind == 0 ? 10 : kind == 3 ? 7 : kind == 5 ? 0 : 4;
  if (!read_full(conn, std::span(fixed).first(n))) return false;
  // Kind 3 has one byte ahead of the id, then the id in bytes 1 to 4 and the payload length in 5
  // and 6.
  const std::uint8_t* p = kind == 3 ? &fixed[1] : &fixed[0];
  id = n == 0 ? 0 : std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
  if (kind == 3) {
    // The length is big-endian: 1 and 2 mean 258 bytes. The payload must be read off, or its first
    // byte would pass for the next message's kind.
    std::vector<std::uint8_t> payload(static_cast<std::size_t>(fixed[5] << 8 | fixed[6]));
    if (!read_full(conn, payload)) return false;
  }
  return true;
}

// Writes the kind and then the id, high byte first, as next_message() reads it: id 258 goes out as
// 0, 0, 1, 2.
bool send_id(crypto::TlsStream& conn, std::uint8_t kind, std::uint32_t id) {
  std::array<std::uint8_t, 5> m{kind, static_cast<std::uint8_t>(id >> 24), static_cast<std::uint8_t>(id >> 16),
                                static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id)};
  return static_cast<bool>(conn.write(m));
}

}  // namespace

void answer_then_stop_reading(crypto::TlsStream& conn, std::stop_token stop) {
  if (!exchange_versions(conn)) return;
  std::uint8_t kind = 0;
  std::uint32_t id = 0;
  while (next_message(conn, kind, id)) {
    if (kind == 0) {
      // Kind 0, channel id 7 in four bytes, then port 22 in two.
      std::array<std::uint8_t, 11> dial22{0, 0, 0, 0, 7, 0, 22, 0, 0, 0, 0};
      (void)(send_id(conn, 1, id) && conn.write(dial22));
      // From here the connection stays open but unread until a stop is requested.
      break;
    }
  }
  while (!stop.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

void answer_success_then_failure(crypto::TlsStream& conn, std::stop_token) {
  if (!exchange_versions(conn)) return;
  std::uint8_t kind = 0;
  std::uint32_t id = 0;
  while (next_message(conn, kind, id)) {
    if (kind == 0 && !(send_id(conn, 1, id) && send_id(conn, 2, id))) return;
  }
}

base::Result<std::unique_ptr<TestEnd>> TestEnd::start(TestEndOptions options) {
  auto listener = tunnels::TcpListener::listen(tunnels::ltcp_addr(0));
  if (!listener) return base::fail(listener.error());
  std::unique_ptr<TestEnd> end(new TestEnd(std::move(options), std::move(*listener)));
  // The thread starts only once the object is fully built. The raw pointer stays valid because the
  // destructor joins this thread before the members go.
  end->acceptor_ = std::thread([e = end.get()] { e->accept_loop(); });
  return end;
}

TestEnd::TestEnd(TestEndOptions options, std::unique_ptr<tunnels::TcpListener> listener)
    : options_(std::move(options)), listener_(std::move(listener)) {}

TestEnd::~TestEnd() {
  (void)listener_->close();
  // With the acceptor gone nothing more is added to the lists, so the closing below reaches every
  // recorded connection.
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> serving;
  std::vector<std::jthread> hostile;
  {
    std::lock_guard lock(mu_);
    for (auto& t : tunnels_) (void)t->close();
    for (auto& c : hostile_conns_) (void)c->close();
    // The threads move to locals so that the joins below do not hold mu_.
    serving.swap(serving_);
    hostile.swap(hostile_);
  }
  for (auto& t : serving) t.join();
  hostile.clear();  // asks each to stop and joins it
}

std::vector<std::shared_ptr<tunnels::tunnel>> TestEnd::tunnels() const {
  std::lock_guard lock(mu_);
  return tunnels_;
}

void TestEnd::accept_loop() {
  for (;;) {
    auto conn = listener_->accept();
    // Closing the listener makes accept() fail, which is how the destructor ends this loop.
    if (!conn) return;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    base::Result<std::unique_ptr<crypto::TlsStream>> tls;
    if (options_.identity) {
      tls = options_.identity->server(std::move(*conn), deadline);
    } else {
      // options_ is const and shared by all connections, so the deadline goes into a copy.
      crypto::TlsOptions tls_options = options_.tls;
      tls_options.handshake_deadline = deadline;
      tls = crypto::TlsStream::server((*conn)->release(), tls_options);
    }
    if (!tls) {
      options_.log.log_warning("tunnel handshake failed: %s", tls.error().text().c_str());
      continue;
    }
    if (options_.hostile) {
      std::shared_ptr<crypto::TlsStream> c = std::move(*tls);
      std::lock_guard lock(mu_);
      hostile_conns_.push_back(c);
      // The thread holds its own reference to the stream and its own copy of the routine.
      hostile_.emplace_back([c, h = options_.hostile](std::stop_token stop) { h(*c, stop); });
      continue;
    }
    auto t = std::make_shared<tunnels::tunnel>(
        std::shared_ptr<crypto::TlsStream>(std::move(*tls)), tunnels::new_firewall(options_.allowed), options_.log,
        tunnels::tunnel::Options{.is_server = true, .limits = options_.limits});
    std::lock_guard lock(mu_);
    // Recorded under the same lock that covers starting its thread, so the destructor finds both
    // or neither.
    tunnels_.push_back(t);
    serving_.emplace_back([t, log = options_.log] {
      auto r = t->serve();
      log.log_info("tunnel ended: %s", r ? "none" : r.error().text().c_str());
    });
  }
}

}  // namespace tunnels_test
