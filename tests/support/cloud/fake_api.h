// A loopback fake of a cloud provider's REST API from tests/tools, run over HTTPS with the test
// CA, with its control routes: the request log, queued answers, the accepted bearer token.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "net/http/client.h"
#include "support.h"

namespace cloud_test {

// One set of test TLS material per test binary.
inline const std::filesystem::path& test_pki() {
  static test_support::TempDir dir;
  static std::once_flag once;
  std::call_once(once, [] {
    auto r = test_support::run_command(test_support::shell_quote(test_support::tools_dir() + "/test-ca") + " " +
                                       test_support::shell_quote(dir.path().string()));
    EXPECT_EQ(r.status, 0) << r.output;
  });
  return dir.path();
}

// An HTTP client that trusts the test CA.
inline std::shared_ptr<const http::Client> test_client() {
  http::ClientOptions o;
  o.trusted_roots_pem = test_support::read_file(test_pki() / "ca.pem");
  o.head_timeout = std::chrono::seconds(60);
  auto c = http::Client::create(o);
  return c ? std::shared_ptr<const http::Client>(std::move(*c)) : nullptr;
}

// A call of one of a fake's control routes ("/_test/..."), which must answer 200; its JSON.
inline base::json::Value control_call(const http::Client& client, const std::string& origin,
                                      const std::string& method, const std::string& path,
                                      const std::string& body = "") {
  http::ClientRequest req;
  req.method = method;
  req.url = origin + path;
  req.body = body;
  auto res = client.send(req);
  EXPECT_TRUE(res && res->status == 200) << path << ": " << (res ? res->body : res.error().text());
  if (!res) return {};
  auto v = base::json::parse(res->body);
  return v ? *v : base::json::Value();
}

inline base::json::Array as_array(const base::json::Value& v) {
  return v.is_array() ? v.as_array() : base::json::Array{};
}

class FakeApi {
 public:
  // Plain HTTP when `tls` is false.
  explicit FakeApi(const std::string& script, bool tls = true)
      : tls_(tls), server_(script, tls ? std::vector<std::string>{"--tls-cert", (test_pki() / "server.pem").string(),
                                                                  "--tls-key", (test_pki() / "server.key").string()}
                                       : std::vector<std::string>{}),
        client_(test_client()) {}

  bool ok() const { return server_.ok() && client_ != nullptr; }
  std::string origin() const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(server_.port());
  }
  std::shared_ptr<const http::Client> client() const { return client_; }

  base::json::Value control(const std::string& method, const std::string& path, const std::string& body = "") {
    return control_call(*client_, origin(), method, path, body);
  }
  void queue(const std::string& answers_json) { control("POST", "/_test/queue", answers_json); }
  void reset() { control("POST", "/_test/reset"); }
  void accept_token(const std::string& token) { control("POST", "/_test/token", token); }
  base::json::Array requests() { return as_array(control("GET", "/_test/requests")); }

 private:
  bool tls_;
  test_support::FakeServer server_;
  std::shared_ptr<const http::Client> client_;
};

inline std::string str(const base::json::Value& v, const std::string& key) {
  const base::json::Value* f = v.find(key);
  return f != nullptr && f->is_string() ? f->as_string() : "";
}

// Every value of header `name` (compared without case) in a logged request.
inline std::vector<std::string> header_values(const base::json::Value& req, const std::string& name) {
  std::vector<std::string> out;
  const base::json::Value* h = req.find("headers");
  if (h == nullptr || !h->is_array()) return out;
  for (const auto& pair : h->as_array()) {
    const std::string& n = pair.as_array()[0].as_string();
    if (std::equal(n.begin(), n.end(), name.begin(), name.end(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        })) {
      out.push_back(pair.as_array()[1].as_string());
    }
  }
  return out;
}

// The first value of header `name` (any case) in a logged request; "" when absent.
inline std::string header(const base::json::Value& req, const std::string& name) {
  auto all = header_values(req, name);
  return all.empty() ? "" : all.front();
}

}  // namespace cloud_test
