// The work of one small request's frame on the secure channel's server outside the kernel: the
// request's decoding as the connection decodes it (a 64-byte "example:echo" as
// securechannel-bench sends it), and the reply's encoding.
//
//   frame-work-bench COUNT
//
// Decodes and encodes COUNT of them and prints "request-decode N ns" and "reply-encode N ns".
// Deterministic in its instructions: `valgrind --tool=callgrind` of two runs with different
// COUNT gives the instructions of one without the start-up (bench/securechannel/README.md).
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "vmcontrol/wire/msgpack.h"
#include "vmcontrol/wire/records.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: frame-work-bench COUNT\n");
    return 2;
  }
  const long count = std::strtol(argv[1], nullptr, 10);
  const vmcontrol::Request sent{1000, {"example", "echo"}, *vmcontrol::msgpack_handle().encode(base::Bytes(60, 7)), {}};
  const base::Bytes body = *vmcontrol::msgpack_handle().encode(sent);
  auto start = std::chrono::steady_clock::now();
  std::size_t seen = 0;
  for (long i = 0; i < count; ++i) {
    vmcontrol::Request req;
    if (!vmcontrol::msgpack_handle().decode(body, req)) return 1;
    seen += req.payload.size() + req.type.target.size();
  }
  const double decode_ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
  if (seen != static_cast<std::size_t>(count) * (sent.payload.size() + 4)) return 1;
  vmcontrol::Reply reply{1000, sent.payload, false, {}};
  start = std::chrono::steady_clock::now();
  for (long i = 0; i < count; ++i) {
    vmcontrol::wire::Writer w(32, 160);
    w.value(reply);
    auto out = std::move(w).finish();
    if (!out) return 1;
    seen += out->size();
  }
  const double encode_ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
  const double n = count > 0 ? static_cast<double>(count) : 1.0;
  std::printf("request-decode %.1f ns\nreply-encode %.1f ns\n", decode_ns / n, encode_ns / n);
  return seen == 0 ? 1 : 0;
}
