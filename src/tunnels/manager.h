// The secure tunnels of one application server: mutual-TLS connections to the application's
// VMs, each forwarding local loopback ports to ports on its VM. The application server owns one
// Manager for its whole life and closes every tunnel when the application stops.
//
// A Manager and its Forwarders are safe for concurrent use from many threads without external
// synchronisation.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json/field.h"
#include "tunnels/client_config.h"

namespace tunnels {

// One forwarded pair: the local loopback port and the VM-side port it reaches.
struct ForwardedPort {
  std::uint16_t local = 0;
  std::uint16_t remote = 0;

  static constexpr auto json_fields() {
    return base::Fields{base::json::field("local", &ForwardedPort::local),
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
    return base::Fields{base::json::field("id", &Info::id), base::json::field("active", &Info::active),
                        base::json::field("ports", &Info::ports)};
  }
  bool operator==(const Info&) const = default;
};

// One VM's tunnel: active from its connect() until the tunnel goes down, then inactive for good.
class Forwarder {
 public:
  virtual ~Forwarder() = default;
  // The local port forwarding to `remote_port` on the VM; a port already forwarded answers its
  // recorded local port. Nothing is recorded when listening fails; once the tunnel is down this
  // fails with "client is closed".
  virtual base::Result<std::uint16_t> forward(std::uint16_t remote_port) = 0;
  // Stops listening for `remote_port`; connections already forwarded go on. None for a port
  // not forwarded, also once the tunnel is down.
  virtual base::Result<void> stop_forwarding(std::uint16_t remote_port) = 0;
  virtual Info info() const = 0;
  // Closes the tunnel without waiting for it to go down.
  virtual base::Result<void> close() = 0;
  // Done once, when the tunnel has gone down.
  virtual base::Context done() const = 0;
};

class Manager {
 public:
  virtual ~Manager() = default;

  // The PEM text of the manager's client certificate, the same for its whole life.
  virtual std::string certificate_pem() const = 0;
  // The tunnel of `vm_id`, or an inactive Info without ports when there never was one.
  virtual Info get_info(std::string_view vm_id) const = 0;
  // Every VM of the table, tunnels that have gone down included.
  virtual std::vector<Info> get_all_infos() const = 0;
  // The active Forwarder of the VM (whatever `host` and `vm_certificate_pem` say), or a new
  // tunnel to `host` ("host:port") that trusts only `vm_certificate_pem`, replacing an inactive
  // one. Fails with ErrNotRunning() after close_all(). A connect() for a VM whose dial is under
  // way waits for that dial and then acts as if it came after it; calls for other VMs do not wait.
  virtual base::Result<std::shared_ptr<Forwarder>> connect(std::string_view vm_id, std::string_view host,
                                                           std::string_view vm_certificate_pem) = 0;
  // Stops forwarding the listed remote ports (returning at the first failure), or with none
  // closes the whole tunnel and returns once it is down; answers the VM's Info after the change.
  virtual base::Result<Info> close(std::string_view vm_id, const std::vector<std::uint16_t>& remote_ports) = 0;
  // Refuses every later connect() and closes every tunnel without waiting for them to go down;
  // gives the first failure among those closes.
  virtual base::Result<void> close_all() = 0;
};

// "Application shut down", code "not-running".
base::Error ErrNotRunning();

// The dial settings of the manager's tunnels: the VM's host name is not matched (its
// certificate must still be the one given to connect()), 30 seconds for the connection and the
// handshake together, 3 seconds between the two, and no closing for idleness.
inline constexpr ClientConfig kTunnelSettings{.flags = InsecureSkipVerify,
                                              .dial_timeout = std::chrono::seconds(30),
                                              .dial_delay = std::chrono::seconds(3),
                                              .max_stale_duration = {},
                                              .poll_stale_interval = {}};

// The tunnel manager of a new application server, with a fresh client identity of default
// options. Fails with "failed to generate client certificate: <cause>". Tests may pass
// smaller dial settings.
base::Result<std::shared_ptr<Manager>> new_manager(const ClientConfig& settings = kTunnelSettings);

}  // namespace tunnels
