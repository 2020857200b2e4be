#include "tunnels/client.h"

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "base/log.h"
#include "base/thread.h"
#include "crypto/tls_stream.h"
#include "base/task_group.h"
#include "tunnels/addr.h"
#include "tunnels/tcp.h"
#include "tunnels/tunnel.h"

namespace tunnels {

namespace {

// The listener of one forward() call.
struct portForwarder {
  std::shared_ptr<TcpListener> listener;
  std::vector<std::uint32_t> channels;  // ids opened for its connections; only its accept loop writes it
};

class clientImpl final : public Client {
 public:
  clientImpl(std::shared_ptr<crypto::TlsStream> conn, logger log, const ClientConfig& config)
      : tunnel_(std::move(conn), new_firewall(PortSet{}), std::move(log),
                tunnel::Options{.is_server = false,
                                .max_stale_duration = config.max_stale_duration,
                                .poll_stale_interval = config.poll_stale_interval,
                                .limits = {}}),
        forwarders_(std::in_place) {}

  ~clientImpl() override {
    {
      std::lock_guard lock(mu_);
      if (forwarders_) {
        for (auto& [port, f] : *forwarders_) (void)f->listener->close();
      }
    }
    tunnel_.close_before_serve();
    tasks_.join_all();
  }

  base::Result<void> close() override {
    bool was_up = !tunnel_.ended();  // read before mu_: the tunnel's lock is never taken under it
    std::lock_guard lock(mu_);
    if (forwarders_) {
      for (auto& [port, f] : *forwarders_) (void)f->listener->close();
    }
    if (!tunnel_.close_before_serve()) {
      tunnel_.send_tunnel_closing_notification();
      auto closed = tunnel_.close();
      // The peer may answer the notice by ending the tunnel before we close it here: the tunnel
      // is closed as asked. A tunnel that had ended before this call reports its closed
      // connection.
      if (!closed && was_up && base::has_code(closed.error(), base::kErrClosed)) return {};
      return closed;
    }
    return {};
  }

  base::Result<std::uint16_t> forward(std::uint16_t lport, std::uint16_t rport, std::uint32_t timeout) override {
    auto listener = TcpListener::listen(ltcp_addr(lport));
    if (!listener) return base::fail(listener.error());
    std::shared_ptr<TcpListener> l = std::move(*listener);
    std::uint16_t real_port = l->port();
    auto f = std::make_shared<portForwarder>(portForwarder{l, {}});
    {
      std::lock_guard lock(mu_);
      if (!forwarders_) {
        (void)l->close();
        return base::fail(ErrClosed());
      }
      (*forwarders_)[real_port] = f;
    }
    if (!tasks_.spawn([this, f, real_port, rport, timeout] { accept_loop(f, real_port, rport, timeout); })) {
      // Nothing would accept on the port: it is not forwarded.
      std::lock_guard lock(mu_);
      if (forwarders_) forwarders_->erase(real_port);
      (void)l->close();
      return base::fail(base::Error::coded(std::string(base::kErrNoThread),
                                           "cannot start a thread for a forwarded port's accept loop"));
    }
    return real_port;
  }

  base::Result<void> serve() override {
    auto result = tunnel_.serve();
    {
      std::lock_guard lock(mu_);
      if (forwarders_) {
        for (auto& [port, f] : *forwarders_) (void)f->listener->close();
      }
      forwarders_.reset();
    }
    // The accept loops end once their listeners are closed; they take mu_ on the way out.
    tasks_.join_all();
    return result;
  }

  base::Result<void> stop_forwarding(std::uint16_t lport) override {
    std::lock_guard lock(mu_);
    if (!forwarders_) return {};
    auto it = forwarders_->find(lport);
    if (it == forwarders_->end()) return {};
    auto r = it->second->listener->close();
    forwarders_->erase(it);
    return r;
  }

  bool ended() const override { return tunnel_.ended(); }

  std::uint32_t next_channel_id() {
    // After wrap-around an id may still be in use: skip it rather than replace a channel.
    for (;;) {
      std::uint32_t id = cid_counter_.fetch_add(1);
      if (!tunnel_.has_channel(id)) return id;
    }
  }

 private:
  void accept_loop(std::shared_ptr<portForwarder> f, std::uint16_t lport, std::uint16_t rport, std::uint32_t timeout) {
    for (;;) {
      auto conn = f->listener->accept();
      if (!conn) {
        base::logf("no longer forwarding local %d: %s", lport, conn.error().text().c_str());
        // Only this loop's own entry: a later forward() may have reused the port.
        std::lock_guard lock(mu_);
        if (forwarders_) {
          auto it = forwarders_->find(lport);
          if (it != forwarders_->end() && it->second == f) forwarders_->erase(it);
        }
        return;
      }
      std::uint32_t id = next_channel_id();
      f->channels.push_back(id);
      std::shared_ptr<TcpConn> accepted = std::move(*conn);
      if (!tasks_.spawn([this, accepted, id, rport, timeout]() mutable {
            tunnel_.forward(std::unique_ptr<TcpConn>(new TcpConn(accepted->release())), id, rport, timeout);
          })) {
        // The program's threads are all taken: this connection is refused, the port goes on.
        (void)accepted->close();
      }
    }
  }

  tunnel tunnel_;
  std::atomic<std::uint32_t> cid_counter_{0};
  std::mutex mu_;  // guards forwarders_; never held together with the tunnel's own lock
  // Present from construction until serve() has ended.
  std::optional<std::map<std::uint16_t, std::shared_ptr<portForwarder>>> forwarders_;
  base::TaskGroup tasks_;  // accept loops and the threads that open channels
};

}  // namespace

base::Error ErrClosed() { return base::Error::coded("client-closed", "client is closed"); }

std::unique_ptr<Client> new_client(std::shared_ptr<crypto::TlsStream> conn, logger log, const ClientConfig& config) {
  return std::make_unique<clientImpl>(std::move(conn), std::move(log), config);
}

}  // namespace tunnels
