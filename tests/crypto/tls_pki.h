// The test CA's certificates for the TLS tests (tests/tools/test-ca output, made once for the
// whole program) and our ends' options made of them.
#pragma once

#include <cstdlib>
#include <string>

#include "crypto/tls_stream.h"
#include "openssl_cli.h"

namespace crypto_test {

inline const ScratchDir& pki() {
  static ScratchDir dir;
  static const bool made = [] {
    std::string cmd = "'" VARNIC_SOURCE_DIR "/tests/tools/test-ca' '" + dir.file("") + "' >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
  }();
  if (!made) std::abort();
  return dir;
}

inline crypto::TlsOptions end_options(const char* cert, const char* trusted) {
  crypto::TlsOptions o;
  o.certificate_pem = pki().read_text(std::string(cert) + ".pem");
  o.private_key_pem = pki().read_text(std::string(cert) + ".key");
  o.trusted_pems = {pki().read_text(trusted)};
  return o;
}

}  // namespace crypto_test
