// The secure tunnels of one application server: mutual-TLS connections to the application's
// VMs, each forwarding local loopback ports to ports on its VM. The application server owns one
// Manager for its whole life and closes every tunnel when the application stops.
//
// A Manager and its Forwarders are safe for concurrent use from many threads without external
// synchronisation.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/json/field.h"

namespace tunnels {

// The text of the error that Connect returns once CloseAll has run.
inline constexpr std::string_view kNotRunning = "Application shut down";

// One forwarded pair: the local loopback port and the VM-side port it reaches.
struct ForwardedPort {
  std::uint16_t local = 0;
  std::uint16_t remote = 0;

  static constexpr auto json_fields() {
    return std::tuple{base::json::field("local", &ForwardedPort::local),
                      base::json::field("remote", &ForwardedPort::remote)};
  }
  bool operator==(const ForwardedPort&) const = default;
};

// The state of one VM's tunnel. `ports` is absent (JSON null) for a VM that never had a tunnel
// and an empty list for a tunnel that has gone down.
struct Info {
  std::string id;
  bool active = false;
  std::optional<std::vector<ForwardedPort>> ports;

  static constexpr auto json_fields() {
    return std::tuple{base::json::field("id", &Info::id), base::json::field("active", &Info::active),
                      base::json::field("ports", &Info::ports)};
  }
  bool operator==(const Info&) const = default;
};

// One VM's tunnel.
class Forwarder {
 public:
  virtual ~Forwarder() = default;
  // The local port forwarding to `remote_port` on the VM; a port already forwarded answers its
  // recorded local port. Nothing is recorded when listening fails.
  virtual base::Result<std::uint16_t> forward(std::uint16_t remote_port) = 0;
};

class Manager {
 public:
  virtual ~Manager() = default;

  // The PEM text of the manager's client certificate, the same for its whole life.
  virtual std::string certificate_pem() const = 0;
  // The tunnel of `vm_id`, or an inactive Info without ports when there never was one.
  virtual Info get_info(std::string_view vm_id) const = 0;
  // Every VM of the table, tunnels that have gone down included, in no fixed order.
  virtual std::vector<Info> get_all_infos() const = 0;
  // The active Forwarder of the VM, or a new tunnel to `host` ("host:port") that trusts only
  // `vm_certificate_pem`. Fails with kNotRunning after close_all().
  virtual base::Result<std::shared_ptr<Forwarder>> connect(std::string_view vm_id, std::string_view host,
                                                           std::string_view vm_certificate_pem) = 0;
  // Stops forwarding the listed remote ports, or with none closes the whole tunnel; answers the
  // VM's Info after the change.
  virtual base::Result<Info> close(std::string_view vm_id, const std::vector<std::uint16_t>& remote_ports) = 0;
  // Refuses every later connect() and closes every tunnel without waiting for them to go down.
  virtual void close_all() = 0;
};

// The tunnel manager of a new application server. The tunnels themselves do not exist in this
// build: the manager it makes has an empty table, refuses connect() with "tunnels are not
// available" (or kNotRunning after close_all()) and offers no certificate.
base::Result<std::shared_ptr<Manager>> new_manager();

}  // namespace tunnels
