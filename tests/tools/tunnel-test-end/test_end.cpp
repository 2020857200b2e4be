#include "test_end.h"

#include "tunnels/firewall.h"

namespace tunnels_test {

base::Result<std::unique_ptr<TestEnd>> TestEnd::start(TestEndOptions options) {
  auto listener = tunnels::TcpListener::listen(tunnels::ltcp_addr(0));
  if (!listener) return base::fail(listener.error());
  std::unique_ptr<TestEnd> end(new TestEnd(std::move(options), std::move(*listener)));
  end->acceptor_ = std::thread([e = end.get()] { e->accept_loop(); });
  return end;
}

TestEnd::TestEnd(TestEndOptions options, std::unique_ptr<tunnels::TcpListener> listener)
    : options_(std::move(options)), listener_(std::move(listener)) {}

TestEnd::~TestEnd() {
  (void)listener_->close();
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> serving;
  {
    std::lock_guard lock(mu_);
    for (auto& t : tunnels_) (void)t->close();
    serving.swap(serving_);
  }
  for (auto& t : serving) t.join();
}

std::vector<std::shared_ptr<tunnels::tunnel>> TestEnd::tunnels() const {
  std::lock_guard lock(mu_);
  return tunnels_;
}

void TestEnd::accept_loop() {
  for (;;) {
    auto conn = listener_->accept();
    if (!conn) return;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    base::Result<std::unique_ptr<crypto::TlsStream>> tls;
    if (options_.identity) {
      tls = options_.identity->server(std::move(*conn), deadline);
    } else {
      crypto::TlsOptions tls_options = options_.tls;
      tls_options.handshake_deadline = deadline;
      tls = crypto::TlsStream::server((*conn)->release(), tls_options);
    }
    if (!tls) {
      options_.log.log_warning("tunnel handshake failed: %s", tls.error().text().c_str());
      continue;
    }
    auto t = std::make_shared<tunnels::tunnel>(
        std::shared_ptr<crypto::TlsStream>(std::move(*tls)), tunnels::new_firewall(options_.allowed), options_.log,
        tunnels::tunnel::Options{.is_server = true, .limits = options_.limits});
    std::lock_guard lock(mu_);
    tunnels_.push_back(t);
    serving_.emplace_back([t, log = options_.log] {
      auto r = t->serve();
      log.log_info("tunnel ended: %s", r ? "none" : r.error().text().c_str());
    });
  }
}

}  // namespace tunnels_test
