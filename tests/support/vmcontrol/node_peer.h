// The independent MessagePack peer under tests/tools/node (scripts/install-deps runs npm ci
// there): encodes a described value, or describes decoded bytes, with @msgpack/msgpack.
#pragma once

#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/hex.h"
#include "support.h"

namespace vmcontrol::testing {

inline std::string hex(const base::Bytes& b) { return base::to_hex(b); }

inline base::Bytes unhex(std::string_view h) {
  base::Bytes out;
  auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(nibble(h[i]) << 4 | nibble(h[i + 1])));
  }
  return out;
}

// Runs the peer with `mode` ("encode" or "decode") and one argument; its output without the
// line feed, or "ERROR: ..." when it failed.
inline std::string node_peer(const std::string& mode, const std::string& arg) {
  const std::string cmd = "node " VARNIC_SOURCE_DIR "/tests/tools/node/msgpack_peer.js " + mode + " " +
                          test_support::shell_quote(arg);
  test_support::CommandResult r = test_support::run_command(cmd);
  std::string& out = r.output;
  if (!out.empty() && out.back() == '\n') out.pop_back();
  if (r.status != 0) return "ERROR: " + out;
  return out;
}

}  // namespace vmcontrol::testing
