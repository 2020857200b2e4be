// tests/tools/fake_graph.py over HTTPS as a child process, with the test PKI of
// tests/tools/test-ca, and a OneDrive client whose transport adds a bearer token.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/json/value.h"
#include "cloud/onedrive/client.h"
#include "net/http/client.h"
#include "support.h"

namespace onedrive_test {

namespace fs = std::filesystem;

inline const std::string kTools = std::string(VARNIC_SOURCE_DIR) + "/tests/tools";
inline const std::string kToken = "Bearer test-token";

using test_support::read_file;

// A test's folder that also gives the paths of the files it writes, and sparse files of a size.
class TempDir : public test_support::TempDir {
 public:
  TempDir() : test_support::TempDir("varnic-onedrive") {}
  // Writes `content` to `name` and gives its path.
  std::string write(const std::string& name, const std::string& content) const {
    test_support::TempDir::write(name, content);
    return file(name);
  }
  // A file of `size` zero bytes, made without writing them.
  std::string sized(const std::string& name, std::int64_t size) const {
    std::string p = file(name);
    std::ofstream(p, std::ios::binary).close();
    fs::resize_file(p, static_cast<std::uintmax_t>(size));
    return p;
  }
};

// The fake, started for one test and stopped (its standard input closed) at the end.
class FakeGraph {
 public:
  FakeGraph() {
    std::string cmd = "'" + kTools + "/test-ca' '" + pki_.path().string() + "' >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) {
      ADD_FAILURE() << "test-ca failed";
      return;
    }
    ca_pem_ = read_file(pki_.file("ca.pem"));
    server_ = std::make_unique<test_support::FakeServer>(
        "fake_graph.py", std::vector<std::string>{"--tls-cert", pki_.file("server.pem"), "--tls-key",
                                                  pki_.file("server.key")});
    if (server_->ok()) port_ = server_->port();
    http::ClientOptions options;
    options.trusted_roots_pem = ca_pem_;
    auto cli = http::Client::create(options);
    if (cli) http_ = std::move(*cli);
  }
  FakeGraph(const FakeGraph&) = delete;
  FakeGraph& operator=(const FakeGraph&) = delete;

  bool ok() const { return port_ > 0 && http_ != nullptr; }
  std::string origin() const { return "https://127.0.0.1:" + std::to_string(port_); }
  std::string other_origin() const { return "https://localhost:" + std::to_string(port_); }
  const std::string& ca_pem() const { return ca_pem_; }

  // The settings of a client of this fake: the Graph root on 127.0.0.1, the consumer API root
  // on the other loopback name, both trusted through the test CA.
  onedrive::ClientSettings settings() const {
    onedrive::ClientSettings s;
    s.graph_root = origin() + "/v1.0/";
    s.onedrive_api_root = other_origin() + "/v1.0/";
    s.plain_client_options.trusted_roots_pem = ca_pem_;
    return s;
  }

  // A client whose transport adds the account's token, as the account layer's does.
  std::unique_ptr<onedrive::Client> client() const {
    const http::Client* h = http_.get();
    onedrive::Transport t = [h](const http::ClientRequest& r) {
      http::ClientRequest with_token = r;
      with_token.header.set("Authorization", kToken);
      return h->send(with_token);
    };
    auto c = onedrive::new_client(t, settings());
    EXPECT_TRUE(c) << c.error().text();
    return c ? std::move(*c) : nullptr;
  }

  base::json::Value control(const std::string& method, const std::string& path, const std::string& body = "") const {
    http::ClientRequest req;
    req.method = method;
    req.url = origin() + path;
    req.body = body;
    auto res = http_->send(req);
    EXPECT_TRUE(res && res->status == 200) << path << ": " << (res ? res->body : res.error().text());
    if (!res) return {};
    auto v = base::json::parse(res->body);
    return v ? *v : base::json::Value();
  }

  // From now on `path` (without query) answers with this status, headers and body.
  void script(const std::string& path, int status, const std::string& body,
              const std::vector<std::pair<std::string, std::string>>& headers = {}) const {
    base::json::Object o;
    o["path"] = path;
    o["status"] = status;
    o["body"] = body;
    base::json::Object h;
    for (const auto& [k, v] : headers) h[k] = v;
    o["headers"] = base::json::Value(h);
    control("POST", "/_test/script", base::json::Value(o).to_string());
  }
  void reset() const { control("POST", "/_test/reset"); }
  void config(const std::string& json) const { control("POST", "/_test/config", json); }
  base::json::Array requests() const {
    auto v = control("GET", "/_test/requests");
    return v.is_array() ? v.as_array() : base::json::Array{};
  }
  base::json::Array items() const {
    auto v = control("GET", "/_test/items");
    return v.is_array() ? v.as_array() : base::json::Array{};
  }

 private:
  TempDir pki_;
  std::string ca_pem_;
  std::unique_ptr<test_support::FakeServer> server_;
  int port_ = 0;
  std::unique_ptr<http::Client> http_;
};

// A text member of a logged request, or "<none>".
inline std::string logged(const base::json::Value& entry, std::string_view key) {
  const base::json::Value* v = entry.find(key);
  return v == nullptr || !v->is_string() ? "<none>" : v->as_string();
}

// "METHOD target" of each logged request.
inline std::vector<std::string> request_lines(const base::json::Array& log) {
  std::vector<std::string> out;
  for (const auto& r : log) out.push_back(logged(r, "method") + " " + logged(r, "target"));
  return out;
}

}  // namespace onedrive_test
