// The tunnel's yardstick: about the least a pair of relay ends with the tunnel's cipher can be,
// written apart from the program's code. The sealing end accepts local connections and, for each,
// connects to the opening end, which connects on to the target port: three loopback connections
// in series, as through the tunnel. Per connection and direction one thread receives up to
// 512 KiB, seals it as records of 16 KiB of content with AES-256-GCM (a 5-byte header as the
// additional data, the nonce a counter) and sends them with one send; the opening end receives,
// opens each whole record and sends what it opened with one send. The way back only copies (it
// carries nothing but the end). Each forwarded connection has its own connection between the
// ends and its own threads: no multiplexing, no handshake, no flow of its own, so the yardstick
// is kinder to itself than the tunnel can be. With --no-cipher each record is copied instead of
// sealed (the same copies), which leaves the relays' own cost.
//
//   minimal-relay seal|open NEXT-PORT KEY-HEX [--no-cipher]
//       prints "PORT n" and serves until its standard input ends
#include "relay_wire.h"

namespace {

using namespace relay_wire;

void seal_forward(int in, int out) {
  Cipher c(true);
  std::vector<unsigned char> plain(kContent * kBatch), sealed(kRecord * kBatch);
  for (;;) {
    ssize_t got = ::recv(in, plain.data(), plain.size(), 0);
    if (got <= 0) break;
    std::size_t at = 0;
    for (std::size_t off = 0; off < static_cast<std::size_t>(got); off += kContent) {
      const std::size_t n = std::min(kContent, static_cast<std::size_t>(got) - off);
      seal_record(c, plain.data() + off, n, sealed.data() + at);
      at += kHeader + n + kTag;
    }
    if (!send_all(out, sealed.data(), at)) break;
  }
  ::shutdown(out, SHUT_WR);
}

void open_forward(int in, int out) {
  Cipher c(false);
  std::vector<unsigned char> sealed(kRecord * kBatch * 2), plain(kContent * kBatch * 2);
  std::size_t have = 0;
  for (;;) {
    ssize_t got = ::recv(in, sealed.data() + have, sealed.size() - have, 0);
    if (got <= 0) break;
    have += static_cast<std::size_t>(got);
    std::size_t at = 0, opened = 0;
    while (have - at >= kHeader) {
      const std::size_t len = (std::size_t{sealed[at + 3]} << 8) | sealed[at + 4];
      if (len < kTag || len > kContent + kTag) die("record length");
      if (have - at < kHeader + len) break;
      open_record(c, sealed.data() + at, len - kTag, plain.data() + opened);
      opened += len - kTag;
      at += kHeader + len;
    }
    std::memmove(sealed.data(), sealed.data() + at, have - at);
    have -= at;
    if (opened > 0 && !send_all(out, plain.data(), opened)) break;
  }
  ::shutdown(out, SHUT_WR);
}

}  // namespace

int main(int argc, char** argv) {
  return serve("minimal-relay", argc, argv, [](int in, int out, bool sealing) {
    sealing ? seal_forward(in, out) : open_forward(in, out);
  });
}
