// The tunnel manager against VM ends on loopback that present their own identity and trust the
// manager's certificate, with a real echo server behind them.
#include "tunnels/manager.h"

#include <gtest/gtest.h>

#include <future>

#include "tunnels_support.h"
#include "test_end.h"
#include "base/json/writer.h"
#include "tunnels/identity.h"

namespace tunnels_test {
namespace {

using tunnels::Info;

// The Part's settings but for the waits, which tests keep short.
tunnels::ClientConfig test_settings() {
  // A copy is changed here, so kTunnelSettings keeps its own dial waits.
  tunnels::ClientConfig c = tunnels::kTunnelSettings;
  c.dial_timeout = std::chrono::seconds(20);
  c.dial_delay = std::chrono::milliseconds(1);
  return c;
}

// The function-local static generates one RSA identity on the first call, and later calls return
// the same pointer. Key generation is slow, and every connect in these tests must pass the
// certificate that the end presents. Code that adds trust to an identity clones this one first.
std::shared_ptr<tunnels::Identity> vm_identity() {
  static const std::shared_ptr<tunnels::Identity> id = [] {
    auto i = tunnels::gen_rsa_identity();
    if (!i) std::abort();
    return *i;
  }();
  return id;
}

// The manager is made before the end because the end has to trust the manager's certificate.
// Members are destroyed in reverse order, so the fixture lets go of the end before the manager.
struct ManagerWithEnd {
  ManagerWithEnd() {
    auto m = tunnels::new_manager(test_settings());
    EXPECT_TRUE(m) << m.error().text();
    manager = *m;
    end = start_end(manager->certificate_pem());
  }
  static std::unique_ptr<TestEnd> start_end(const std::string& client_cert) {
    // The manager's certificate is added to a clone, not to the identity that the process's tests
    // share.
    auto id = vm_identity()->clone();
    EXPECT_TRUE(id->trust_certificate(client_cert));
    TestEndOptions o;
    o.identity = id;
    // Every port is allowed, because the echo server's port is known only at run time.
    o.allowed.set_all();
    auto e = TestEnd::start(std::move(o));
    if (!e) std::abort();
    return std::move(*e);
  }
  std::string host() const { return "127.0.0.1:" + std::to_string(end->port()); }
  // Whatever name is given, the dial goes to the one end. Names such as vm-a and vm-b therefore
  // differ only in the manager's table.
  base::Result<std::shared_ptr<tunnels::Forwarder>> connect(const std::string& vm) {
    return manager->connect(vm, host(), vm_identity()->certificate());
  }

  std::shared_ptr<tunnels::Manager> manager;
  std::unique_ptr<TestEnd> end;
};

// A failure comes back as text in place of the echo, so the caller's comparison fails and shows
// the cause.
std::string echo_through(std::uint16_t local, const std::string& text) {
  auto conn = tunnels::dial_tcp("127.0.0.1", local, std::chrono::seconds(10));
  if (!conn) return conn.error().text();
  if (!(*conn)->write_all(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()))) return "write";
  (void)(*conn)->shutdown_write();
  // The write side is already shut down here, which marks the end of the text for the peer while
  // the read side stays open for the reply.
  return read_all(**conn);
}

TEST(Manager, ForwardsPortsAndReusesTheTunnelWhateverHostAndCertificate) {
  ProcessLog log;
  EchoServer echo;
  ManagerWithEnd rig;
  EXPECT_EQ(rig.manager->certificate_pem(), rig.manager->certificate_pem());
  EXPECT_TRUE(rig.manager->certificate_pem().starts_with("-----BEGIN CERTIFICATE-----\n"));

  auto f = rig.connect("vm-a");
  ASSERT_TRUE(f) << f.error().text();
  // Neither the host nor the certificate could serve a new dial. Success therefore shows that an
  // active tunnel is found by its VM name alone.
  auto again = rig.manager->connect("vm-a", "nowhere.invalid:1", "not a certificate");
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->get(), f->get());

  // Nothing has to listen on port 22, since the test opens no connection through it and looks only
  // at the local port it is given.
  auto p22 = (*f)->forward(22);
  auto p22b = (*f)->forward(22);
  auto pecho = (*f)->forward(echo.port());
  ASSERT_TRUE(p22 && p22b && pecho);
  EXPECT_EQ(*p22, *p22b);
  EXPECT_NE(*p22, *pecho);
  EXPECT_EQ(echo_through(*pecho, "hello over the tunnel"), "hello over the tunnel");

  Info info = rig.manager->get_info("vm-a");
  EXPECT_TRUE(info.active);
  ASSERT_TRUE(info.ports);
  // Three forward calls leave two entries, because the second call for port 22 got the first one's
  // local port.
  EXPECT_EQ(info.ports->size(), 2u);
  EXPECT_EQ(rig.manager->get_all_infos(), std::vector<Info>{info});

  // Stopping one port keeps the other.
  auto stopped = rig.manager->close("vm-a", {22});
  ASSERT_TRUE(stopped) << stopped.error().text();
  // A ForwardedPort is written local port first, then the remote one.
  EXPECT_EQ(*stopped, (Info{"vm-a", true, std::vector<tunnels::ForwardedPort>{{*pecho, echo.port()}}}));
  EXPECT_EQ(echo_through(*pecho, "still here"), "still here");
  // An unknown port changes nothing.
  EXPECT_EQ(rig.manager->close("vm-a", {5432}).value(), *stopped);

  // Closing the whole tunnel returns once it is down.
  auto closed = rig.manager->close("vm-a", {});
  ASSERT_TRUE(closed) << closed.error().text() << "\n" << log.text();
  // The list of a closed tunnel is empty but present. A missing list stands for a VM that the
  // table does not know, as checked at the end of this test.
  EXPECT_EQ(*closed, (Info{"vm-a", false, std::vector<tunnels::ForwardedPort>{}}));
  EXPECT_TRUE((*f)->done().done());
  EXPECT_TRUE(log.contains("Tunnel for vm-a down: "));
  // A second whole close fails with the closed connection.
  auto twice = rig.manager->close("vm-a", {});
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().text(), crypto::kClosedConnectionText);

  // A VM never connected.
  EXPECT_EQ(rig.manager->get_info("vm-x"), (Info{"vm-x", false, std::nullopt}));
  EXPECT_EQ(rig.manager->close("vm-x", {}).value(), (Info{"vm-x", false, std::nullopt}));
  EXPECT_EQ(rig.manager->close("vm-x", {22}).value(), (Info{"vm-x", false, std::nullopt}));
}

TEST(Manager, RefusedCertificatesLeaveTheTableAsItWas) {
  ManagerWithEnd rig;
  auto bad = rig.manager->connect("vm-a", rig.host(), "no PEM here");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "Invalid host certificate: failed to decode PEM block");
  EXPECT_TRUE(rig.manager->get_all_infos().empty());

  // This certificate is well formed but belongs to another key than the end's. It gets past the
  // PEM check that stopped the first attempt and fails in the handshake.
  auto other = tunnels::gen_rsa_identity();
  ASSERT_TRUE(other);
  auto foreign = rig.manager->connect("vm-a", rig.host(), (*other)->certificate());
  ASSERT_FALSE(foreign);
  // A find result of 0 makes this a prefix check, as the rest of the text is the handshake's own
  // error.
  EXPECT_EQ(foreign.error().text().find("Failed to establish connection: TLS handshake failed: "), 0u)
      << foreign.error().text();
  EXPECT_TRUE(rig.manager->get_all_infos().empty());

  // An inactive Forwarder stays as it was after a failed connect.
  auto f = rig.connect("vm-a");
  ASSERT_TRUE(f);
  ASSERT_TRUE(rig.manager->close("vm-a", {}));
  ASSERT_FALSE(rig.manager->connect("vm-a", rig.host(), "no PEM here"));
  // An empty list, not a missing one, shows that the entry from the earlier connect survived the
  // failed one.
  EXPECT_EQ(rig.manager->get_info("vm-a"), (Info{"vm-a", false, std::vector<tunnels::ForwardedPort>{}}));
}

TEST(Manager, ATunnelTheVMEndsGoesInactiveAndTheNextConnectDialsAgain) {
  ManagerWithEnd rig;
  auto f = rig.connect("vm-a");
  ASSERT_TRUE(f) << f.error().text();
  ASSERT_TRUE((*f)->forward(22));
  // The client's connect may return before the end has listed its tunnel, so the wait comes before
  // the index 0 below.
  ASSERT_TRUE(eventually([&] { return rig.end->tunnels().size() == 1; }));
  ASSERT_TRUE(rig.end->tunnels()[0]->close());
  (*f)->done().wait();
  EXPECT_EQ(rig.manager->get_info("vm-a"), (Info{"vm-a", false, std::vector<tunnels::ForwardedPort>{}}));
  auto after = (*f)->forward(22);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().text(), "client is closed");

  auto g = rig.connect("vm-a");
  ASSERT_TRUE(g) << g.error().text();
  // The pointers can be compared safely because f still owns the old Forwarder, so the new one
  // cannot reuse its address.
  EXPECT_NE(g->get(), f->get());
  EXPECT_TRUE(rig.manager->get_info("vm-a").active);
  EXPECT_EQ(rig.manager->get_all_infos().size(), 1u);
}

TEST(Manager, CloseAllRefusesConnectsAndGivesTheFirstFailedClose) {
  ManagerWithEnd rig;
  auto a = rig.connect("vm-a");
  auto b = rig.connect("vm-b");
  ASSERT_TRUE(a && b);
  auto closed = rig.manager->close_all();
  ASSERT_TRUE(closed) << closed.error().text();
  auto refused = rig.connect("vm-c");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "Application shut down");
  EXPECT_TRUE(base::has_code(refused.error(), "not-running"));
  (*a)->done().wait();
  (*b)->done().wait();
  // The waits above come first, so that both tunnels are down before their state is read. The
  // comparison also fixes the order, vm-a before vm-b.
  EXPECT_EQ(rig.manager->get_all_infos(),
            (std::vector<Info>{{"vm-a", false, std::vector<tunnels::ForwardedPort>{}},
                               {"vm-b", false, std::vector<tunnels::ForwardedPort>{}}}));
  // Both connections are closed already, so both closes fail now.
  auto again = rig.manager->close_all();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), crypto::kClosedConnectionText);
}

// A loopback end that accepts TCP connections and holds each until release() before its
// handshake, so a dial can be kept under way.
class HeldEnd {
 public:
  explicit HeldEnd(std::shared_ptr<tunnels::Identity> id) : id_(std::move(id)) {
    auto l = tunnels::TcpListener::listen(tunnels::ltcp_addr(0));
    if (!l) std::abort();
    listener_ = std::move(*l);
    // The worker handles one connection and returns the text of the step that failed, or "ended"
    // once a completed handshake is followed by the end of the connection.
    worker_ = std::async(std::launch::async, [this]() -> std::string {
      auto conn = listener_->accept();
      if (!conn) return conn.error().text();
      accepted_.set_value();
      release_.get_future().wait();
      // The 20 seconds count from the release, since the deadline is computed after the wait.
      auto tls = id_->server(std::move(*conn), std::chrono::steady_clock::now() + std::chrono::seconds(20));
      if (!tls) return tls.error().text();
      // Serves nothing: waits for the client's end.
      std::uint8_t b[64];
      for (;;) {
        // A read error and a plain end of data both count as the client's end.
        auto n = (*tls)->read(b);
        if (!n || *n == 0) return "ended";
      }
    });
  }
  ~HeldEnd() {
    // The release must come before the members are destroyed: the future from std::async blocks in
    // its destructor until the worker returns, and a worker still waiting for the release would
    // hang it.
    release();
    (void)listener_->close();
  }
  std::string host() const { return "127.0.0.1:" + std::to_string(listener_->port()); }
  void wait_accepted() { accepted_future_.wait(); }
  void release() {
    // Both a test and the destructor may call this. Setting a promise twice throws, so only the
    // first call does it.
    if (!released_.exchange(true)) release_.set_value();
  }
  // This blocks until the worker returns and can be called once, because get() empties the future.
  std::string result() { return worker_.get(); }

 private:
  std::shared_ptr<tunnels::Identity> id_;
  std::unique_ptr<tunnels::TcpListener> listener_;
  std::promise<void> accepted_;
  // A promise gives out its future once, so it is taken here and can then be waited on repeatedly.
  // It must be declared after accepted_, which its initializer uses.
  std::future<void> accepted_future_ = accepted_.get_future();
  std::promise<void> release_;
  std::atomic<bool> released_{false};
  // Declared last and so destroyed first, which keeps the listener and the promises alive until
  // the worker has finished.
  std::future<std::string> worker_;
};

TEST(Manager, OtherVMsAnswerWhileADialIsUnderWayAndCloseAllEndsItsTunnel) {
  ManagerWithEnd rig;
  auto held_id = vm_identity()->clone();
  ASSERT_TRUE(held_id->trust_certificate(rig.manager->certificate_pem()));
  HeldEnd held(held_id);
  auto b = rig.connect("vm-b");
  ASSERT_TRUE(b);

  auto dial_a = std::async(std::launch::async,
                           [&] { return rig.manager->connect("vm-a", held.host(), vm_identity()->certificate()); });
  held.wait_accepted();
  // VM A's dial is held before its handshake; the table still answers for VM B.
  EXPECT_TRUE(rig.manager->get_info("vm-b").active);
  // The one entry is vm-b; a dial under way is not listed.
  EXPECT_EQ(rig.manager->get_all_infos().size(), 1u);
  ASSERT_TRUE(rig.manager->close("vm-b", {22}));
  EXPECT_EQ(rig.manager->get_info("vm-a"), (Info{"vm-a", false, std::nullopt}));
  // close_all does not wait for the dial either; the tunnel it brings is closed at once.
  ASSERT_TRUE(rig.manager->close_all());
  // Released after close_all, so the handshake completes on a manager that is already shut down.
  held.release();
  auto a = dial_a.get();
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().text(), "Application shut down");
  // A failed handshake would give its error text here. "ended" shows that the tunnel came up and
  // was then closed from the manager's side.
  EXPECT_EQ(held.result(), "ended");
  EXPECT_EQ(rig.manager->get_info("vm-a"), (Info{"vm-a", false, std::nullopt}));
}

TEST(Manager, InfoWritesNullForAnUnknownVMAndAListOtherwise) {
  EXPECT_EQ(base::json::encode(Info{"vm-x", false, std::nullopt}).value(),
            R"({"id":"vm-x","active":false,"ports":null})");
  EXPECT_EQ(base::json::encode(Info{"vm-a", false, std::vector<tunnels::ForwardedPort>{}}).value(),
            R"({"id":"vm-a","active":false,"ports":[]})");
  EXPECT_EQ(base::json::encode(Info{"vm-a", true, std::vector<tunnels::ForwardedPort>{{40001, 22}}}).value(),
            R"({"id":"vm-a","active":true,"ports":[{"local":40001,"remote":22}]})");
}

}  // namespace
}  // namespace tunnels_test
