// tunnel-bench-client: dials a tunnel end over mutual TLS, forwards one free loopback port to
// a port on the far side, prints "PORT n" and serves until its standard input ends.
//
//   tunnel-bench-client --connect PORT --rport PORT --cert F --key F --trust F
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include "tunnels/client.h"
#include "tunnels/tcp.h"

namespace {

// Appends to `out` without clearing it. An empty file still gives true; for the trust file main
// catches that with its check for empty text.
bool read_text(const char* path, std::string& out) {
  FILE* f = std::fopen(path, "rb");
  if (f == nullptr) return false;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  std::fclose(f);
  return true;
}

int fail(const std::string& what) {
  std::fprintf(stderr, "tunnel-bench-client: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  crypto::TlsOptions tls;
  std::string trust;
  int connect_port = 0, rport = 0;
  // Options are taken in pairs, so a last argument without a value is not looked at: a bare
  // "--rport" at the end leaves rport at 0 and stops at the check below.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string arg = argv[i];
    const char* value = argv[i + 1];
    bool ok = true;
    if (arg == "--connect") connect_port = std::atoi(value);
    else if (arg == "--rport") rport = std::atoi(value);
    else if (arg == "--cert") ok = read_text(value, tls.certificate_pem);
    else if (arg == "--key") ok = read_text(value, tls.private_key_pem);
    else if (arg == "--trust") ok = read_text(value, trust);
    else return fail("unknown option " + arg);
    if (!ok) return fail(std::string("cannot read ") + value);
  }
  // atoi gives 0 for text that is no number, so this also turns away a port that did not parse.
  if (connect_port <= 0 || rport <= 0 || trust.empty()) return fail("missing options");
  tls.trusted_pems = {trust};
  tls.server_name = "127.0.0.1";

  auto tcp = tunnels::dial_tcp("127.0.0.1", static_cast<std::uint16_t>(connect_port), std::chrono::seconds(30));
  if (!tcp) return fail(tcp.error().text());
  auto conn = crypto::TlsStream::client((*tcp)->release(), tls);
  if (!conn) return fail(conn.error().text());
  auto client = tunnels::new_client(std::move(*conn), {}, {});
  // serve holds its thread until the tunnel ends, so it runs beside main, which still has to ask
  // for the forward and watch standard input. The lambda refers to main's `client`, so every way
  // out from here joins the thread first.
  std::thread serving([&] {
    if (auto r = client->serve(); !r) std::fprintf(stderr, "tunnel-bench-client: tunnel ended: %s\n", r.error().text().c_str());
  });
  auto port = client->forward(0, static_cast<std::uint16_t>(rport), 0);
  if (!port) {
    (void)client->close();
    // join waits for serve to return, hence the close before it. Returning with the thread still
    // joinable would call std::terminate.
    serving.join();
    return fail(port.error().text());
  }
  std::printf("PORT %d\n", *port);
  std::fflush(stdout);
  std::string line;
  // What is read is thrown away; only the end of the input matters.
  while (std::getline(std::cin, line)) {
  }
  (void)client->close();
  serving.join();
  return 0;
}
