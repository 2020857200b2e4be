// The client end of the secure-channel benchmark: one figure per run, over a fresh channel.
//
//   securechannel-bench secure URL SERVER-KEY-BASE64 USER USER-KEY.pem echo DEPTH
//   securechannel-bench secure URL SERVER-KEY-BASE64 USER USER-KEY.pem stream MIB
//
// Prints one "name value unit" line.
#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/context.h"
#include "crypto/keys.h"
#include "example_services.h"
#include "net/ws/connection.h"
#include "secure_client.h"
#include "vmcontrol/secure/websocket_conn.h"
#include "vmcontrol/wire/msgpack.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kRun = std::chrono::seconds(3);

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

int fail(const std::string& why) {
  std::fprintf(stderr, "securechannel-bench: %s\n", why.c_str());
  return 1;
}

std::string read_text(const char* path) {
  std::string out;
  FILE* f = std::fopen(path, "rb");
  if (f == nullptr) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  std::fclose(f);
  return out;
}

// Round trips of 64-byte echoes with `depth` requests in flight. Batched as the yardstick's
// client is: every reply already arrived is read before the next write, and the requests that
// replace them are sealed and sent together in one write.
base::Result<double> echoes(secure_channel_test::SecureClient& c, int depth) {
  vmcontrol::Request req{1000, {"example", "echo"}, *vmcontrol::msgpack_handle().encode(base::Bytes(60, 7)), {}};
  std::vector<base::Bytes> sealed;
  std::vector<std::span<const std::uint8_t>> batch;
  auto send_batch = [&](int n) -> base::Result<void> {
    sealed.clear();
    batch.clear();
    for (int i = 0; i < n; ++i) {
      // Encoded after room for the record's head and sealed where it lies, as the server seals.
      vmcontrol::wire::Writer w(vmcontrol::kSealRoom, vmcontrol::kSealRoom + 160 + vmcontrol::kSealTrailer);
      w.unsigned_integer(static_cast<std::uint8_t>(vmcontrol::requestTag));
      w.value(req);
      ++req.id;
      auto buf = std::move(w).finish();
      if (!buf) return base::fail(buf.error());
      auto frame = c.sealer().seal_in_place(*buf, vmcontrol::kSealRoom);
      if (!frame) return base::fail(frame.error());
      batch.push_back(*frame);  // inside the buffer, which moving it keeps where it is
      sealed.push_back(std::move(*buf));
    }
    return c.conn()->write_binary_messages(batch);
  };
  if (auto s = send_batch(depth); !s) return base::fail(s.error());
  // For profile.sh, which counts both ends' costs while the round trips run.
  std::fprintf(stderr, "securechannel-bench: echoes under way\n");
  std::uint64_t done = 0;
  const auto start = Clock::now();
  while (Clock::now() - start < kRun) {
    int got = 0;
    do {
      auto f = c.read_view();
      if (!f) return base::fail(f.error());
      ++got;
    } while (got < depth && c.conn()->input_waiting());
    done += static_cast<std::uint64_t>(got);
    if (auto s = send_batch(got); !s) return base::fail(s.error());
  }
  const double rate = static_cast<double>(done) / seconds_since(start);
  for (int i = 0; i < depth; ++i) {
    if (auto f = c.read_view(); !f) return base::fail(f.error());
  }
  return rate;
}

int secure(int argc, char** argv) {
  if (argc < 8) return fail("usage: secure URL SERVER-KEY USER USER-KEY.pem (echo DEPTH | stream MIB)");
  const std::string what = argv[6];
  const int n = std::atoi(argv[7]);
  if ((what != "echo" && what != "stream") || n <= 0) return fail("expected echo DEPTH or stream MIB");
  secure_channel_test::ClientOptions opts;
  opts.user = argv[4];
  auto key = crypto::private_key_from_pem(read_text(argv[5]));
  if (!key) return fail(key.error().text());
  opts.user_key = *key;
  auto spki = base::base64_decode(argv[3]);
  if (!spki) return fail(spki.error().text());
  opts.server_key = *crypto::public_key_from_der(*spki);
  auto ws = ws::dial(base::Context::background(), argv[2]);
  if (!ws) return fail(ws.error().text());
  auto client = secure_channel_test::SecureClient::connect(vmcontrol::websocket_conn_over(std::move(*ws)), opts);
  if (!client) return fail(client.error().text());
  if (what == "echo") {
    auto rate = echoes(**client, n);
    if (!rate) return fail(rate.error().text());
    std::printf("secure-echo-%d %.0f round-trips/s\n", n, *rate);
    (*client)->conn()->close();
    return 0;
  }
  const std::uint64_t mib = static_cast<std::uint64_t>(n);
  const std::uint64_t chunk = 64 << 10, count = (mib << 20) / chunk;
  const auto start = Clock::now();
  auto r = (*client)->call("example:stream", *vmcontrol::msgpack_handle().encode(
                                                 secure_channel_test::StreamParams{count, chunk}));
  if (!r || r->is_error) return fail("stream failed");
  std::printf("secure-stream %.1f MB/s\n", static_cast<double>(count * chunk) / 1e6 / seconds_since(start));
  (*client)->conn()->close();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // As the server program does: freed frame buffers stay for reuse instead of being unmapped.
  mallopt(M_MMAP_THRESHOLD, 4 << 20);
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "secure") return secure(argc, argv);
  return fail("usage: securechannel-bench secure URL SERVER-KEY USER USER-KEY.pem (echo DEPTH | stream MIB)");
}
