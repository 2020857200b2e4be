// Test helpers: tests/tools/fake_box.py as a child process (HTTPS with the test CA of
// tests/tools/test-ca), a connection bound to it, and readers of its request log.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cloud/fake_api.h"
#include "base/json/json.h"
#include "cloud/box/api_conn.h"
#include "net/http/client.h"
#include "support.h"

namespace box_test {

namespace fs = std::filesystem;

inline const std::string kTools = test_support::tools_dir();

using test_support::read_file;
using test_support::TempDir;

// Runs `command` with /bin/sh in `dir`; its standard output and exit status.
struct RunResult {
  std::string out;
  int status = -1;
};
inline RunResult run(const fs::path& dir, const std::string& command) {
  test_support::CommandResult r =
      test_support::run_command("cd " + test_support::shell_quote(dir.string()) + " && (" + command + ")");
  return {r.output, r.status};
}

using cloud_test::test_pki;

// The fake, stopped (its standard input closed) when this goes away.
class FakeBox {
 public:
  explicit FakeBox(bool tls = true) : tls_(tls), server_("fake_box.py", server_args(tls)) {
    port_ = server_.port();
    http::ClientOptions o;
    o.http1_only = true;
    o.connect_timeout = std::chrono::seconds(30);
    if (tls) o.trusted_roots_pem = read_file(test_pki() / "ca.pem");
    auto c = http::Client::create(o);
    if (c) client_ = std::shared_ptr<const http::Client>(std::move(*c));
  }
  FakeBox(const FakeBox&) = delete;
  FakeBox& operator=(const FakeBox&) = delete;

  bool ok() const { return port_ > 0 && client_ != nullptr; }
  int port() const { return port_; }
  std::string origin(const std::string& host = "127.0.0.1") const {
    return std::string(tls_ ? "https" : "http") + "://" + host + ":" + std::to_string(port_);
  }
  box::BoxHosts hosts() const { return {origin(), origin(), origin()}; }
  // An HTTP client that trusts the test CA, with the Box client's settings.
  std::shared_ptr<const http::Client> client() const { return client_; }
  std::shared_ptr<const http::Client> client_with(http::ClientOptions o) const {
    if (tls_) o.trusted_roots_pem = read_file(test_pki() / "ca.pem");
    auto c = http::Client::create(o);
    return c ? std::shared_ptr<const http::Client>(std::move(*c)) : nullptr;
  }

  // A token-only connection to this fake that never really sleeps: waits are recorded.
  std::shared_ptr<box::APIConn> conn(const std::string& token = "tok") {
    auto c = box::new_api_conn_with_access_token(token, hosts());
    c->set_http_client(client_);
    c->sleeper = [this](std::chrono::seconds s) {
      std::lock_guard lock(mu_);
      waits_.push_back(s.count());
    };
    return c;
  }
  std::vector<long long> waits() {
    std::lock_guard lock(mu_);
    return waits_;
  }

  base::json::Value control(const std::string& method, const std::string& path, const std::string& body = "") {
    return cloud_test::control_call(*client_, origin(), method, path, body);
  }
  // Queues answers: a JSON object or array as the fake's /_test/queue takes it.
  void queue(const std::string& answers_json) { control("POST", "/_test/queue", answers_json); }
  void reset() { control("POST", "/_test/reset"); }
  base::json::Array requests() { return cloud_test::as_array(control("GET", "/_test/requests")); }

 private:
  static std::vector<std::string> server_args(bool tls) {
    if (!tls) return {};
    return {"--tls-cert", (test_pki() / "server.pem").string(), "--tls-key", (test_pki() / "server.key").string()};
  }

  bool tls_;
  test_support::FakeServer server_;
  int port_ = 0;
  std::shared_ptr<const http::Client> client_;
  std::mutex mu_;
  std::vector<long long> waits_;  // guarded by mu_
};

using cloud_test::header_values;
using cloud_test::str;

}  // namespace box_test
