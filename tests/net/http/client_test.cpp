// http::Client against real servers on 127.0.0.1: tests/tools/echo_server.py (plain and TLS,
// with material from tests/tools/test-ca).
#include "net/http/client.h"
#include "net/http/streamed_response.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

const std::string kTools = std::string(VARNIC_SOURCE_DIR) + "/tests/tools";

// The bytes /bytes serves, so both ends can make them independently.
std::string pattern(std::size_t start, std::size_t count) {
  std::string out(count, '\0');
  for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<char>(((start + i) * 31 + ((start + i) >> 8)) & 0xff);
  return out;
}

using test_support::read_file;
using test_support::TempDir;

// A test CA with a server and a client certificate, made by tests/tools/test-ca.
struct TestPki {
  TempDir dir;
  fs::path file(const std::string& name) const { return dir.path() / name; }
  std::string pem(const std::string& name) const { return read_file(file(name)); }
  TestPki() {
    std::string cmd = "'" + kTools + "/test-ca' '" + dir.path().string() + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }
};

// tests/tools/echo_server.py as a child process, stopped when this goes away.
class EchoServer : public test_support::FakeServer {
 public:
  explicit EchoServer(std::vector<std::string> args = {}) : FakeServer("echo_server.py", std::move(args)) {}
};

using test_support::ScopedEnv;

std::unique_ptr<http::Client> make_client(http::ClientOptions opts = {}) {
  auto c = http::Client::create(std::move(opts));
  EXPECT_TRUE(c.has_value()) << c.error().text();
  return c ? std::move(*c) : nullptr;
}

base::Result<http::ClientResponse> get(const http::Client& c, const std::string& url) {
  http::ClientRequest req;
  req.url = url;
  return c.send(req);
}

json inspect(const http::Client& c, const std::string& url) {
  auto r = get(c, url);
  EXPECT_TRUE(r.has_value()) << r.error().text();
  if (!r) return json::object();
  EXPECT_EQ(r->status, 200);
  return json::parse(r->body);
}

int unused_port() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  close(s);
  return ntohs(a.sin_port);
}

// ---------------------------------------------------------------------------------------------

TEST(ClientTls, TrustedRootsReplaceTheSystemRoots) {
  TestPki pki;
  EchoServer server({"--tls-cert", pki.file("server.pem").string(), "--tls-key", pki.file("server.key").string()});
  ASSERT_TRUE(server.ok());
  const std::string ca = pki.pem("ca.pem");
  const std::string garbage_block = "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydGlmaWNhdGU=\n-----END CERTIFICATE-----\n";

  struct Case {
    const char* what;
    std::optional<std::string> roots;
    bool accepted;
    const char* reason = "";
  } cases[] = {
      {"system roots", std::nullopt, false, "certificate problem"},
      {"an unrelated root", pki.pem("other-ca.pem"), false, "certificate problem"},
      {"the test root", ca, true},
      {"a broken block, a key and the test root", garbage_block + pki.pem("client.key") + ca, true},
      {"no certificate at all", garbage_block + pki.pem("client.key"), false, "no usable certificate"},
      {"empty text", std::string(), false, "no usable certificate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    http::ClientOptions opts;
    opts.trusted_roots_pem = c.roots;
    auto client = make_client(opts);
    for (const char* host : {"127.0.0.1", "localhost"}) {
      auto r = get(*client, server.url("/inspect", host, true));
      if (c.accepted) {
        ASSERT_TRUE(r.has_value()) << r.error().text();
        EXPECT_EQ(r->status, 200);
      } else {
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().code(), "tls") << r.error().text();
        EXPECT_TRUE(r.error().text().starts_with("Get \"" + server.url("/inspect", host, true) + "\": tls: "))
            << r.error().text();
        EXPECT_NE(r.error().text().find(c.reason), std::string::npos) << r.error().text();
      }
    }
  }
}

TEST(ClientTls, ClientCertificateForMutualTls) {
  TestPki pki;
  EchoServer server({"--tls-cert", pki.file("server.pem").string(), "--tls-key", pki.file("server.key").string(),
                     "--client-ca", pki.file("ca.pem").string()});
  ASSERT_TRUE(server.ok());

  http::ClientOptions with_cert;
  with_cert.trusted_roots_pem = pki.pem("ca.pem");
  with_cert.client_certificate_pem = pki.pem("client.pem");
  with_cert.client_key_pem = pki.pem("client.key");
  json info = inspect(*make_client(with_cert), server.url("/inspect", "127.0.0.1", true));
  EXPECT_EQ(info.value("client_cert", false), true);

  http::ClientOptions without = with_cert;
  without.client_certificate_pem.clear();
  without.client_key_pem.clear();
  EXPECT_FALSE(get(*make_client(without), server.url("/inspect", "127.0.0.1", true)).has_value());

  http::ClientOptions mismatched = with_cert;
  mismatched.client_key_pem = pki.pem("server.key");
  auto c = http::Client::create(mismatched);
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().code(), "tls");
  http::ClientOptions half = with_cert;
  half.client_key_pem.clear();
  EXPECT_FALSE(http::Client::create(half).has_value());
}

// ---------------------------------------------------------------------------------------------

TEST(ClientCookies, KeptPerHostAndSharedBetweenClients) {
  EchoServer server;
  ASSERT_TRUE(server.ok());
  auto jar = http::CookieJar::create();
  ASSERT_TRUE(jar.has_value());
  http::ClientOptions opts;
  opts.cookie_jar = *jar;
  auto client = make_client(opts);

  auto r = get(*client, server.url("/set-cookie?c=a%3D1%3B%20Path%3D%2F&c=b%3D2%3B%20Path%3D%2Finspect"));
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->header.values("Set-Cookie").size(), 2u);

  EXPECT_EQ(inspect(*client, server.url("/inspect"))["cookie"], "b=2; a=1");
  EXPECT_EQ(inspect(*client, server.url("/inspect", "localhost"))["cookie"], "");

  auto other = make_client(opts);  // the same jar
  EXPECT_EQ(inspect(*other, server.url("/inspect"))["cookie"], "b=2; a=1");
  auto no_jar = make_client();
  EXPECT_EQ(inspect(*no_jar, server.url("/inspect"))["cookie"], "");
  ASSERT_TRUE(get(*no_jar, server.url("/set-cookie?c=z%3D9")).has_value());
  EXPECT_EQ(inspect(*no_jar, server.url("/inspect"))["cookie"], "");

  auto listed = (*jar)->cookies(server.url("/inspect"));
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].name, "b");
  EXPECT_EQ((*listed)[0].path, "/inspect");
  EXPECT_EQ((*listed)[1].name, "a");
  EXPECT_EQ((*listed)[1].domain, "127.0.0.1");
  EXPECT_TRUE((*listed)[1].host_only);
  EXPECT_EQ((*jar)->cookies(server.url("/", "localhost"))->size(), 0u);
  EXPECT_EQ((*jar)->cookies(server.url("/other"))->size(), 1u);
}

TEST(ClientCookies, SetByTheCallerForOneHost) {
  EchoServer server;
  ASSERT_TRUE(server.ok());
  auto jar = *http::CookieJar::create();
  http::ClientOptions opts;
  opts.cookie_jar = jar;
  auto client = make_client(opts);

  http::Cookie session;
  session.name = "VN_AUTH";
  session.value = "s1";
  ASSERT_TRUE(jar->set_cookie(server.url("/"), session).has_value());
  EXPECT_EQ(inspect(*client, server.url("/inspect"))["cookie"], "VN_AUTH=s1");
  EXPECT_EQ(inspect(*client, server.url("/inspect", "localhost"))["cookie"], "");
  session.value = "s2";  // same name, host and path: replaced
  ASSERT_TRUE(jar->set_cookie(server.url("/"), session).has_value());
  EXPECT_EQ(inspect(*client, server.url("/inspect"))["cookie"], "VN_AUTH=s2");

  http::Cookie expired = session;
  expired.name = "old";
  expired.expires = 1000;
  ASSERT_TRUE(jar->set_cookie(server.url("/"), expired).has_value());
  EXPECT_EQ(jar->cookies(server.url("/"))->size(), 1u);

  struct Bad {
    const char* what;
    http::Cookie cookie;
  };
  std::vector<Bad> bad;
  auto with = [&](const char* what, auto change) {
    http::Cookie c = session;
    change(c);
    bad.push_back({what, c});
  };
  with("empty name", [](http::Cookie& c) { c.name = ""; });
  with("name with '='", [](http::Cookie& c) { c.name = "a=b"; });
  with("value with ';'", [](http::Cookie& c) { c.value = "x; Domain=evil"; });
  with("value with a tab", [](http::Cookie& c) { c.value = "x\ty"; });
  with("value with a line feed", [](http::Cookie& c) { c.value = "x\nevil\tTRUE"; });
  with("path without '/'", [](http::Cookie& c) { c.path = "x"; });
  with("another host", [](http::Cookie& c) { c.domain = "example.com"; });
  for (const Bad& b : bad) {
    auto r = jar->set_cookie(server.url("/"), b.cookie);
    ASSERT_FALSE(r.has_value()) << b.what;
    EXPECT_EQ(r.error().code(), "bad-request") << b.what;
  }
  EXPECT_FALSE(jar->set_cookie("ftp://127.0.0.1/", session).has_value());
  EXPECT_EQ(inspect(*client, server.url("/inspect"))["cookie"], "VN_AUTH=s2");
}

// A plain-http proxy from the environment lets the test use real host names: the fake
// server answers the proxied requests itself.
TEST(ClientCookies, PublicSuffixDomainRefused) {
  EchoServer proxy({"--name", "proxy"});
  ASSERT_TRUE(proxy.ok());
  ScopedEnv env("http_proxy", "http://127.0.0.1:" + std::to_string(proxy.port()));
  auto jar = *http::CookieJar::create();
  http::ClientOptions opts;
  opts.cookie_jar = jar;
  auto client = make_client(opts);

  auto r = get(*client,
               "http://www.example.co.uk/set-cookie?c=super%3D1%3B%20Domain%3Dco.uk"
               "&c=site%3D2%3B%20Domain%3Dexample.co.uk&c=alien%3D3%3B%20Domain%3Dother.org");
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->header.values("Set-Cookie").size(), 3u);

  json info = inspect(*client, "http://shop.example.co.uk/inspect");
  EXPECT_EQ(info["name"], "proxy");
  EXPECT_EQ(info["cookie"], "site=2");
  EXPECT_EQ(inspect(*client, "http://other.co.uk/inspect")["cookie"], "");
  EXPECT_EQ(inspect(*client, "http://other.org/inspect")["cookie"], "");
  EXPECT_EQ(jar->cookies("http://anything.co.uk/")->size(), 0u);
}

TEST(ClientProxy, FromEnvironmentExceptLoopbackAndNoProxy) {
  EchoServer proxy({"--name", "proxy"});
  EchoServer direct({"--name", "direct"});
  ASSERT_TRUE(proxy.ok() && direct.ok());
  ScopedEnv env("http_proxy", "http://127.0.0.1:" + std::to_string(proxy.port()));
  auto client = make_client();

  json via = inspect(*client, "http://example.com/inspect?q=1");
  EXPECT_EQ(via["name"], "proxy");
  EXPECT_EQ(via["target"], "http://example.com/inspect?q=1");
  EXPECT_EQ(inspect(*client, direct.url("/inspect"))["name"], "direct");
  EXPECT_EQ(inspect(*client, direct.url("/inspect", "localhost"))["name"], "direct");
  {
    ScopedEnv no_proxy("NO_PROXY", "example.com");
    auto r = get(*client, "http://example.com/inspect");
    EXPECT_FALSE(r.has_value() && json::parse(r->body).value("name", "") == "proxy");
  }
}

// ---------------------------------------------------------------------------------------------

TEST(ClientErrors, TimeoutAgainstSilentServer) {
  EchoServer server;
  ASSERT_TRUE(server.ok());
  http::ClientOptions opts;
  opts.timeout = 1s;
  auto r = get(*make_client(opts), server.url("/hang"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), "timeout");
  EXPECT_EQ(r.error().text(), "Get \"" + server.url("/hang") + "\": timeout after 1s");
}

TEST(ClientErrors, DoneContextEndsTheExchange) {
  EchoServer server;
  ASSERT_TRUE(server.ok());
  auto client = make_client();

  http::ClientRequest req;
  req.url = server.url("/hang");
  req.context = base::Context::with_cancel(base::Context::background());
  std::jthread canceller([ctx = req.context] {
    std::this_thread::sleep_for(200ms);
    ctx.cancel();
  });
  auto r = client->send(req);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), "canceled");
  EXPECT_TRUE(base::is_context_canceled(base::root_cause(r.error()))) << r.error().text();
  EXPECT_EQ(r.error().text(), "Get \"" + req.url + "\": context canceled");

  req.context = base::Context::with_timeout(base::Context::background(), 300ms);
  r = client->send(req);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), "timeout");
  EXPECT_TRUE(base::has_code(r.error(), "deadline-exceeded")) << r.error().text();

  // A context that is already done sends nothing.
  r = client->send(req);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), "timeout");

  // The handles go back to the pool in a usable state.
  EXPECT_EQ(inspect(*client, server.url("/inspect"))["method"], "GET");
}

TEST(ClientErrors, CodesForUnusableRequestsAndUnreachableHosts) {
  auto client = make_client();
  const std::string refused = "http://127.0.0.1:" + std::to_string(unused_port()) + "/";
  struct Case {
    const char* what;
    http::ClientRequest req;
    const char* code;
  };
  std::vector<Case> cases;
  auto add = [&](const char* what, const char* code, auto fill) {
    http::ClientRequest r;
    r.url = refused;
    fill(r);
    cases.push_back({what, std::move(r), code});
  };
  add("refused", "connect", [](http::ClientRequest&) {});
  add("unknown host", "connect", [](http::ClientRequest& r) { r.url = "http://no-such-host.invalid/"; });
  add("file URL", "bad-request", [](http::ClientRequest& r) { r.url = "file:///etc/passwd"; });
  add("no scheme", "bad-request", [](http::ClientRequest& r) { r.url = "127.0.0.1/x"; });
  add("blank in URL", "bad-request", [](http::ClientRequest& r) { r.url = "http://127.0.0.1/a b"; });
  add("CR LF in a header value", "bad-request",
      [](http::ClientRequest& r) { r.header.add("X-A", "1\r\nX-Injected: yes"); });
  add("blank in a header name", "bad-request", [](http::ClientRequest& r) { r.header.add("X A", "1"); });
  add("method with a blank", "bad-request", [](http::ClientRequest& r) { r.method = "GET /x"; });
  add("two bodies", "bad-request", [](http::ClientRequest& r) {
    r.method = "POST";
    r.body = "a";
    r.form = http::MultipartForm().add_field("x", "y");
  });
  for (const Case& c : cases) {
    auto r = client->send(c.req);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error().code(), c.code) << c.what << ": " << r.error().text();
  }
  auto r = get(*client, refused);
  EXPECT_TRUE(r.error().text().starts_with("Get \"" + refused + "\": connect: ")) << r.error().text();
  r = get(*client, "ftp://u:secret@127.0.0.1/");
  EXPECT_EQ(r.error().text().find("secret"), std::string::npos) << r.error().text();
  EXPECT_EQ(r.error().text(), "Get \"ftp://u:xxxxx@127.0.0.1/\": unsupported protocol scheme \"ftp\"");
}

// ---------------------------------------------------------------------------------------------

TEST(ClientBodies, StatusesAreResponsesAndHeadersGoBothWays) {
  EchoServer server;
  ASSERT_TRUE(server.ok());
  http::ClientOptions opts;
  opts.user_agent = "varnic-test/1";
  auto client = make_client(opts);

  auto r = get(*client, server.url("/status?code=404&body=missing"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->body, "missing");
  EXPECT_EQ(r->header.get("Content-Length"), "7");

  http::ClientRequest req;
  req.method = "POST";
  req.url = server.url("/inspect");
  req.body = "hello";
  req.header.add("X-Empty", "");
  req.header.add("X-Two", "1");
  req.header.add("X-Two", "2");
  req.header.set("Cookie", "VN_AUTH=s1");
  req.header.set("Content-Length", "999");  // the body decides its own framing
  r = client->send(req);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  json info = json::parse(r->body);
  EXPECT_EQ(info["method"], "POST");
  EXPECT_EQ(info["body_length"], 5);
  EXPECT_EQ(info["cookie"], "VN_AUTH=s1");
  std::multimap<std::string, std::string> seen;
  for (auto& h : info["headers"]) seen.emplace(h[0].get<std::string>(), h[1].get<std::string>());
  EXPECT_EQ(seen.count("Content-Type"), 0u);  // no type unless the caller gives one
  EXPECT_EQ(seen.count("Expect"), 0u);
  EXPECT_EQ(seen.count("X-Empty"), 1u);
  EXPECT_EQ(seen.count("X-Two"), 2u);
  EXPECT_EQ(seen.find("User-Agent")->second, "varnic-test/1");

  for (const char* method : {"PUT", "PATCH", "DELETE"}) {
    req.method = method;
    info = json::parse(client->send(req)->body);
    EXPECT_EQ(info["method"], method);
    EXPECT_EQ(info["body_length"], 5);
  }
  req.method = "PUT";
  req.body.clear();
  info = json::parse(client->send(req)->body);
  EXPECT_EQ(info["body_length"], 0);
  EXPECT_NE(info["headers"].dump().find(R"(["Content-Length","0"])"), std::string::npos) << info.dump();

  // A body of unknown length goes chunked, without waiting for "100 Continue".
  req.method = "POST";
  std::size_t left = 3 * 1024 * 1024;
  req.body_source = [&](std::span<char> buf) -> base::Result<std::size_t> {
    std::size_t n = std::min(buf.size(), left);
    std::fill(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n), 'z');
    left -= n;
    return n;
  };
  info = json::parse(client->send(req)->body);
  EXPECT_EQ(info["chunked"], true);
  EXPECT_EQ(info["body_length"], 3 * 1024 * 1024);
  EXPECT_EQ(info["headers"].dump().find("Expect"), std::string::npos) << info.dump();
  EXPECT_EQ(info["headers"].dump().find("Content-Type"), std::string::npos) << info.dump();
  req.body_source = nullptr;

  req.method = "HEAD";
  r = client->send(req);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "");
}

TEST(ClientBodies, RedirectsFollowedUnlessTurnedOff) {
  EchoServer a({"--name", "a"});
  EchoServer b({"--name", "b"});
  ASSERT_TRUE(a.ok() && b.ok());
  std::string target = b.url("/inspect", "localhost");
  std::string start = a.url("/redirect?to=" + target);
  auto r = get(*make_client(), start);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->url, target);
  EXPECT_EQ(json::parse(r->body)["name"], "b");
  EXPECT_EQ(r->header.values("Location").size(), 0u);

  http::ClientOptions opts;
  opts.follow_redirects = false;
  r = get(*make_client(opts), start);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(r->header.get("Location"), target);
  EXPECT_EQ(r->url, start);

  // Redirects may not leave http and https.
  r = get(*make_client(), a.url("/redirect?to=file:///etc/passwd"));
  EXPECT_FALSE(r.has_value());
}

// An IPv4 address of this machine that is not a loopback one ("" when it has none): a server
// there stands for one elsewhere.
std::string outside_address() {
  ifaddrs* all = nullptr;
  if (::getifaddrs(&all) != 0) return "";
  std::string found;
  for (ifaddrs* i = all; i != nullptr && found.empty(); i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET || (i->ifa_flags & IFF_UP) == 0) continue;
    const in_addr a = reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr;
    if ((ntohl(a.s_addr) >> 24) == 127) continue;
    char text[INET_ADDRSTRLEN];
    if (::inet_ntop(AF_INET, &a, text, sizeof text)) found = text;
  }
  ::freeifaddrs(all);
  return found;
}

// A listening socket on `address`, port chosen by the system; its port in `port`.
int listen_on(const std::string& address, int& port) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s, 16) != 0) {
    ::close(s);
    return -1;
  }
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return s;
}

// A server elsewhere that redirects a program's request into the machine's own loopback
// listeners is refused before any request reaches them; one that redirects elsewhere is followed.
TEST(ClientBodies, ARedirectFromElsewhereNeverLeadsToThisMachinesOwnAddress) {
  const std::string outside = outside_address();
  if (outside.empty()) GTEST_SKIP() << "no address but loopback here";
  int remote_port = 0, local_port = 0;
  const int remote = listen_on(outside, remote_port);
  const int local = listen_on("127.0.0.1", local_port);
  ASSERT_GE(remote, 0);
  ASSERT_GE(local, 0);
  const std::string remote_url = "http://" + outside + ":" + std::to_string(remote_port);
  // The remote server: "/go?to=<url>" redirects there (307), anything else answers "remote".
  // The loopback one stands for the door: it answers "door" and counts the requests it read.
  std::atomic<bool> stop{false};
  std::atomic<int> door_requests{0};
  std::thread serving([&] {
    while (!stop) {
      pollfd p[2] = {{remote, POLLIN, 0}, {local, POLLIN, 0}};
      if (::poll(p, 2, 100) < 1) continue;
      for (int k = 0; k < 2; ++k) {
        if (p[k].revents == 0) continue;
        int c = ::accept4(p[k].fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        std::string head;
        char buf[4096];
        while (head.find("\r\n\r\n") == std::string::npos) {
          ssize_t n = ::recv(c, buf, sizeof buf, 0);
          if (n <= 0) break;
          head.append(buf, static_cast<std::size_t>(n));
        }
        std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 6\r\nConnection: close\r\n\r\nremote";
        if (k == 1) {
          if (!head.empty()) ++door_requests;
          reply = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\nConnection: close\r\n\r\ndoor";
        } else if (const std::size_t to = head.find("/go?to="); to != std::string::npos) {
          const std::string target = head.substr(to + 7, head.find(' ', to) - to - 7);
          reply = "HTTP/1.1 307 Temporary Redirect\r\nLocation: " + target +
                  "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        }
        (void)::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
        ::close(c);
      }
    }
  });
  const std::string port = std::to_string(local_port);
  for (const std::string& into : {"http://127.0.0.1:" + port + "/connect/mfa", "http://localhost:" + port + "/x",
                                  "http://127.0.0.1:" + port + "/proxy/tunnel/stop"}) {
    auto r = get(*make_client(), remote_url + "/go?to=" + into);
    if (r) {
      ADD_FAILURE() << into << ": " << r->status << " " << r->body;
      continue;
    }
    EXPECT_EQ(r.error().code(), "redirects") << r.error().text();
    EXPECT_NE(r.error().text().find("refused a redirect from another host to this machine's own address"),
              std::string::npos)
        << r.error().text();
  }
  EXPECT_EQ(door_requests.load(), 0);
  auto followed = get(*make_client(), remote_url + "/go?to=" + remote_url + "/here");
  ASSERT_TRUE(followed.has_value()) << followed.error().text();
  EXPECT_EQ(followed->status, 200);
  EXPECT_EQ(followed->body, "remote");
  stop = true;
  serving.join();
  ::close(remote);
  ::close(local);
}

TEST(ClientBodies, StreamingUploadAndDownloadAreByteExact) {
  EchoServer server;
  ASSERT_TRUE(server.ok());
  auto client = make_client();
  const std::size_t size = 3 * 1024 * 1024 + 17;
  const std::string expected = pattern(0, size);

  for (bool announce_size : {true, false}) {
    SCOPED_TRACE(announce_size ? "length given" : "chunked");
    std::size_t offset = 0;
    http::ClientRequest req;
    req.method = "PUT";
    req.url = server.url("/echo");
    req.body_source = [&](std::span<char> buf) -> base::Result<std::size_t> {
      std::size_t n = std::min<std::size_t>({buf.size(), size - offset, 70001});
      std::string piece = pattern(offset, n);
      std::copy(piece.begin(), piece.end(), buf.begin());
      offset += n;
      return n;
    };
    if (announce_size) req.body_size = static_cast<std::int64_t>(size);
    std::string received;
    int head_status = 0;
    std::size_t body_when_head = 1;
    req.on_head = [&](const http::ClientResponse& head) {
      head_status = head.status;
      body_when_head = received.size();
      return true;
    };
    req.body_sink = [&](std::string_view chunk) {
      received.append(chunk);
      return true;
    };
    auto r = client->send(req);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(head_status, 200);
    EXPECT_EQ(body_when_head, 0u);
    EXPECT_TRUE(r->body.empty());
    EXPECT_EQ(received.size(), size);
    EXPECT_TRUE(received == expected);
  }

  // The server's own bytes, streamed and collected.
  std::string streamed;
  http::ClientRequest down;
  down.url = server.url("/bytes?n=" + std::to_string(size));
  down.body_sink = [&](std::string_view chunk) {
    streamed.append(chunk);
    return true;
  };
  ASSERT_TRUE(client->send(down).has_value());
  EXPECT_TRUE(streamed == expected);
  auto collected = get(*client, down.url);
  ASSERT_TRUE(collected.has_value());
  EXPECT_TRUE(collected->body == expected);
}

TEST(ClientBodies, CallbacksThatGiveUp) {
  EchoServer server;
  ASSERT_TRUE(server.ok());
  auto client = make_client();

  http::ClientRequest down;
  down.url = server.url("/bytes?n=2000000");
  std::size_t got = 0;
  down.body_sink = [&](std::string_view chunk) {
    got += chunk.size();
    return got < 100000;
  };
  auto r = client->send(down);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), "aborted");

  down.body_sink = nullptr;
  down.on_head = [](const http::ClientResponse& head) { return head.status != 200; };
  r = client->send(down);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), "aborted");

  http::ClientRequest up;
  up.method = "POST";
  up.url = server.url("/echo");
  int calls = 0;
  up.body_source = [&](std::span<char> buf) -> base::Result<std::size_t> {
    if (++calls > 2) return base::fail_code("disk", "read failed: disk on fire");
    std::fill(buf.begin(), buf.begin() + 10, 'x');
    return 10;
  };
  r = client->send(up);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), "request-body");
  EXPECT_TRUE(base::has_code(r.error(), "disk"));
  EXPECT_EQ(r.error().text(), "Post \"" + up.url + "\": read failed: disk on fire");

  // A source that ends before the announced length would leave the server waiting.
  calls = 0;
  up.body_source = [&](std::span<char> buf) -> base::Result<std::size_t> {
    if (++calls > 1) return 0;
    std::fill(buf.begin(), buf.begin() + 10, 'x');
    return 10;
  };
  up.body_size = 100;
  r = client->send(up);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), "request-body");
  EXPECT_NE(r.error().text().find("10 of 100 bytes"), std::string::npos) << r.error().text();

  EXPECT_EQ(inspect(*client, server.url("/inspect"))["body_length"], 0);
}

TEST(ClientBodies, AKeptBodyBeyondItsBoundEndsTheExchangeAndOneWithinItIsWhole) {
  EchoServer server;
  ASSERT_TRUE(server.ok());
  auto client = make_client();
  constexpr std::size_t kBound = 1 << 20;
  struct Case {
    std::size_t size;
    bool chunked;
    bool kept;
  };
  // Announced beyond the bound (refused at the head), sent beyond it unannounced (refused as
  // it passes), and up to the bound either way (kept whole).
  const Case cases[] = {{kBound + 1, false, false}, {64 * kBound, true, false}, {kBound + 1, true, false},
                        {kBound, false, true},      {kBound, true, true},       {0, true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + (c.chunked ? " chunked" : " announced"));
    http::ClientRequest req;
    req.url = server.url("/bytes?n=" + std::to_string(c.size) + (c.chunked ? "&chunked=1" : ""));
    req.max_body_bytes = kBound;
    auto r = client->send(req);
    if (c.kept) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(r->body, pattern(0, c.size));
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), "too-large");
    EXPECT_EQ(r.error().text(), "Get \"" + req.url + "\": the reply is larger than 1048576 bytes");
  }
  // A body given to a sink is not bounded by it.
  http::ClientRequest streamed;
  streamed.url = server.url("/bytes?n=" + std::to_string(4 * kBound));
  streamed.max_body_bytes = kBound;
  std::size_t got = 0;
  streamed.body_sink = [&](std::string_view chunk) {
    got += chunk.size();
    return true;
  };
  auto r = client->send(streamed);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(got, 4 * kBound);
}

TEST(ClientBodies, MultipartFormParsedByTheServer) {
  EchoServer server;
  ASSERT_TRUE(server.ok());
  auto client = make_client();
  const std::size_t big = 1024 * 1024 + 3;

  for (bool announce_size : {true, false}) {
    SCOPED_TRACE(announce_size ? "length given" : "chunked");
    std::size_t offset = 0;
    http::MultipartForm form;
    form.add_field("note", "plain value");
    form.add_file("file", "abc-123", "application/octet-stream", std::string("\x00\x01\xff\r\n--x", 8));
    form.add_file_stream(
        "big", "big \"name\".bin", "",
        [&](std::span<char> buf) -> base::Result<std::size_t> {
          std::size_t n = std::min(buf.size(), big - offset);
          std::string piece = pattern(offset, n);
          std::copy(piece.begin(), piece.end(), buf.begin());
          offset += n;
          return n;
        },
        announce_size ? static_cast<std::int64_t>(big) : -1);
    http::ClientRequest req;
    req.method = "PUT";
    req.url = server.url("/multipart");
    req.header.set("Content-Type", "text/plain");  // the form's own type wins
    req.form = form;
    auto r = client->send(req);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    json info = json::parse(r->body);
    EXPECT_TRUE(info["content_type"].get<std::string>().starts_with("multipart/form-data; boundary="));
    EXPECT_EQ(info["chunked"], !announce_size);
    ASSERT_EQ(info["parts"].size(), 3u) << info.dump();
    json note = info["parts"][0], file = info["parts"][1], stream = info["parts"][2];
    EXPECT_EQ(note["name"], "note");
    EXPECT_TRUE(note["filename"].is_null());
    EXPECT_EQ(note["text"], "plain value");
    EXPECT_EQ(file["name"], "file");
    EXPECT_EQ(file["filename"], "abc-123");
    EXPECT_EQ(file["content_type"], "application/octet-stream");
    EXPECT_EQ(file["length"], 8);
    EXPECT_EQ(file["text"], std::string("\x00\x01\xc3\xbf\r\n--x", 9));  // latin-1 read back as UTF-8 JSON
    EXPECT_EQ(stream["name"], "big");
    EXPECT_EQ(stream["content_type"], "application/octet-stream");
    EXPECT_EQ(stream["length"], big);
    EXPECT_EQ(stream["is_pattern"], true);
    EXPECT_TRUE(stream["filename"].get<std::string>().find("big") == 0) << stream["filename"];
  }
}

TEST(ClientBodies, ConnectionsAreReused) {
  EchoServer server;
  ASSERT_TRUE(server.ok());
  auto client = make_client();
  int first = inspect(*client, server.url("/inspect"))["peer_port"];
  http::ClientRequest post;
  post.method = "POST";
  post.url = server.url("/inspect");
  post.body = "x";
  auto r = client->send(post);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(json::parse(r->body)["peer_port"], first);
  EXPECT_EQ(inspect(*client, server.url("/inspect"))["peer_port"], first);
}

// ---------------------------------------------------------------------------------------------

TEST(ClientConcurrency, OneClientManyThreads) {
  EchoServer server;
  ASSERT_TRUE(server.ok());
  http::ClientOptions opts;
  opts.cookie_jar = *http::CookieJar::create();
  auto client = make_client(opts);
  ASSERT_TRUE(get(*client, server.url("/set-cookie?c=k%3Dv")).has_value());

  std::atomic<int> good{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 15; ++i) {
          http::ClientRequest req;
          req.method = "POST";
          req.url = server.url(i % 2 ? "/inspect" : "/set-cookie?c=t" + std::to_string(t) + "%3D" + std::to_string(i));
          req.body = pattern(static_cast<std::size_t>(t * 1000 + i), 5000);
          auto r = client->send(req);
          if (r && r->status == 200 && (i % 2 == 0 || json::parse(r->body)["body_length"] == 5000)) ++good;
        }
      });
    }
  }
  EXPECT_EQ(good.load(), 8 * 15);
  std::string cookie = inspect(*client, server.url("/inspect"))["cookie"];
  EXPECT_NE(cookie.find("k=v"), std::string::npos);
  for (int t = 0; t < 8; ++t) EXPECT_NE(cookie.find("t" + std::to_string(t) + "=14"), std::string::npos) << cookie;
}

TEST(ClientErrors, HeadTimeoutLimitsTheWaitForTheHeadOnly) {
  EchoServer server;
  ASSERT_TRUE(server.ok());
  http::ClientOptions opts;
  opts.head_timeout = 300ms;
  opts.http1_only = true;
  auto client = make_client(opts);
  auto r = get(*client, server.url("/hang"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), "timeout");
  EXPECT_EQ(r.error().text(), "Get \"" + server.url("/hang") + "\": timeout awaiting response headers after 300ms");
  // A head that came in time lets a body, and a followed redirect, take as long as they need.
  auto big = get(*client, server.url("/redirect?to=" + server.url("/bytes?n=3000000")));
  ASSERT_TRUE(big.has_value()) << big.error().text();
  EXPECT_EQ(big->body, pattern(0, 3000000));
}

TEST(ClientErrors, AStallLimitEndsAnExchangeThatStopsMoving) {
  EchoServer server;
  ASSERT_TRUE(server.ok());
  auto client = make_client();
  http::ClientRequest req;
  req.url = server.url("/hang");
  req.stall_limit = std::chrono::seconds(1);
  auto r = client->send(req);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), "timeout");
  EXPECT_EQ(r.error().text(), "Get \"" + server.url("/hang") + "\": stalled: no data for 1s");
  // A body that keeps moving is not cut by it.
  req.url = server.url("/bytes?n=3000000");
  auto big = client->send(req);
  ASSERT_TRUE(big.has_value()) << big.error().text();
  EXPECT_EQ(big->body, pattern(0, 3000000));
}

TEST(ClientBodies, StreamedResponsesArePulledInPiecesAndMayStopEarly) {
  EchoServer server;
  ASSERT_TRUE(server.ok());
  std::shared_ptr<const http::Client> client = make_client();
  http::ClientRequest req;
  req.url = server.url("/bytes?n=2000000");
  auto res = http::send_streamed(client, req);
  ASSERT_TRUE(res.has_value()) << res.error().text();
  EXPECT_EQ(res->status, 200);
  std::string got;
  char buf[5000];
  for (;;) {
    auto n = res->body->read(buf);
    ASSERT_TRUE(n.has_value()) << n.error().text();
    if (*n == 0) break;
    got.append(buf, *n);
  }
  EXPECT_EQ(got, pattern(0, 2000000));

  auto early = http::send_streamed(client, req);
  ASSERT_TRUE(early.has_value());
  ASSERT_TRUE(early->body->read(buf).has_value());
  early->body->close();
  EXPECT_EQ(*early->body->read(buf), 0u);

  req.url = server.url("/hang");
  req.context = base::Context::with_timeout(base::Context(), 200ms);
  auto hung = http::send_streamed(client, req);
  ASSERT_FALSE(hung.has_value());
  EXPECT_EQ(hung.error().code(), "timeout");

  http::ClientRequest with_sink;
  with_sink.url = server.url("/bytes?n=1");
  with_sink.body_sink = [](std::string_view) { return true; };
  EXPECT_EQ(http::send_streamed(client, with_sink).error().code(), "bad-request");
}

}  // namespace
