// The launcher's route table in process, through both doors: which (method, route) needs the
// secret on the TCP door, what each answers without it, and that the window's door never asks.
#include "launcher/routes/mfa.h"
#include "launcher/routes/table.h"
#include "net/http/server.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/http/test_support.h"
#include "launch_test_support.h"
#include "net/http/memory_writer.h"

namespace {

using launch_test::TempDir;

http::Reply serve(const http::Handler& h, std::string method, std::string target, std::string body = "",
                  std::string secret_header = "") {
  http::Request r;
  std::string error;
  EXPECT_TRUE(http::Request::parse_target(target, r, &error)) << error;
  r.method = std::move(method);
  r.body = std::move(body);
  if (!secret_header.empty()) r.header.set("Secret", secret_header);
  http::MemoryWriter w;
  h(r, w);
  return w.take_reply();
}

struct RouteCase {
  std::string method;
  std::string path;
  bool needs_secret;
  // The reply on the TCP door without the secret (for a route that needs none, its own reply;
  // "*" for a body not looked at).
  int status;
  std::string body;
};

// Every route of the table. Routes without the secret that would end the process or block
// (stop, listen) need it, so each row is safe to run as it stands.
const std::vector<RouteCase> kRoutes = {
    {"GET", "/connect/apps", true, 401, "unauthorized\n"},
    {"POST", "/connect/apps", true, 401, "unauthorized\n"},
    {"DELETE", "/connect/apps", true, 401, "unauthorized\n"},
    {"GET", "/connect/deployments", true, 401, "unauthorized\n"},
    {"POST", "/connect/deployments", true, 401, "unauthorized\n"},
    {"PUT", "/connect/deployments", true, 401, "unauthorized\n"},
    {"DELETE", "/connect/deployments", true, 401, "unauthorized\n"},
    {"GET", "/connect/running", true, 401, "unauthorized\n"},
    {"POST", "/connect/running", true, 401, "unauthorized\n"},
    {"DELETE", "/connect/running", true, 401, "unauthorized\n"},
    {"GET", "/connect/bypass-cors-get-url", true, 401, "unauthorized\n"},
    {"PUT", "/connect/settings", true, 401, "unauthorized\n"},
    {"POST", "/connect/beforeStop", true, 401, "unauthorized\n"},
    {"POST", "/connect/stop", true, 401, "unauthorized\n"},
    {"POST", "/connect/update", true, 401, "unauthorized\n"},
    {"GET", "/connect/listen", true, 401, "unauthorized\n"},
    {"GET", "/connect/settings", false, 200, "{}"},
    {"GET", "/connect/info", false, 0, "*"},
    {"GET", "/connect/os", false, 0, "darwin"},
    {"GET", "/connect/mfa", false, 503, "window not ready"},
    {"POST", "/connect/mfa", false, 409, "no MFA sign-in is waiting\n"},
    {"GET", "/connect/update", false, 200, "*"},
    {"GET", "/connect/redirect", false, 400, "No URL provided\n"},
};

class RouteTable : public ::testing::Test {
 protected:
  TempDir dir;
  std::unique_ptr<launcher::LauncherState> state = launch_test::new_state(dir);
};

TEST_F(RouteTable, TheTcpDoorAsksForTheSecretWhereTheRouteNeedsIt) {
  http::Handler tcp = launcher::route_table(*state, true);
  for (const RouteCase& c : kRoutes) {
    SCOPED_TRACE(c.method + " " + c.path);
    http::Reply reply = serve(tcp, c.method, c.path);
    EXPECT_EQ(reply.status, c.status);
    if (c.body != "*") {
      EXPECT_EQ(reply.body, c.body);
    }
    // The launcher's own routes carry the CORS headers whatever they answer.
    EXPECT_EQ(reply.header.get("Access-Control-Allow-Origin"), "*");
    // A wrong secret, in the header or the query, is no secret.
    if (c.needs_secret) {
      EXPECT_EQ(serve(tcp, c.method, c.path, "", "wrong").status, 401);
      EXPECT_EQ(serve(tcp, c.method, c.path + "?secret=wrong").status, 401);
    }
  }
}

// The TCP door's header check refuses exactly the requests the routes themselves refuse, with
// the same reply, before anything else runs.
TEST_F(RouteTable, TheDoorsHeaderCheckAgreesWithTheRoutes) {
  launcher::DoorRouteTable door = launcher::door_route_table(*state);
  for (const RouteCase& c : kRoutes) {
    SCOPED_TRACE(c.method + " " + c.path);
    for (std::string secret : {"", "wrong", "secret"}) {
      http::Request head;
      ASSERT_TRUE(http::Request::parse_target(c.path, head));
      head.method = c.method;
      if (!secret.empty()) head.header.set("Secret", secret);
      http::MemoryWriter w;
      bool accepted = door.accept_head(head, w);
      http::Reply reply = w.take_reply();
      // A route may refuse at the header what its handler would refuse (an MFA result with
      // no sign-in waiting), with the same answer.
      const bool refused_as_the_route = !c.needs_secret && !accepted;
      EXPECT_EQ(accepted || refused_as_the_route, !c.needs_secret || secret == "secret") << secret;
      if (accepted) {
        EXPECT_EQ(reply.status, 0);
        continue;
      }
      EXPECT_EQ(reply.status, refused_as_the_route ? c.status : 401);
      EXPECT_EQ(reply.body, refused_as_the_route ? c.body : "unauthorized\n");
      EXPECT_EQ(reply.header.get("Access-Control-Allow-Origin"), "*");
    }
  }
}

TEST_F(RouteTable, EachRouteOnTheDoorTakesOnlyTheBodyItReads) {
  launcher::DoorRouteTable door = launcher::door_route_table(*state);
  struct Case {
    const char* method;
    const char* path;
    std::size_t limit;
  };
  const Case cases[] = {
      {"POST", "/connect/apps", http::kMaxBodyBytes},     {"DELETE", "/connect/apps", http::kMaxBodyBytes},
      {"POST", "/connect/deployments", http::kMaxBodyBytes}, {"PUT", "/connect/settings", http::kMaxBodyBytes},
      {"POST", "/connect/running", http::kMaxBodyBytes},  {"POST", "/connect/update", http::kMaxBodyBytes},
      {"POST", "/connect/mfa", launcher::kMfaResultLimit}, {"GET", "/connect/apps", 0},
      {"GET", "/connect/os", 0},                          {"GET", "/connect/mfa", 0},
      {"POST", "/connect/stop", 0},                       {"GET", "/connect/index.html", 0},
      {"POST", "/swagger/", 0},                           {"POST", "/proxy/vm/setup", 0},
      {"GET", "/no/such/file", 0},
  };
  for (const Case& c : cases) {
    http::Request head;
    ASSERT_TRUE(http::Request::parse_target(c.path, head));
    head.method = c.method;
    EXPECT_EQ(door.body_limit(head), c.limit) << c.method << " " << c.path;
  }
}

// Over a real socket: an install without the secret is refused at its header, the 400 MB its
// header announces never being sent; with the secret the same header reaches the route.
TEST_F(RouteTable, ARefusedInstallIsAnsweredBeforeItsBody) {
  launcher::DoorRouteTable door = launcher::door_route_table(*state);
  http::ServerOptions options;
  options.accept_head = door.accept_head;
  options.stream_body = door.stream_body;
  http::test::TestServer server(door.handler, options);
  http::test::RawClient client(server.port());
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(client.send("POST /connect/apps HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 400000000\r\n\r\n"));
  std::string reply = client.read_all();
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 401 ")) << reply;
  EXPECT_NE(reply.find("unauthorized"), std::string::npos) << reply;

  http::test::RawClient allowed(server.port());
  ASSERT_TRUE(allowed.send("POST /connect/apps HTTP/1.1\r\nHost: 127.0.0.1\r\nSecret: secret\r\n"
                           "Content-Length: 5\r\n\r\nshort"));
  reply = allowed.read_until("tampered with.");
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 400 ")) << reply;
}

TEST_F(RouteTable, TheSecretInHeaderOrQueryOpensAGuardedRoute) {
  http::Handler tcp = launcher::route_table(*state, true);
  for (const auto& reply : {serve(tcp, "GET", "/connect/apps", "", "secret"),
                            serve(tcp, "GET", "/connect/apps?secret=secret")}) {
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "{}");
  }
  http::Reply put = serve(tcp, "PUT", "/connect/settings", R"({"sortDeps":true})", "secret");
  EXPECT_EQ(put.status, 200);
  EXPECT_EQ(serve(tcp, "GET", "/connect/settings").body,
            R"({"applicationPort":0,"preferredBrowser":null,"connectUpdateBaseURL":"","sortDeps":true})");
}

TEST_F(RouteTable, TheWindowDoorNeverAsksForTheSecret) {
  http::Handler window = launcher::route_table(*state, false);
  EXPECT_EQ(serve(window, "GET", "/connect/apps").body, "{}");
  EXPECT_EQ(serve(window, "GET", "/connect/running").body, "{}");
  // Without a window the geometry cannot be saved: the route ran, it was not refused.
  http::Reply before_stop = serve(window, "POST", "/connect/beforeStop");
  EXPECT_EQ(before_stop.status, 503);
  EXPECT_EQ(before_stop.body, "window not ready");
  EXPECT_EQ(serve(window, "DELETE", "/connect/running").status, 412);
}

TEST_F(RouteTable, TheRunningApplicationsRepliesAllowNoOtherOrigin) {
  launcher::appServerSetup setup;
  setup.configuration = std::make_shared<launcher::LaunchConfig>();
  setup.http_handler = [](http::Request&, http::ResponseWriter& w) { (void)w.write("app page"); };
  state->set_running(std::make_shared<launcher::appServer>(std::move(setup)));
  http::Handler tcp = launcher::route_table(*state, true);
  http::Reply page = serve(tcp, "GET", "/config.js");
  EXPECT_EQ(page.body, "app page");
  EXPECT_FALSE(page.header.has("Access-Control-Allow-Origin"));
  EXPECT_EQ(serve(tcp, "GET", "/connect/os").header.get("Access-Control-Allow-Origin"), "*");
}

}  // namespace
