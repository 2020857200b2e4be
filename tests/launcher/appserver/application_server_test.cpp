// The application server: its handler chain over a real bundle archive, served by the real
// TCP door and checked with curl; the reply functions; construction and stop.
#include "launcher/reply/reply.h"
#include "launcher/routes/state.h"
#include "launcher/appserver/application_server.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "net/http/test_support.h"
#include "base/log.h"
#include "launch_test_support.h"
#include "launcher/bundles/bundle.h"
#include "launcher/bundles/zipfs.h"
#include "net/http/memory_writer.h"
#include "tunnels/forwarders.h"
#include "tunnels/tcp.h"

using launch_test::TempDir;

namespace {

// The expected bodies are read back from this map. It has a start page, three file types and a
// file in a subfolder, but nothing under "proxy", so a proxy path that falls through to the files
// is answered with 404.
const std::map<std::string, std::string> kFiles = {
    {"index.html", "<!DOCTYPE html><html><head><title>Portal</title></head><body>portal</body></html>"},
    {"app.js", "console.log('portal');"},
    {"style.css", "body { color: red; }"},
    {"data/info.json", "{\"a\":1}"},
};

// The archive stays in memory and is handed over as a shared pointer, so the reader can share its
// ownership. A failure to open marks the test as failed and gives null.
std::shared_ptr<http::FileSystem> zip_fs(const std::map<std::string, std::string>& files) {
  auto bytes = std::make_shared<const std::string>(launch_test::make_zip(files));
  auto fs = launcher::open_zip_fs_reader("Varnic.zip", bytes);
  EXPECT_TRUE(fs.has_value());
  return fs ? *fs : nullptr;
}

// `manager`, when given, instead of the one every server of these tests shares.
std::unique_ptr<launcher::appServer> make_server(const std::map<std::string, std::string>& files,
                                                 std::shared_ptr<tunnels::Manager> manager = nullptr) {
  launcher::appServerSetup setup;
  setup.files = zip_fs(files);
  setup.configuration = std::make_shared<launcher::LaunchConfig>();
  // The deployment and the version come back as appName and connectVersion in the generated
  // /config.js.
  setup.configuration->deployment = "Acme";
  setup.configuration->connect_version = "4.0.16";
  // One manager for every server of these tests: its key takes a while to make.
  static const std::shared_ptr<tunnels::Manager> shared = [] {
    auto m = tunnels::new_manager();
    EXPECT_TRUE(m.has_value());
    return m ? *m : nullptr;
  }();
  // stop() closes the manager a server was given, so stopping a server that uses the shared one
  // ends it for later servers of the same process. A test can pass its own manager to avoid that.
  setup.tun_manager = manager ? std::move(manager) : shared;
  setup.content_security_policy = "default-src 'self'; child-src 'self' http://127.0.0.1:8080";
  return std::make_unique<launcher::appServer>(std::move(setup));
}

// Collects every header line of that name, so a policy sent twice, or cache rules joined into one
// line, would be noticed.
std::vector<std::string> values(const http::test::HttpReply& r, const std::string& name) {
  std::vector<std::string> out;
  auto [a, b] = r.headers.equal_range(name);
  for (auto it = a; it != b; ++it) out.push_back(it->second);
  return out;
}

// Sends the process-wide log to a file while it lives, so create it before the call whose log line
// is wanted. The destructor body switches back to stderr before the members, and with them the
// folder, are destroyed.
class TempLog {
 public:
  TempLog() : path_(dir_.str() + "/launcher.log") { EXPECT_TRUE(base::set_log_file(path_).has_value()); }
  ~TempLog() { base::reset_log_to_stderr(); }
  std::string text() const { return launch_test::read_file(path_); }

 private:
  // Must stay ahead of path_, which the constructor builds from it.
  TempDir dir_;
  std::string path_;
};

}  // namespace

TEST(ApplicationServer, EveryReplyCarriesThePolicyAndCacheControl) {
  auto s = make_server(kFiles);
  http::test::TestServer server([&s](http::Request& r, http::ResponseWriter& w) { s->serve_http(r, w); });
  struct Case {
    const char* method;
    const char* path;
    int status;
  };
  // Successes, bad bodies, a failed sign-in, a missing VM server and absent files are mixed on
  // purpose: the headers have to be set ahead of routing, whatever the outcome.
  const Case cases[] = {
      {"GET", "/", 200},
      {"GET", "/config.js", 200},
      {"GET", "/app.js", 200},
      {"GET", "/missing.js", 404},
      {"POST", "/proxy/vm/setup", 400},
      {"GET", "/proxy/tunnel/info?id=vm1", 200},
      {"GET", "/proxy/oauth/box/accesstoken", 500},
      {"DELETE", "/proxy/oauth", 400},
      {"GET", "/proxy/drives/providers", 200},
      {"GET", "/proxy/drives", 424},
      // A path whose method matches no route goes to the bundle's file server.
      {"PUT", "/proxy/drive", 404},
      {"POST", "/config.js", 404},
      // The bundle's file system opens no folders: to its file server they are absent.
      {"GET", "/data/", 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    auto r = http::test::curl(std::string("-X ") + c.method, server.url(c.path));
    EXPECT_EQ(r.status, c.status);
    // Comparing whole lists proves that the policy comes exactly once and that the cache rules are
    // three separate lines in this order.
    EXPECT_EQ(values(r, "content-security-policy"),
              (std::vector<std::string>{"default-src 'self'; child-src 'self' http://127.0.0.1:8080"}));
    EXPECT_EQ(values(r, "cache-control"), (std::vector<std::string>{"no-cache", "no-store", "must-revalidate"}));
  }
}

TEST(ApplicationServer, ServesTheStartPageAndFilesWithTheirTypes) {
  auto s = make_server(kFiles);
  http::test::TestServer server([&s](http::Request& r, http::ResponseWriter& w) { s->serve_http(r, w); });
  auto index = http::test::curl("", server.url("/"));
  EXPECT_EQ(index.status, 200);
  EXPECT_EQ(index.body, kFiles.at("index.html"));
  EXPECT_EQ(index.header("content-type"), "text/html; charset=utf-8");

  struct Case {
    const char* path;
    const char* file;
    const char* type;
  };
  // The type follows the file's extension; the JSON file gets no charset, unlike the script and
  // the style sheet.
  for (const Case& c : {Case{"/app.js", "app.js", "text/javascript; charset=utf-8"},
                        Case{"/style.css", "style.css", "text/css; charset=utf-8"},
                        Case{"/data/info.json", "data/info.json", "application/json"}}) {
    auto r = http::test::curl("", server.url(c.path));
    EXPECT_EQ(r.status, 200) << c.path;
    EXPECT_EQ(r.body, kFiles.at(c.file)) << c.path;
    EXPECT_EQ(r.header("content-type"), c.type) << c.path;
  }

  // The bundle has no config.js: the server writes this script from its launch configuration. Its
  // type is application/javascript, where bundled scripts get text/javascript.
  auto script = http::test::curl("", server.url("/config.js"));
  EXPECT_EQ(script.body,
            R"(var settings = {"appName":"Acme","baseUrl":"","connectVersion":"4.0.16","regToken":"","webview":false};)");
  EXPECT_EQ(script.header("content-type"), "application/javascript; charset=utf-8");
}

TEST(ApplicationServer, BundleWithoutStartPageAnswersPageNotFound) {
  TempLog log;
  // Without index.html in the archive, "/" has nothing to serve.
  auto s = make_server({{"app.js", "x"}});
  http::MemoryWriter w;
  http::Request r;
  r.method = "GET";
  r.path = "/";
  s->serve_http(r, w);
  EXPECT_EQ(w.reply().status, 404);
  EXPECT_EQ(w.reply().body, "Page Not Found\n");
  EXPECT_EQ(w.reply().header.get("Content-Type"), "text/plain; charset=utf-8");
  // The log quotes the message without the newline that ends the body.
  EXPECT_NE(log.text().find(" 404 - \"Page Not Found\"\n"), std::string::npos);
}

TEST(ReplyFunctions, WriteTheirBodiesExactly) {
  TempLog log;
  {
    http::MemoryWriter w;
    // The text is sent as it is with a newline added, while the log line puts it in quotes and
    // escapes the quotes inside.
    launcher::http_err(w, "no local VM server \"here\"", 424);
    EXPECT_EQ(w.reply().status, 424);
    EXPECT_EQ(w.reply().body, "no local VM server \"here\"\n");
    EXPECT_EQ(w.reply().header.get("X-Content-Type-Options"), "nosniff");
    EXPECT_NE(log.text().find("424 - \"no local VM server \\\"here\\\"\""), std::string::npos);
  }
  {
    http::MemoryWriter w;
    launcher::send_error_json(w, base::Error("Invalid <host> & port"), 500);
    const std::string body = R"({"code":"","error":"Invalid \u003chost\u003e \u0026 port"})";
    EXPECT_EQ(w.reply().status, 500);
    EXPECT_EQ(w.reply().body, body);
    EXPECT_EQ(w.reply().header.get("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(w.reply().header.get("Content-Length"), std::to_string(body.size()));
  }
  {
    http::MemoryWriter w;
    // Absent ports are written as null, not left out; the resulting object is 40 bytes long.
    launcher::send_json(w, tunnels::Info{"vm1", false, std::nullopt});
    EXPECT_EQ(w.reply().status, 200);
    EXPECT_EQ(w.reply().body, R"({"id":"vm1","active":false,"ports":null})");
    EXPECT_EQ(w.reply().header.get("Content-Length"), "40");
  }
  {
    // A value the encoder refuses is answered through the JSON error body.
    http::MemoryWriter w;
    // JSON has no NaN. The reply can still become a 500 only if encoding finishes before the
    // status and headers go out.
    launcher::send_json(w, std::vector<double>{std::nan("")});
    EXPECT_EQ(w.reply().status, 500);
    EXPECT_EQ(w.reply().body, R"({"code":"","error":"json: unsupported value: NaN"})");
  }
}

TEST(ReplyFunctions, ReadJSONAnswersABadBodyOnce) {
  struct Mount {
    std::string drive;
    static constexpr auto json_fields() { return base::Fields{base::json::field("drive", &Mount::drive)}; }
  };
  http::Request r;
  r.body = "{";
  http::MemoryWriter w;
  Mount m;
  // On a bad body read_json writes the 400 reply itself and returns the error, so a handler should
  // just return and not write a second answer.
  auto ok = launcher::read_json(w, r, m);
  ASSERT_FALSE(ok.has_value());
  // Asks the parser for its own message, so the test does not fix that wording. The full text is
  // the prefix, the raw body "{", a colon and the parser's message.
  std::string decoder = base::json::parse("{").error().text();
  EXPECT_EQ(ok.error().text(), "bad request body: {: " + decoder);
  EXPECT_EQ(w.reply().status, 400);
  auto body = base::json::parse(w.reply().body);
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ(body->find("code")->as_string(), "");
  EXPECT_EQ(body->find("error")->as_string(), "bad request body: {: " + decoder);

  r.body = R"({"drive":"Home"})";
  http::MemoryWriter w2;
  ASSERT_TRUE(launcher::read_json(w2, r, m).has_value());
  EXPECT_EQ(m.drive, "Home");
  // On success nothing has been written, which leaves status and headers to the handler.
  EXPECT_FALSE(w2.wrote_header());
}

TEST(ApplicationServer, StopClosesTheTunnelManager) {
  auto manager = tunnels::new_manager();
  ASSERT_TRUE(manager.has_value());
  // Gets a manager of its own because the test shuts it down.
  auto s = make_server(kFiles, *manager);
  // An unknown id gives an inactive entry instead of an error, and asking for it adds nothing to
  // the list checked next.
  EXPECT_EQ(s->tun_manager()->get_info("vm1"), (tunnels::Info{"vm1", false, std::nullopt}));
  EXPECT_TRUE(s->tun_manager()->get_all_infos().empty());
  EXPECT_TRUE(s->stop().has_value());
  // The error text shows that the call is refused because of the shutdown, not because of a failed
  // connection to that address.
  auto after = s->tun_manager()->connect("vm1", "127.0.0.1:1", "");
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error().text(), "Application shut down");
  // Stopping again succeeds, so callers need not track whether it has already happened.
  EXPECT_TRUE(s->stop().has_value());
  EXPECT_EQ(s->vm_server(), nullptr);
}

TEST(ApplicationServer, EveryProxyRouteHasItsHandler) {
  auto s = make_server(kFiles);
  // The requests carry no body or parameters, so many handlers will answer with an error. That is
  // fine here: the test only asks whether a handler was reached.
  const std::pair<const char*, const char*> routes[] = {
      {"GET", "/proxy/tunnel/certificate"}, {"GET", "/proxy/tunnel/info"},  {"POST", "/proxy/tunnel/forward"},
      {"POST", "/proxy/tunnel/direct"},     {"POST", "/proxy/tunnel/stop"}, {"POST", "/proxy/vm/setup"},
      {"GET", "/proxy/vm/ws"},              {"POST", "/proxy/vm/refresh"},  {"GET", "/proxy/drives/providers"},
      {"GET", "/proxy/drives"},             {"GET", "/proxy/drive/mounted"}, {"POST", "/proxy/drive"},
      {"DELETE", "/proxy/drive"},           {"GET", "/proxy/oauth/dropbox"}, {"GET", "/proxy/oauth/onedrive"},
      {"GET", "/proxy/oauth/googledrive"},  {"GET", "/proxy/oauth/box"},
      {"GET", "/proxy/oauth/dropbox/accesstoken"}, {"GET", "/proxy/oauth/box/accesstoken"},
      {"POST", "/proxy/sftp"},              {"POST", "/proxy/sftprw"},      {"GET", "/proxy/oauth"},
      {"DELETE", "/proxy/oauth"},
  };
  for (const auto& [method, path] : routes) {
    http::Request r;
    r.method = method;
    ASSERT_TRUE(http::Request::parse_target(path, r));
    r.header.set("Host", "127.0.0.1:8080");
    http::MemoryWriter w;
    s->serve_http(r, w);
    // 501 means "not implemented", so it would point to a route without a working handler.
    EXPECT_NE(w.reply().status, 501) << method << " " << path;
    // The bundle has no such file: a route that fell through would answer 404.
    EXPECT_NE(w.reply().status, 404) << method << " " << path;
  }
}

TEST(ApplicationServer, StopEndsEachVMsForwardersWithTheirConnections) {
  auto s = make_server(kFiles);
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  // The one forwarded connection's channel is a socket whose far end the test holds.
  auto opener = [near = fds[0]](const std::string&, const std::string&) mutable
      -> base::Result<std::unique_ptr<tunnels::Conn>> {
    // The exchange below leaves -1 behind, so the descriptor has one owner and a second call fails
    // instead of handing it out again.
    if (near < 0) return base::fail("one channel only");
    return tunnels::conn_of(std::make_unique<tunnels::TcpConn>(std::exchange(near, -1)));
  };
  // Port 0 lets the system choose a free port, which is read back for the client to dial.
  auto listener = tunnels::TcpListener::listen(tunnels::ltcp_addr(0));
  ASSERT_TRUE(listener);
  const std::uint16_t port = (*listener)->port();
  auto forwarder = tunnels::PortForwarder::start_with("tcp", "127.0.0.1:22", opener, "vm:22", std::move(*listener),
                                                      tunnels::ltcp_addr(port));
  // Registering the forwarder under a VM id is what lets stop() find and end it.
  s->add_vm_forwarder("vm1", forwarder);
  auto client = tunnels::dial_tcp("127.0.0.1", port, std::chrono::seconds(10));
  ASSERT_TRUE(client);
  // A byte through: the connection is being forwarded.
  std::vector<std::uint8_t> one{'x'};
  ASSERT_TRUE((*client)->write_all(one));
  char got = 0;
  // Blocks until the byte has crossed the forwarder. Without this wait, stop() could run before
  // the connection was set up and the closing checks would prove little.
  ASSERT_EQ(::read(fds[1], &got, 1), 1);

  EXPECT_TRUE(s->stop().has_value());
  // Checked straight after stop() returns, so the forwarder must have ended by then and not some
  // time later.
  EXPECT_TRUE(forwarder->done().raised());
  EXPECT_TRUE(s->vm_forwarders_empty());
  // Both ends of the forwarded connection have been closed.
  std::vector<std::uint8_t> buf(8);
  auto n = (*client)->read(buf);
  // A closed connection may show up as an error, such as a reset, or as a clean end with 0 bytes;
  // both count.
  EXPECT_TRUE(!n || *n == 0);
  // A read of 0 is the end of the stream and proves that the forwarder closed its end of the pair.
  EXPECT_EQ(::read(fds[1], &got, 1), 0);
  ::close(fds[1]);
}

TEST(SpawnApplicationServer, TakesIdsInOrderAndSetsTheProgramVersion) {
  TempDir dir;
  auto state = launch_test::new_state(dir);
  state->set_port(8080);
  // The bundle's name carries 4_2_1, yet connect_version below becomes 4.0.16: the version does
  // not come from the bundle's name.
  std::string bundle = launch_test::make_bundle("portal_4_2_1_rc2", launch_test::make_zip(kFiles));
  std::string path = dir.str() + "/1.szip";
  launch_test::write_file(path, bundle);

  auto config = std::make_shared<launcher::LaunchConfig>();
  config->base_url = "https://acme.example";
  auto first = state->spawn_application_server(path, config);
  ASSERT_TRUE(first.has_value()) << first.error().text();
  EXPECT_EQ((*first)->id(), 0u);
  // The server keeps the very object passed in and fills in the version there, so the caller sees
  // the change.
  EXPECT_EQ((*first)->configuration(), config);
  EXPECT_EQ(config->connect_version, "4.0.16");
  EXPECT_TRUE((*first)->webview());
  EXPECT_EQ((*first)->port(), 8080);

  http::MemoryWriter w;
  http::Request r;
  r.method = "GET";
  r.path = "/";
  (*first)->serve_http(r, w);
  EXPECT_EQ(w.reply().body, kFiles.at("index.html"));
  std::string csp = w.reply().header.get("Content-Security-Policy");
  // The base URL appears twice, as https and as wss, so that the page may open web sockets to the
  // same host.
  EXPECT_NE(csp.find("connect-src 'self' blob: https://acme.example/ wss://acme.example/"), std::string::npos);
  EXPECT_NE(csp.find("http://127.0.0.1:8080"), std::string::npos);

  auto second = state->spawn_application_server(path, std::make_shared<launcher::LaunchConfig>());
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ((*second)->id(), 1u);

  // A bundle that fails verification leaves no server and takes no id.
  std::string tampered = bundle;
  // Flips one bit in the last byte, enough to make verification fail. Ids 0 and 1 are in use, so
  // the next one stays 2.
  tampered.back() ^= 1;
  launch_test::write_file(dir.str() + "/2.szip", tampered);
  EXPECT_FALSE(state->spawn_application_server(dir.str() + "/2.szip", config).has_value());
  EXPECT_EQ(state->next_app_id(), 2u);

  // A failure after the id was taken still uses it up.
  state->cache.close();
  // The untouched bundle at this path still passes verification and takes id 2 before the closed
  // cache makes the call fail, so the next id is 3.
  auto third = state->spawn_application_server(path, std::make_shared<launcher::LaunchConfig>());
  ASSERT_FALSE(third.has_value());
  EXPECT_EQ(state->next_app_id(), 3u);
}
