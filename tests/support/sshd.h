// tests/tools/test-sshd for one test or suite: a throwaway OpenSSH server on 127.0.0.1 that
// logs in the user "varnictest" with a random password and trusts nothing but its own key.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "net/ssh/session.h"
#include "support.h"

namespace test_support {

class TestSshd {
 public:
  // `home_files`: "NAME=TEXT" files made in the user's home.
  explicit TestSshd(std::vector<std::string> home_files = {}) {
    // The test user must reach its home below this folder.
    ::chmod(dir_.str().c_str(), 0711);
    std::vector<std::string> args = {dir_.file("sshd")};
    for (auto& f : home_files) args.insert(args.end(), {"--home-file", f});
    server_ = std::make_unique<FakeServer>("test-sshd", args);
  }
  // False where the server cannot run (no root, no private mount namespace): skip the test.
  bool ok() const { return server_->ok(); }
  int port() const { return server_->port(); }
  std::string user() const { return "varnictest"; }
  std::string password() const { return read_file(dir_.file("sshd/password")); }
  std::string known_hosts() const { return dir_.file("sshd/known_hosts"); }
  std::string home() const { return dir_.file("sshd/home"); }
  // Options that log in to this server as its user and trust only its key.
  ssh::SessionOptions options() const {
    ssh::SessionOptions o;
    o.host = "127.0.0.1";
    o.port = port();
    o.user = user();
    o.password = password();
    o.known_hosts = known_hosts();
    o.global_known_hosts = "/nonexistent";
    // Long enough for a log-in on a machine loaded by parallel test runs.
    o.timeout = std::chrono::seconds(30);
    return o;
  }
  // Stops the server and every session process it started.
  void stop() { server_.reset(); }

 private:
  TempDir dir_{"varnic-sshd"};
  std::unique_ptr<FakeServer> server_;
};

}  // namespace test_support
