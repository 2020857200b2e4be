// The allow-list of a tunnel end: the ports the peer may ask this end to connect to.
//
// Every Firewall operation is safe to call from any thread while others use the same list;
// allowed_ports() hands out a copy the caller may use without any lock.
#pragma once

#include <cstdint>
#include <memory>

#include "tunnels/port_set.h"

namespace tunnels {

class Firewall {
 public:
  virtual ~Firewall() = default;

  virtual bool access_allowed(std::uint16_t port) = 0;
  virtual void allow_port(std::uint16_t port) = 0;
  // Inclusive; nothing when end < start.
  virtual void allow_port_range(std::uint16_t start, std::uint16_t end) = 0;
  virtual PortSet allowed_ports() = 0;
  virtual void clear_allowed_ports() = 0;
  virtual void disallow_port(std::uint16_t port) = 0;
  virtual void disallow_port_range(std::uint16_t start, std::uint16_t end) = 0;
};

// An allow-list over exactly `ports` (an empty set refuses every port).
std::shared_ptr<Firewall> new_firewall(PortSet ports);
// An allow-list that admits every port from 1 to 65535.
std::shared_ptr<Firewall> new_whitelist();
// One process-wide list made by new_whitelist.
const std::shared_ptr<Firewall>& allow_all();

}  // namespace tunnels
