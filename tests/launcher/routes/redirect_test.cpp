// GET "/connect/redirect" through the TCP door's route table: the 307 and its Location, the
// pause, and the refusals.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "launch_test_support.h"
#include "launcher/routes/table.h"
#include "net/http/memory_writer.h"

namespace {

http::Reply get(const http::Handler& h, const std::string& target) {
  http::Request r;
  EXPECT_TRUE(http::Request::parse_target(target, r));
  r.method = "GET";
  http::MemoryWriter w;
  h(r, w);
  return w.take_reply();
}

class Redirect : public ::testing::Test {
 protected:
  launch_test::TempDir dir;
  std::unique_ptr<launcher::LauncherState> state = launch_test::new_state(dir);
  http::Handler tcp = launcher::route_table(*state, true);
};

TEST_F(Redirect, AnswersTemporaryRedirectToTheAddress) {
  struct Case {
    std::string query;
    std::string location;
  };
  const std::vector<Case> cases = {
      {"url=https%3A%2F%2Fexample.com%2Fa%3Fb%3D1", "https://example.com/a?b=1"},
      {"url=%2Fconnect%2Fx%2F..%2Fy%3Fq%3D1&delay=-5s", "/connect/y?q=1"},
      {"url=page.html&delay=0", "/connect/page.html"},
      {"url=..%2Fother%2F&secret=wrong", "/other/"},
      {"url=https%3A%2F%2Fexample.com%2F%C3%A9", "https://example.com/%c3%a9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    http::Reply reply = get(tcp, "/connect/redirect?" + c.query);
    EXPECT_EQ(reply.status, 307);
    EXPECT_EQ(reply.header.get("Location"), c.location);
    EXPECT_EQ(reply.header.get("Content-Type"), "text/html; charset=utf-8");
    EXPECT_NE(reply.body.find("Temporary Redirect</a>"), std::string::npos);
  }
}

TEST_F(Redirect, TheLinkInTheBodyIsEscaped) {
  http::Reply reply = get(tcp, "/connect/redirect?url=https%3A%2F%2Fx.example%2F%3Fa%3D%22%3E%3Cscript%3E");
  EXPECT_EQ(reply.status, 307);
  EXPECT_EQ(reply.body, "<a href=\"https://x.example/?a=&#34;&gt;&lt;script&gt;\">Temporary Redirect</a>.\n\n");
}

TEST_F(Redirect, WaitsForThePositiveDelayFirst) {
  auto start = std::chrono::steady_clock::now();
  http::Reply reply = get(tcp, "/connect/redirect?secret=secret&url=https%3A%2F%2Fexample.com%2F&delay=2s");
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(reply.status, 307);
  EXPECT_EQ(reply.header.get("Location"), "https://example.com/");
}

TEST_F(Redirect, RefusesAMissingAddressAndABadOrLongDelay) {
  struct Case {
    std::string query;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"delay=1s", "No URL provided\n"},
      {"url=&delay=1s", "No URL provided\n"},
      {"url=%2Fx&delay=abc", "Invalid delay: time: invalid duration \"abc\"\n"},
      {"url=%2Fx&delay=5", "Invalid delay: time: missing unit in duration \"5\"\n"},
      {"url=%2Fx&delay=61s", "Invalid delay: 1m1s is longer than 1m0s\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    http::Reply reply = get(tcp, "/connect/redirect?" + c.query);
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.body, c.body);
    EXPECT_FALSE(reply.header.has("Location"));
  }
}

}  // namespace
