// Signed bundles and deployment files for the launcher's tests, made by tests/tools/make-fixtures
// with the openssl and zip commands. They need the private key of the trust root this test
// binary was built with: the development root's key in the build folder (trust/root.key).
// A build with a release root has no such key; tests that need it skip themselves.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/keys.h"
#include "launcher/bundles/bundle.h"
#include "launcher/trust/trust_root.h"
#include "support.h"

namespace signed_fixtures {

namespace fs = std::filesystem;

inline std::string root_key_path() { return std::string(VARNIC_BINARY_DIR) + "/trust/root.key"; }
inline std::string root_pem_path() { return std::string(VARNIC_BINARY_DIR) + "/trust/root.pem"; }
inline std::string tool_path() { return std::string(VARNIC_SOURCE_DIR) + "/tests/tools/make-fixtures"; }

inline std::string read_file(const std::string& path) { return test_support::read_file(path); }
inline void write_file(const std::string& path, std::string_view data) { test_support::write_file(path, data); }
using test_support::shell_quote;

// Runs a shell command; returns its exit status and leaves its output in `output`.
inline int run(const std::string& command, std::string* output = nullptr) {
  test_support::CommandResult r = test_support::run_command(command);
  if (output) *output = std::move(r.output);
  return r.status;
}

// Whether the build folder holds the key of the root built into this binary.
inline bool have_root_key() {
  static const bool ok = [] {
    std::string pem = read_file(root_key_path());
    if (pem.empty()) return false;
    auto key = crypto::private_key_from_pem(pem);
    auto cert_key = launcher::trust_root_certificate().public_key();
    return key && cert_key && key->public_key().equals(*cert_key);
  }();
  return ok;
}

#define SKIP_WITHOUT_ROOT_KEY()                                                          \
  do {                                                                                   \
    if (!signed_fixtures::have_root_key()) GTEST_SKIP() << "no key for the built-in root"; \
  } while (0)

// A scratch folder for one test.
class Scratch : public test_support::TempDir {
 public:
  Scratch() : TempDir("signed-fixtures") {}
};

// A bundle of `files` (relative path -> content) with `token` in its header, signed by the
// built-in root's key. With `nul_padding` the token is followed by NUL bytes, not a blank.
inline std::string make_bundle(const std::map<std::string, std::string>& files, std::string_view token,
                               bool nul_padding = false) {
  Scratch s;
  for (const auto& [name, content] : files) write_file(s.file("app/" + name), content);
  std::string out;
  int rc = run(shell_quote(tool_path()) + " bundle " + shell_quote(root_key_path()) + " " +
                   shell_quote(s.file("app")) + " " + shell_quote(token) + " " + shell_quote(s.file("b.szip")) +
                   (nul_padding ? " --nul" : ""),
               &out);
  EXPECT_EQ(rc, 0) << out;
  return read_file(s.file("b.szip"));
}

// `message` signed with PKCS#1 v1.5 SHA-256 by the key at `key_path`, by openssl.
inline std::string openssl_sign(const std::string& key_path, std::string_view message) {
  Scratch s;
  write_file(s.file("m"), message);
  std::string out;
  int rc = run("openssl dgst -sha256 -sign " + shell_quote(key_path) + " -out " + shell_quote(s.file("sig")) + " " +
                   shell_quote(s.file("m")),
               &out);
  EXPECT_EQ(rc, 0) << out;
  return read_file(s.file("sig"));
}

// The certificates and keys of `make-fixtures chain`, made once per test binary.
class Chain {
 public:
  static const Chain& get() {
    static const Chain chain;
    return chain;
  }
  std::string pem(std::string_view name) const { return dir_ + "/" + std::string(name) + ".pem"; }
  std::string key(std::string_view name) const { return dir_ + "/" + std::string(name) + ".key"; }
  const std::string& dir() const { return dir_; }

  // A deployment file: `config` signed by `signer`'s key, then the named certificates.
  std::string deployment(std::string_view config, std::string_view signer,
                         const std::vector<std::string>& certs) const {
    return deployment_with_key(config, signer == "root" ? root_key_path() : key(signer), certs);
  }
  std::string deployment_with_key(std::string_view config, const std::string& key_path,
                                  const std::vector<std::string>& certs) const {
    Scratch s;
    write_file(s.file("config.json"), config);
    std::string cmd = shell_quote(tool_path()) + " deployment " + shell_quote(key_path) + " " +
                      shell_quote(s.file("config.json")) + " " + shell_quote(s.file("out"));
    for (const std::string& c : certs) cmd += " " + shell_quote(c == "root" ? root_pem_path() : pem(c));
    std::string out;
    int rc = run(cmd, &out);
    EXPECT_EQ(rc, 0) << out;
    return read_file(s.file("out"));
  }

 private:
  Chain() {
    dir_ = (fs::temp_directory_path() / ("signed-fixtures-chain-" + std::to_string(::getpid()))).string();
    fs::remove_all(dir_);
    std::string out;
    int rc = run(shell_quote(tool_path()) + " chain " + shell_quote(root_pem_path()) + " " +
                     shell_quote(root_key_path()) + " " + shell_quote(dir_),
                 &out);
    EXPECT_EQ(rc, 0) << out;
  }
  ~Chain() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string dir_;
};

}  // namespace signed_fixtures
