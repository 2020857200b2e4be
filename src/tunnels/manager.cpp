#include "tunnels/manager.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "base/format.h"
#include "base/log.h"
#include "base/thread.h"
#include "base/task_group.h"
#include "tunnels/identity.h"

namespace tunnels {
namespace {

class forwarder final : public Forwarder {
 public:
  forwarder(std::string vm_id, std::unique_ptr<Client> client)
      : vm_id_(std::move(vm_id)), client_(std::move(client)), remote_to_local_(std::in_place) {}

  base::Result<std::uint16_t> forward(std::uint16_t remote_port) override {
    std::unique_lock lock(mu_);
    if (remote_to_local_) {
      auto it = remote_to_local_->find(remote_port);
      if (it != remote_to_local_->end()) return it->second;
    }
    auto local = client_->forward(0, remote_port, 0);
    if (!local) return base::fail(local.error());
    if (remote_to_local_) (*remote_to_local_)[remote_port] = *local;
    return *local;
  }

  base::Result<void> stop_forwarding(std::uint16_t remote_port) override {
    std::unique_lock lock(mu_);
    if (!remote_to_local_) return {};
    auto it = remote_to_local_->find(remote_port);
    if (it == remote_to_local_->end()) return {};
    std::uint16_t local = it->second;
    remote_to_local_->erase(it);
    return client_->stop_forwarding(local);
  }

  Info info() const override {
    std::shared_lock lock(mu_);
    // A tunnel that has ended is down, even before its thread has finished winding it down.
    Info out{vm_id_, active_ && !client_->ended(), std::vector<ForwardedPort>{}};
    if (out.active && remote_to_local_) {
      for (const auto& [remote, local] : *remote_to_local_) out.ports->push_back(ForwardedPort{local, remote});
    }
    return out;
  }

  base::Result<void> close() override { return client_->close(); }

  base::Context done() const override { return done_; }

  bool active() const {
    std::shared_lock lock(mu_);
    return active_;
  }

  // The forwarder's own thread: the tunnel until it ends.
  void serve() {
    auto ended = client_->serve();
    base::logf("Tunnel for %s down: %s", vm_id_.c_str(), ended ? "<nil>" : ended.error().text().c_str());
    connection_down();
  }

 private:
  void connection_down() {
    std::unique_lock lock(mu_);
    bool was_active = active_;
    active_ = false;
    remote_to_local_.reset();
    if (was_active) done_.cancel();
  }

  const std::string vm_id_;
  const std::unique_ptr<Client> client_;
  const base::Context done_ = base::Context::with_cancel(base::Context::background());
  mutable std::shared_mutex mu_;  // guards active_ and remote_to_local_; taken before the client's own lock
  bool active_ = true;
  // Remote port to local port; present while the tunnel is up.
  std::optional<std::map<std::uint16_t, std::uint16_t>> remote_to_local_;
};

// Closes the tunnels at once, each on a thread of its own: a close may wait a moment for its
// closing notice, and those waits must not add up. The results come in the order given.
std::vector<base::Result<void>> close_together(const std::vector<std::shared_ptr<forwarder>>& tunnels) {
  std::vector<base::Result<void>> results(tunnels.size());
  std::vector<std::thread> closing;
  closing.reserve(tunnels.size());
  for (std::size_t i = 0; i < tunnels.size(); ++i) {
    auto close_one = [&results, &tunnels, i] { results[i] = tunnels[i]->close(); };
    if (tunnels.size() == 1) {
      close_one();
      continue;
    }
    // Without a thread of its own, a tunnel is closed here.
    if (auto t = base::start_thread("closing a tunnel", close_one)) closing.push_back(std::move(*t));
    else close_one();
  }
  for (auto& t : closing) t.join();
  return results;
}

class manager final : public Manager {
 public:
  manager(std::shared_ptr<Identity> identity, const ClientConfig& settings)
      : identity_(std::move(identity)), cert_pem_(identity_->certificate()), settings_(settings) {}

  ~manager() override {
    {
      std::unique_lock lock(mu_);
      std::vector<std::shared_ptr<forwarder>> active;
      for (auto& [id, f] : tunnels_) {
        if (f->active()) active.push_back(f);
      }
      (void)close_together(active);
    }
    serving_.join_all();
  }

  std::string certificate_pem() const override { return cert_pem_; }

  Info get_info(std::string_view vm_id) const override {
    std::shared_lock lock(mu_);
    auto it = tunnels_.find(vm_id);
    if (it == tunnels_.end()) return Info{std::string(vm_id), false, std::nullopt};
    return it->second->info();
  }

  std::vector<Info> get_all_infos() const override {
    std::shared_lock lock(mu_);
    std::vector<Info> out;
    out.reserve(tunnels_.size());
    for (const auto& [id, f] : tunnels_) out.push_back(f->info());
    return out;
  }

  base::Result<std::shared_ptr<Forwarder>> connect(std::string_view vm_id, std::string_view host,
                                                   std::string_view vm_certificate_pem) override {
    std::string id(vm_id);
    {
      std::unique_lock lock(mu_);
      for (;;) {
        if (!running_) return base::fail(ErrNotRunning());
        auto it = tunnels_.find(id);
        if (it != tunnels_.end() && it->second->active()) return it->second;
        if (!dialling_.contains(id)) break;
        dial_ended_.wait(lock);
      }
      dialling_.insert(id);
    }

    // The dial runs without the lock, so calls about other VMs go on meanwhile.
    base::Result<std::unique_ptr<Client>> client = dial(id, host, vm_certificate_pem);

    std::unique_lock lock(mu_);
    dialling_.erase(id);
    dial_ended_.notify_all();
    if (!client) return base::fail(client.error());
    if (!running_) {
      lock.unlock();
      (void)(*client)->close();
      return base::fail(ErrNotRunning());
    }
    auto f = std::make_shared<forwarder>(id, std::move(*client));
    if (!serving_.spawn([f] { f->serve(); })) {
      (void)f->close();
      return base::fail("Failed to establish connection: cannot start the tunnel's thread");
    }
    tunnels_[id] = f;
    return std::shared_ptr<Forwarder>(f);
  }

  base::Result<Info> close(std::string_view vm_id, const std::vector<std::uint16_t>& remote_ports) override {
    std::shared_lock lock(mu_);
    auto it = tunnels_.find(vm_id);
    if (it == tunnels_.end()) return Info{std::string(vm_id), false, std::nullopt};
    const std::shared_ptr<forwarder>& f = it->second;
    if (!remote_ports.empty()) {
      for (std::uint16_t port : remote_ports) {
        if (auto r = f->stop_forwarding(port); !r) return base::fail(r.error());
      }
    } else {
      if (auto r = f->close(); !r) return base::fail(r.error());
      f->done().wait();
    }
    return f->info();
  }

  base::Result<void> close_all() override {
    std::unique_lock lock(mu_);
    running_ = false;
    std::vector<std::shared_ptr<forwarder>> all;
    for (auto& [id, f] : tunnels_) all.push_back(f);
    for (auto& r : close_together(all)) {
      if (!r) return base::fail(r.error());
    }
    return {};
  }

 private:
  // A tunnel client to `host` through a clone of the identity that trusts the VM's certificate
  // alone.
  base::Result<std::unique_ptr<Client>> dial(std::string_view vm_id, std::string_view host,
                                             std::string_view vm_certificate_pem) const {
    std::shared_ptr<Identity> tunnel_identity = identity_->clone();
    // The tunnel's own lines go to the process log, named by their VM.
    tunnel_identity->set_client_log_level(LogLevel::LogInfo);
    tunnel_identity->set_client_logger(
        [prefix = "tunnel " + base::quote(vm_id) + ": "](std::string_view line) { base::log_line(prefix + std::string(line)); });
    if (auto trusted = tunnel_identity->trust_certificate(vm_certificate_pem); !trusted) {
      return base::fail(base::Error::wrap(trusted.error(), "Invalid host certificate"));
    }
    auto client = tunnel_identity->dial(host, settings_);
    if (!client) return base::fail(base::Error::wrap(client.error(), "Failed to establish connection"));
    return client;
  }

  const std::shared_ptr<Identity> identity_;
  const std::string cert_pem_;
  const ClientConfig settings_;
  mutable std::shared_mutex mu_;  // guards running_, tunnels_ and dialling_; taken before a Forwarder's lock
  std::condition_variable_any dial_ended_;  // with mu_: an entry of dialling_ has gone
  bool running_ = true;
  std::map<std::string, std::shared_ptr<forwarder>, std::less<>> tunnels_;
  // VMs whose dial is under way.
  std::set<std::string, std::less<>> dialling_;
  base::TaskGroup serving_;  // one thread per Forwarder, each holding its Forwarder
};

}  // namespace

base::Error ErrNotRunning() { return base::Error::coded("not-running", "Application shut down"); }

base::Result<std::shared_ptr<Manager>> new_manager(const ClientConfig& settings) {
  auto identity = gen_rsa_identity();
  if (!identity) return base::fail(base::Error::wrap(identity.error(), "failed to generate client certificate"));
  return std::shared_ptr<Manager>(std::make_shared<manager>(std::move(*identity), settings));
}

}  // namespace tunnels
