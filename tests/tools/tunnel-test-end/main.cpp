// tunnel-test-end: the VM side of a tunnel as a program, for the benchmark and end-to-end
// tests. Listens on 127.0.0.1 at a free port, prints "PORT n" and serves tunnels until its
// standard input ends.
//
//   tunnel-test-end --cert server.pem --key server.key --trust ca.pem --allow '["1-65535"]'
//                   [--log-level 0..4]
//   tunnel-test-end --identity-out vm.pem --trust client.pem [--allow ...] [--log-level ...]
//                   [--hostile stop-reading|success-then-failure]
//
// --allow takes the JSON form of a port set; without it every port is allowed. With
// --identity-out the end makes an identity of default options, writes its certificate to that
// file (before printing the port) and trusts the first certificate of --trust, as a VM does.
// --hostile makes it misbehave instead of serving (see test_end.h).
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include "base/log.h"
#include "test_end.h"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: tunnel-test-end (--cert FILE --key FILE | --identity-out FILE) --trust FILE [--allow JSON] "
               "[--log-level N] [--hostile stop-reading|success-then-failure]\n");
  return 2;
}

bool read_text(const char* path, std::string& out) {
  FILE* f = std::fopen(path, "rb");
  if (f == nullptr) return false;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  std::fclose(f);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  tunnels_test::TestEndOptions o;
  std::string trust;
  std::string allow = "[\"1-65535\"]";
  std::string identity_out;
  int level = 2;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (i + 1 >= argc) return usage();
    const char* value = argv[++i];
    bool ok = true;
    if (arg == "--cert") ok = read_text(value, o.tls.certificate_pem);
    else if (arg == "--key") ok = read_text(value, o.tls.private_key_pem);
    else if (arg == "--trust") ok = read_text(value, trust);
    else if (arg == "--allow") allow = value;
    else if (arg == "--identity-out") identity_out = value;
    else if (arg == "--log-level") level = std::atoi(value);
    else if (arg == "--hostile" && std::strcmp(value, "stop-reading") == 0) o.hostile = tunnels_test::answer_then_stop_reading;
    else if (arg == "--hostile" && std::strcmp(value, "success-then-failure") == 0) {
      o.hostile = tunnels_test::answer_success_then_failure;
    } else return usage();
    if (!ok) {
      std::fprintf(stderr, "tunnel-test-end: cannot read %s\n", value);
      return 1;
    }
  }
  if (trust.empty()) return usage();
  if (!identity_out.empty()) {
    auto identity = tunnels::gen_rsa_identity();
    if (!identity) {
      std::fprintf(stderr, "tunnel-test-end: %s\n", identity.error().text().c_str());
      return 1;
    }
    if (auto r = (*identity)->trust_certificate(trust); !r) {
      std::fprintf(stderr, "tunnel-test-end: --trust: %s\n", r.error().text().c_str());
      return 2;
    }
    FILE* out = std::fopen(identity_out.c_str(), "wb");
    const std::string& pem = (*identity)->certificate();
    bool written = out != nullptr && std::fwrite(pem.data(), 1, pem.size(), out) == pem.size();
    if (out != nullptr && std::fclose(out) != 0) written = false;
    if (!written) {
      std::fprintf(stderr, "tunnel-test-end: cannot write %s\n", identity_out.c_str());
      return 1;
    }
    o.identity = std::move(*identity);
  } else {
    if (o.tls.certificate_pem.empty() || o.tls.private_key_pem.empty()) return usage();
    o.tls.trusted_pems = {trust};
  }
  if (auto r = o.allowed.unmarshal_json(allow); !r) {
    std::fprintf(stderr, "tunnel-test-end: --allow: %s\n", r.error().text().c_str());
    return 2;
  }
  o.log = tunnels::logger{static_cast<tunnels::LogLevel>(level), {}};
  auto end = tunnels_test::TestEnd::start(std::move(o));
  if (!end) {
    std::fprintf(stderr, "tunnel-test-end: %s\n", end.error().text().c_str());
    return 1;
  }
  std::printf("PORT %d\n", (*end)->port());
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
