// Helpers for the launch tests: a private folder, ZIP archives made with the zip command and
// application bundles signed with the openssl command by the build's development trust root.
#pragma once


#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "launcher/bundles/embedded_fs.h"
#include "launcher/routes/state.h"
#include "support.h"

namespace launch_test {

using test_support::read_file;
using test_support::shell_quote;
using test_support::TempDir;
using test_support::write_file;

inline int run(const std::string& command) { return test_support::run_command(command).status; }

// A ZIP archive (made by the zip command) of `files`, path -> content.
inline std::string make_zip(const std::map<std::string, std::string>& files) {
  TempDir dir;
  for (const auto& [name, content] : files) write_file(dir.path() / "tree" / name, content);
  std::string zip = (dir.path() / "a.zip").string();
  EXPECT_EQ(run("cd " + shell_quote((dir.path() / "tree").string()) + " && zip -qr " + shell_quote(zip) + " ."), 0);
  return read_file(zip);
}

inline std::string trust_root_key() { return std::string(VARNIC_BINARY_DIR) + "/trust/root.key"; }

// A bundle: the header token and a blank padded to 256 bytes, the signature of `archive` by
// `key` (the trust root's unless given), then the archive.
inline std::string make_bundle(const std::string& token, const std::string& archive,
                               const std::string& key = trust_root_key()) {
  TempDir dir;
  write_file(dir.path() / "archive", archive);
  std::string sig_path = (dir.path() / "sig").string();
  EXPECT_EQ(run("openssl dgst -sha256 -sign " + shell_quote(key) + " -out " + shell_quote(sig_path) + " " +
                shell_quote((dir.path() / "archive").string())),
            0);
  std::string signature = read_file(sig_path);
  EXPECT_EQ(signature.size(), 256u);
  std::string header = token + " ";
  header.resize(256, ' ');
  return header + signature + archive;
}

// A fresh RSA key that the trust root does not know.
inline std::string make_foreign_key(const TempDir& dir) {
  std::string key = (dir.path() / "foreign.key").string();
  EXPECT_EQ(run("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + shell_quote(key) +
                " 2>/dev/null"),
            0);
  return key;
}

// The launcher's shared state over a cache in `dir`, as the program makes it: secret "secret",
// with the window, the embedded front end; `adjust`, when given, changes that configuration
// first.
inline std::unique_ptr<launcher::LauncherState> new_state(
    const TempDir& dir, const std::function<void(launcher::LauncherConfig&)>& adjust = {}) {
  launcher::LauncherConfig config;
  config.secret = "secret";
  config.webview = true;
  auto frontend = launcher::open_embedded_fs(launcher::EmbeddedFiles::builtin(), "frontend/dist");
  auto swagger = launcher::open_embedded_fs(launcher::EmbeddedFiles::builtin(), "swagger");
  EXPECT_TRUE(frontend && swagger);
  if (frontend) config.frontend_files = *frontend;
  if (swagger) config.swagger_files = *swagger;
  if (adjust) adjust(config);
  return std::make_unique<launcher::LauncherState>(launcher::metaCache::open(dir.str()), std::move(config));
}

// tests/tools/fake_deployment.py on a free loopback port, for the life of the object.
class FakeDeployment : public test_support::FakeServer {
 public:
  FakeDeployment() : FakeServer("fake_deployment.py") { EXPECT_NE(port(), 0) << "fake deployment did not start"; }
  std::string url(std::string_view path) const { return FakeServer::url(path); }
};

}  // namespace launch_test
