// Helpers for the client tests: scratch folders, shell commands (openssl, python3), the test
// PKI of tests/tools/test-ca and tests/tools/fake_platform.py as a child process.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "base/json/value.h"
#include "net/http/client.h"
#include "support.h"

namespace apiclient_test {

namespace fs = std::filesystem;

inline const std::string kTools = test_support::tools_dir();

using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

// Runs `command` with /bin/sh inside `dir`; gives its standard output, or fails the test.
inline std::string run(const fs::path& dir, const std::string& command) {
  std::string full = "cd '" + dir.string() + "' && " + command + " 2>" + (dir / "stderr.txt").string();
  const test_support::CommandResult r = test_support::run_command_stdout(full);
  EXPECT_EQ(r.status, 0) << command << "\n" << read_file(dir / "stderr.txt");
  return r.output;
}

// A 2048-bit RSA key made by the openssl command: the private key PEM and the public key PEM.
struct OpensslRsaKey {
  std::string private_pem;
  std::string public_pem;
};
inline OpensslRsaKey make_rsa_key(const TempDir& dir, const std::string& name) {
  run(dir.path(), "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + name + ".pem");
  run(dir.path(), "openssl pkey -in " + name + ".pem -pubout -out " + name + ".pub.pem");
  return {read_file(dir.file(name + ".pem")), read_file(dir.file(name + ".pub.pem"))};
}

// tests/tools/test-ca output: ca.pem, server.pem/server.key (127.0.0.1), other-ca.pem.
struct TestPki {
  TempDir dir;
  TestPki() { run(dir.path(), "'" + kTools + "/test-ca' '" + dir.path().string() + "'"); }
  std::string file(const std::string& name) const { return dir.file(name); }
  std::string pem(const std::string& name) const { return read_file(dir.file(name)); }
};

// tests/tools/fake_platform.py as a child process on 127.0.0.1, stopped when this goes away.
class FakePlatform {
 public:
  explicit FakePlatform(std::vector<std::string> args = {}) : server_("fake_platform.py", args) {
    tls_ = std::find(args.begin(), args.end(), "--tls-cert") != args.end();
    port_ = server_.port();
    auto cli = http::Client::create({});
    if (cli) control_ = std::move(*cli);
  }
  FakePlatform(const FakePlatform&) = delete;
  FakePlatform& operator=(const FakePlatform&) = delete;

  bool ok() const { return port_ > 0 && control_ != nullptr; }
  int port() const { return port_; }
  std::string base_url() const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
  }

  // A control request to one of the fake's /_test/ routes (plain HTTP only).
  base::json::Value control(const std::string& method, const std::string& path, const std::string& body = "") {
    http::ClientRequest req;
    req.method = method;
    req.url = base_url() + path;
    req.body = body;
    auto res = control_->send(req);
    EXPECT_TRUE(res && res->status == 200) << path << ": " << (res ? res->body : res.error().text());
    if (!res) return {};
    auto v = base::json::parse(res->body);
    return v ? *v : base::json::Value();
  }

  void register_principal(const std::string& kind, const std::string& id, const std::string& public_pem,
                          int extra_factors = 0) {
    base::json::Object o;
    o["kind"] = kind;
    o["id"] = id;
    o["publicKeyPem"] = public_pem;
    o["extraFactors"] = extra_factors;
    control("POST", "/_test/register", base::json::Value(o).to_string());
  }
  void reset_log() { control("POST", "/_test/reset"); }
  void configure(const std::string& json) { control("POST", "/_test/config", json); }
  // Answers `method path` with `status` and `body_json` (a JSON value; a JSON string is sent
  // as its text) after `delay` seconds, in place of any route.
  void set_reply(const std::string& method, const std::string& path, int status, const std::string& body_json,
                 double delay = 0) {
    control("POST", "/_test/reply",
            R"({"method":")" + method + R"(","path":")" + path + R"(","status":)" + std::to_string(status) +
                R"(,"body":)" + body_json + R"(,"delay":)" + std::to_string(delay) + "}");
  }
  // A platform route answered as it is, for raw chunk bytes and the like.
  http::ClientResponse get(const std::string& path) {
    http::ClientRequest req;
    req.url = base_url() + path;
    auto res = control_->send(req);
    EXPECT_TRUE(res) << path;
    return res ? *res : http::ClientResponse{};
  }
  void revoke_sessions() { control("POST", "/_test/revoke"); }
  // The requests seen since the last reset_log(), oldest first.
  base::json::Array requests() {
    auto v = control("GET", "/_test/requests");
    return v.is_array() ? v.as_array() : base::json::Array{};
  }

 private:
  test_support::FakeServer server_;
  int port_ = 0;
  bool tls_ = false;
  std::unique_ptr<http::Client> control_;
};

// "METHOD path" of each logged request.
inline std::vector<std::string> request_lines(const base::json::Array& log) {
  std::vector<std::string> out;
  for (const auto& r : log) out.push_back(r.find("method")->as_string() + " " + r.find("path")->as_string());
  return out;
}

// The Cookie header of a logged request, or "<none>".
inline std::string logged_cookie(const base::json::Value& r) {
  const base::json::Value* c = r.find("cookie");
  return c == nullptr || c->is_null() ? "<none>" : c->as_string();
}

}  // namespace apiclient_test
