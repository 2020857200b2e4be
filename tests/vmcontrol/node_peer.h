// The independent MessagePack peer under tests/tools/node (scripts/install-deps runs npm ci
// there): encodes a described value, or describes decoded bytes, with @msgpack/msgpack.
#pragma once

#include <array>
#include <cstdio>
#include <string>

#include "base/bytes.h"

namespace vmcontrol::testing {

inline std::string hex(const base::Bytes& b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t x : b) {
    out += kDigits[x >> 4];
    out += kDigits[x & 15];
  }
  return out;
}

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
  std::string quoted = "'";
  for (char c : arg) {
    if (c == '\'') quoted += "'\\''";
    else quoted += c;
  }
  quoted += "'";
  const std::string cmd = "node " VARNIC_SOURCE_DIR "/tests/tools/node/msgpack_peer.js " + mode + " " + quoted + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return "ERROR: popen";
  std::string out;
  std::array<char, 4096> buf{};
  std::size_t n = 0;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  const int status = ::pclose(p);
  if (!out.empty() && out.back() == '\n') out.pop_back();
  if (status != 0) return "ERROR: " + out;
  return out;
}

}  // namespace vmcontrol::testing
