/*
 * Keeps one set of ports behind a mutex and lets callers test, widen, narrow, copy or empty it.
 * Each operation holds the mutex for its whole length, so other threads see a range change in full
 * or not at all. A test followed by a change takes the mutex twice, and another thread may act in
 * between.
 */
#include "tunnels/firewall.h"

#include <mutex>

namespace tunnels {

namespace {

class firewallImpl final : public Firewall {
 public:
  explicit firewallImpl(PortSet ports) : ports_(std::move(ports)) {}

  bool access_allowed(std::uint16_t port) override {
    std::lock_guard lock(mu_);
    return ports_.get(port);
  }
  void allow_port(std::uint16_t port) override {
    std::lock_guard lock(mu_);
    ports_.set(port);
  }
  void allow_port_range(std::uint16_t start, std::uint16_t end) override {
    std::lock_guard lock(mu_);
    ports_.set_range_inclusive(start, end);
  }
  PortSet allowed_ports() override {
    std::lock_guard lock(mu_);
    return ports_.clone();
  }
  void clear_allowed_ports() override {
    std::lock_guard lock(mu_);
    ports_.clear_all();
  }
  void disallow_port(std::uint16_t port) override {
    std::lock_guard lock(mu_);
    ports_.clear(port);
  }
  void disallow_port_range(std::uint16_t start, std::uint16_t end) override {
    std::lock_guard lock(mu_);
    ports_.clear_range_inclusive(start, end);
  }

 private:
  std::mutex mu_;  // guards ports_
  PortSet ports_;
};

}  // namespace

std::shared_ptr<Firewall> new_firewall(PortSet ports) { return std::make_shared<firewallImpl>(std::move(ports)); }

std::shared_ptr<Firewall> new_whitelist() {
  PortSet all;
  all.set_all();
  return new_firewall(std::move(all));
}

const std::shared_ptr<Firewall>& allow_all() {
  // Built on the first call, once even when threads race. Callers share the one object, so a port
  // disallowed through it is refused for all its users.
  static const std::shared_ptr<Firewall> list = new_whitelist();
  return list;
}

}  // namespace tunnels
