/*
 * Checks how a Router picks one handler for a request: routes are tried in the order they were
 * registered, and a request that fits none gets a 404. Handlers made by named() write their own
 * name and the path they were given, so one string shows both which route answered and whether a
 * prefix had been stripped. Most tests build a table, pass it requests through serve(), which
 * works in memory, and compare the body. Middleware is watched through a log vector that the
 * wrapped handlers append to. The last test sends the same kind of requests with curl to a running
 * server.
 */
#include "net/http/router.h"

#include <gtest/gtest.h>

#include <mutex>

#include "net/http/memory_writer.h"
#include "net/http/test_support.h"

namespace http {
namespace {

// Each handler answers its own name, so a reply tells which route served.
Handler named(std::string name) {
  // The name is captured by value because the handler outlives this call. The path is read when
  // the request is served, so a surrounding strip_prefix() shows in the reply.
  return [name](Request& req, ResponseWriter& w) {
    (void)w.write(name + " " + req.path);
  };
}

Reply serve(const Router& r, std::string method, std::string target) {
  Request req;
  req.method = std::move(method);
  // Fills in the path and the query from the target. A failed parse is reported, but the request
  // is still served.
  EXPECT_TRUE(Request::parse_target(target, req)) << target;
  MemoryWriter w;
  r.serve(req, w);
  return w.take_reply();
}

// A table shaped like the launcher's: a group, then prefixes, then the catch-all.
Router launcher_like(std::vector<std::string>* log = nullptr) {
  Router r;
  // The group is a separate object that dies when this function returns, yet routes and middleware
  // added to it afterwards must still act through r. The tests rely on that link.
  Router connect = r.group("/connect");
  if (log != nullptr) {
    connect.use([log](Handler next) {
      return [log, next](Request& req, ResponseWriter& w) {
        log->push_back("group " + req.path);
        next(req, w);
      };
    });
  }
  connect.handle("/apps", named("getApps")).method("GET");
  connect.handle("/apps", named("newApp")).method("POST");
  connect.handle("/apps", named("deleteApp")).method("delete");  // methods are upper-cased
  connect.handle("/listen", named("webSocket"));                 // any method
  // Must come before the plain "/redirect" route, which would also accept mode=fast and, if first,
  // hide this one.
  connect.handle("/redirect", named("redirectWithMode")).method("GET").query("mode", "fast");
  connect.handle("/redirect", named("redirect")).method("GET");
  // Registered after the group, so it gets what the group's routes pass over: PATCH /connect/apps
  // arrives here and the frontend sees "/apps".
  r.handle_prefix("/connect", strip_prefix("/connect", named("frontend")));
  r.handle_prefix("/swagger", strip_prefix("/swagger", named("swagger")));
  // Every path starts with "/", so a route registered after this one would not be reached.
  r.handle_prefix("/", named("catchAll"));
  return r;
}

TEST(Router, MatchOrder) {
  Router r = launcher_like();
  struct Case {
    std::string method, target, body;
  } cases[] = {
      {"GET", "/connect/apps", "getApps /connect/apps"},
      {"POST", "/connect/apps", "newApp /connect/apps"},
      {"DELETE", "/connect/apps", "deleteApp /connect/apps"},
      // Path matches, method does not: passed over, no 405; the frontend prefix takes it.
      {"PATCH", "/connect/apps", "frontend /apps"},
      {"GET", "/connect/apps/", "frontend /apps/"},  // exact means exact
      {"PUT", "/connect/listen", "webSocket /connect/listen"},
      {"GET", "/connect/redirect?mode=fast", "redirectWithMode /connect/redirect"},
      {"GET", "/connect/redirect?mode=slow", "redirect /connect/redirect"},
      {"GET", "/connect/redirect?other=fast", "redirect /connect/redirect"},
      {"GET", "/connect", "frontend "},
      {"GET", "/connect?secret=abc", "frontend "},
      {"GET", "/connectx/y", "frontend x/y"},  // a prefix is plain text
      {"GET", "/connect/swagger/index.html", "frontend /swagger/index.html"},
      {"GET", "/swagger/", "swagger /"},
      {"GET", "/", "catchAll /"},
      {"POST", "/config.js", "catchAll /config.js"},
  };
  for (const auto& c : cases) {
    Reply reply = serve(r, c.method, c.target);
    EXPECT_EQ(reply.body, c.body) << c.method << " " << c.target;
  }
}

// find() names the handler serve() would run, without running it or its middleware.
TEST(Router, FindNamesTheServingRoutesHandler) {
  std::vector<std::string> log;
  Router r = launcher_like(&log);
  // Only the first element names std::pair; the later braces take their type from it.
  for (auto [method, target] : {std::pair{"GET", "/connect/apps"}, {"PATCH", "/connect/apps"},
                                {"GET", "/connect/redirect?mode=fast"}, {"GET", "/nowhere"}}) {
    Request req;
    req.method = method;
    ASSERT_TRUE(Request::parse_target(target, req));
    const Handler* h = r.find(req);
    ASSERT_NE(h, nullptr) << target;
    MemoryWriter direct;
    (*h)(req, direct);
    // The direct call above bypasses the middleware, while this serve() runs it. Of the four
    // requests only the first and third match a route in the group, hence two log entries.
    EXPECT_EQ(direct.take_reply().body, serve(r, method, target).body) << method << " " << target;
  }
  // Group middleware ran only for serve()'s calls.
  EXPECT_EQ(log, (std::vector<std::string>{"group /connect/apps", "group /connect/redirect"}));
  Router empty;
  Request req;
  req.method = "GET";
  req.path = "/";
  EXPECT_EQ(empty.find(req), nullptr);
}

TEST(Router, UnmatchedAnswers404) {
  Router r;
  r.handle("/only", named("only")).method("GET");
  Router g = r.group("/g");
  g.handle("/x", named("gx"));
  // A wrong method, an unknown path, and a path that enters the group but fits none of its routes
  // all end in the same reply.
  for (auto [method, target] : {std::pair{"POST", "/only"}, {"GET", "/other"}, {"GET", "/g/y"}}) {
    Reply reply = serve(r, method, target);
    EXPECT_EQ(reply.status, 404) << target;
    EXPECT_EQ(reply.body, "404 page not found\n") << target;
    EXPECT_EQ(reply.header.get("Content-Type"), "text/plain; charset=utf-8");
  }
  EXPECT_EQ(serve(r, "GET", "/g/x").body, "gx /g/x");
}

TEST(Router, QueryMatcherNeedsEveryPair) {
  Router r;
  r.add().path("/q").query("a", "1").query("b", "two words").handler(named("both"));
  // Serves a=1, a= and a=2 alike, but passes over a request that has no "a", which then falls to
  // the plain route.
  r.add().path("/q").query("a", "").handler(named("hasA"));
  r.add().path("/q").handler(named("plain"));
  EXPECT_EQ(serve(r, "GET", "/q?b=two+words&a=1").body, "both /q");
  EXPECT_EQ(serve(r, "GET", "/q?a=1").body, "hasA /q");
  EXPECT_EQ(serve(r, "GET", "/q?a=").body, "hasA /q");
  EXPECT_EQ(serve(r, "GET", "/q?b=two+words").body, "plain /q");
  // The first value of a key is the one compared.
  EXPECT_EQ(serve(r, "GET", "/q?a=2&a=1&b=two%20words").body, "hasA /q");
}

TEST(Router, MiddlewareWrapsOnlyMatchedRoutesInOrder) {
  std::vector<std::string> log;
  Router r;
  // Three layers: tag() makes a middleware, the middleware takes the next handler, and the result
  // logs before calling it. The log therefore lists the outermost wrapper first.
  auto tag = [&log](std::string name) -> Middleware {
    return [&log, name](Handler next) {
      return [&log, name, next](Request& req, ResponseWriter& w) {
        log.push_back(name);
        next(req, w);
      };
    };
  };
  r.use(tag("root1"));
  r.use(tag("root2"));
  Router g = r.group("/g");
  g.use(tag("group"));
  g.handle("/x", [&log](Request&, ResponseWriter&) { log.push_back("handler"); }).use(tag("route"));
  r.handle("/y", [&log](Request&, ResponseWriter&) { log.push_back("y"); });

  serve(r, "GET", "/g/x");
  EXPECT_EQ(log, (std::vector<std::string>{"root1", "root2", "group", "route", "handler"}));
  log.clear();
  serve(r, "GET", "/y");  // outside the group: no group middleware
  EXPECT_EQ(log, (std::vector<std::string>{"root1", "root2", "y"}));
  log.clear();
  serve(r, "GET", "/g/none");  // a group passed through leaves no trace; 404 has no middleware
  EXPECT_TRUE(log.empty());
}

TEST(Router, GroupMiddlewareDoesNotRunOnFallThrough) {
  std::vector<std::string> log;
  Router r = launcher_like(&log);
  serve(r, "GET", "/connect/apps");
  // The path lies under the group, but no route there takes PATCH, so the frontend prefix answers
  // and the log keeps its single entry.
  serve(r, "PATCH", "/connect/apps");
  EXPECT_EQ(log, (std::vector<std::string>{"group /connect/apps"}));
}

TEST(Router, NestedGroups) {
  Router r;
  Router a = r.group("/a");
  Router b = a.group("/b");
  b.handle("/c", named("abc"));
  // The prefix is relative to the group, so it means "/a/" here. It follows the nested group,
  // which gets the first try; "/a/b/d" fits nothing there and comes back to this route, with its
  // path unstripped.
  a.handle_prefix("/", named("a-rest"));
  EXPECT_EQ(serve(r, "GET", "/a/b/c").body, "abc /a/b/c");
  EXPECT_EQ(serve(r, "GET", "/a/b/d").body, "a-rest /a/b/d");
  EXPECT_EQ(serve(r, "GET", "/b/c").status, 404);
}

TEST(Router, StripPrefixRestoresThePath) {
  std::string seen;
  Handler h = strip_prefix("/swagger", [&seen](Request& req, ResponseWriter&) { seen = req.path; });
  Request req;
  req.method = "GET";
  req.path = "/swagger/swagger.json";
  MemoryWriter w;
  h(req, w);
  EXPECT_EQ(seen, "/swagger.json");
  // The shortened path lasts only while the inner handler runs; code that uses the request
  // afterwards sees the full path again.
  EXPECT_EQ(req.path, "/swagger/swagger.json");

  Request other;
  other.path = "/elsewhere";
  MemoryWriter w2;
  // A path without the prefix is answered with 404 by the wrapper.
  h(other, w2);
  EXPECT_EQ(w2.reply().status, 404);
}

TEST(Router, ServesOverTheNetworkDoor) {
  Router r = launcher_like();
  // Declared after the router, so the server is destroyed before it.
  test::TestServer server(r);
  auto ok = test::curl("-X PATCH", server.url("/connect/apps"));
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "frontend /apps");
  Router bare;
  bare.handle("/x", named("x")).method("GET");
  test::TestServer server2(bare);
  auto missing = test::curl("-X POST", server2.url("/x"));
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "404 page not found\n");
  EXPECT_EQ(missing.header("x-content-type-options"), "nosniff");
}

}  // namespace
}  // namespace http
