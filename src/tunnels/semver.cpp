/*
 * Reads, prints and compares three-part protocol versions; parsing cannot fail, so incompatibility
 * is reported solely by check_compatible.
 */
#include "tunnels/semver.h"

#include <cstdio>

namespace tunnels {

std::string SemVer::to_string() const {
  return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
}

SemVer semver_from_string(std::string_view text) {
  // The numbers wrap to 8 bits as the fields hold them.
  unsigned parts[3] = {0, 0, 0};
  // sscanf needs a terminated string, which a string_view does not promise.
  std::string copy(text);
  std::sscanf(copy.c_str(), "%u.%u.%u", &parts[0], &parts[1], &parts[2]);
  return SemVer{static_cast<std::uint8_t>(parts[0]), static_cast<std::uint8_t>(parts[1]),
                static_cast<std::uint8_t>(parts[2])};
}

SemVer semver_from_bytes(std::array<std::uint8_t, 3> b) { return SemVer{b[0], b[1], b[2]}; }

base::Result<void> check_compatible(const SemVer& mine, const SemVer& peer, bool is_server) {
  const SemVer& server = is_server ? mine : peer;
  const SemVer& client = is_server ? peer : mine;
  // A server at 3.4 accepts a client at 3.2; a client at 3.4 refuses a server at 3.2 with "must be
  // 3.[>=4].[any]".
  if (server.major == client.major && server.minor >= client.minor) return {};
  return base::fail("peer protocol version is " + peer.to_string() + ", must be " + std::to_string(mine.major) +
                    ".[" + (is_server ? "<=" : ">=") + std::to_string(mine.minor) + "].[any]");
}

}  // namespace tunnels
