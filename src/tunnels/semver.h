// The tunnel protocol's version: three 8-bit numbers, sent as three bytes at the start of
// every tunnel. Not the program's own version (launcher::SemVer).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tunnels {

struct SemVer {
  std::uint8_t major = 0;
  std::uint8_t minor = 0;
  std::uint8_t patch = 0;

  std::array<std::uint8_t, 3> bytes() const { return {major, minor, patch}; }
  // "major.minor.patch"
  std::string to_string() const;
  bool operator==(const SemVer&) const = default;
};

// Reads "%d.%d.%d" number by number, stopping at the first that does not read and leaving
// the rest 0: "1.0" gives 1.0.0 and "x" gives 0.0.0. Nothing is reported.
SemVer semver_from_string(std::string_view text);
SemVer semver_from_bytes(std::array<std::uint8_t, 3> b);

// Whether a peer of version `peer` can talk to this end of version `mine`: same major, and the
// server's minor at least the client's; patches are not compared. Fails with "peer protocol
// version is <peer>, must be <major>.[<=|>=<minor>].[any]".
base::Result<void> check_compatible(const SemVer& mine, const SemVer& peer, bool is_server);

}  // namespace tunnels
