// do_request against the fake Graph service: statuses, error records, contexts, transport
// failures, and the current user.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "cloud/onedrive/client.h"
#include "fake_graph.h"

namespace onedrive {
namespace {

using onedrive_test::FakeGraph;
using onedrive_test::logged;

struct Outcome {
  bool ok = false;
  std::string text;  // the error's text, or the decoded record's JSON
};

// GET "probe" against an answer scripted on the fake, decoded into a CopyItemResponse.
Outcome probe(const FakeGraph& fake, int status, const std::string& body,
              const std::vector<std::pair<std::string, std::string>>& headers = {}) {
  fake.script("/v1.0/probe", status, body, headers);
  auto c = fake.client();
  auto req = c->new_request("GET", "probe");
  EXPECT_TRUE(req);
  // Starts with a marker value, so a case can tell a target that was left alone from one that was
  // filled in.
  CopyItemResponse target{"untouched"};
  auto r = c->do_request(base::Context(), std::move(*req), false, target);
  if (!r) return {false, r.error().text()};
  base::json::Writer w;
  w.value(target);
  return {true, *std::move(w).finish()};
}

// Pins down how do_request chooses between the body, the Location header and an error. The order
// matters: an error record wins even under status 200, a 202 uses Location when there is no body,
// and a 204 succeeds without reading anything. Other empty successes fail with "EOF", while a body
// that stops halfway gives "unexpected EOF".
TEST(Do, StatusesAndBodies) {
  FakeGraph fake;
  ASSERT_TRUE(fake.ok());
  const std::string not_found = R"({"error":{"code":"itemNotFound","message":"Item not found"}})";
  struct Case {
    std::string name;
    int status;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    Outcome want;
  } cases[] = {
      {"202 with Location and no body fills location",
       202,
       "",
       {{"Location", "https://m/1"}},
       {true, R"({"location":"https://m/1"})"}},
      {"202 with a body is read as any answer",
       202,
       R"({"location":"from-body"})",
       {{"Location", "https://m/1"}},
       {true, R"({"location":"from-body"})"}},
      {"202 without Location and no body", 202, "", {}, {false, "EOF"}},
      {"204 succeeds and leaves the target", 204, "", {}, {true, R"({"location":"untouched"})"}},
      {"200 with an empty body", 200, "", {}, {false, "EOF"}},
      {"200 with a cut body", 200, R"({"location":)", {}, {false, "unexpected EOF"}},
      {"200 with a record", 200, R"({"LOCATION":"x","other":1})", {}, {true, R"({"location":"x"})"}},
      {"200 with an error record", 200, not_found, {}, {false, "itemNotFound - Item not found"}},
      {"404 error record", 404, not_found, {}, {false, "itemNotFound - Item not found"}},
      {"404 error record with inner date",
       404,
       R"({"error":{"code":"itemNotFound","message":"Item not found","innerError":{"date":"2026-12-15T08:00:00"}}})",
       {},
       {false, "itemNotFound - Item not found (2026-12-15T08:00:00)"}},
      {"500 JSON without error",
       500,
       R"({"location":"x"})",
       {},
       {false, R"(500 Internal Server Error: {"location":"x"})"}},
      {"500 with error null", 500, R"({"error":null})", {}, {false, R"(500 Internal Server Error: {"error":null})"}},
      {"502 not JSON", 502, "<html>bad gateway</html>", {}, {false, "502 Bad Gateway: <html>bad gateway</html>"}},
  };
  // All cases share one fake; each probe scripts its own answer for the same path before sending,
  // so a case does not depend on the one before it.
  for (const auto& k : cases) {
    Outcome got = probe(fake, k.status, k.body, k.headers);
    EXPECT_EQ(got.ok, k.want.ok) << k.name << ": " << got.text;
    EXPECT_EQ(got.text, k.want.text) << k.name;
  }
}

TEST(Do, ContextIsRequiredAndItsEndIsReported) {
  FakeGraph fake;
  ASSERT_TRUE(fake.ok());
  auto c = fake.client();
  auto req = c->new_request("GET", "me");
  ASSERT_TRUE(req);
  User u;
  // The request is passed as a copy here, which leaves the original usable for the cancelled call
  // further down.
  auto missing = c->do_request(std::nullopt, *req, false, u);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "context must be non-nil");
  auto none = c->user.get_current_user_details(std::nullopt);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "context must be non-nil");
  // Nothing was logged, so a missing context is refused before anything is sent. This has to be
  // checked ahead of the next step, while no other call has been made.
  EXPECT_TRUE(fake.requests().empty());

  auto ctx = base::Context::with_cancel(base::Context());
  // Cancelled before the call starts, so the outcome does not depend on timing.
  ctx.cancel();
  auto cancelled = c->do_request(ctx, *req, false, u);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().text(), "context canceled");
  EXPECT_TRUE(base::is_context_canceled(cancelled.error()));
}

// A loopback port nothing listens on.
int closed_port() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  // Zeroed, so the port is 0 and bind lets the system pick a free one.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  // Reads back the port that bind chose, in network byte order. The socket is closed without ever
  // listening, so a connection to that port is refused.
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  close(s);
  return port;
}

// A failed connection puts the request's URL in its error text, so the URL has to be sanitized
// first. With a secret present the query is rewritten in sorted order, giving
// a=2&b=1&client_secret=REDACTED; with an empty one it appears as it was sent.
TEST(Do, TransportFailuresHideTheClientSecret) {
  ClientSettings settings;
  settings.graph_root = "https://127.0.0.1:" + std::to_string(closed_port()) + "/v1.0/";
  auto c = new_client(nullptr, settings);
  ASSERT_TRUE(c);
  struct Case {
    std::string path, shown;
  } cases[] = {
      {"token?client_secret=s3cr3t&b=1&a=2", "token?a=2&b=1&client_secret=REDACTED"},
      {"token?client_secret=&b=1&a=2", "token?client_secret=&b=1&a=2"},
  };
  for (const auto& k : cases) {
    auto req = (*c)->new_request("POST", k.path);
    ASSERT_TRUE(req);
    User u;
    auto r = (*c)->do_request(base::Context(), std::move(*req), false, u);
    ASSERT_FALSE(r);
    // Looks for the quoted URL inside the text instead of comparing the whole message, so the
    // wording around it may vary.
    EXPECT_NE(r.error().text().find("\"" + settings.graph_root + k.shown + "\""), std::string::npos)
        << r.error().text();
    EXPECT_EQ(r.error().text().find("s3cr3t"), std::string::npos) << r.error().text();
    // The https root makes no difference here: the connection fails before any TLS exchange, hence
    // the code "connect".
    EXPECT_EQ(r.error().code(), "connect");
  }
}

// The token comes from the client that the fake supplies, not from the call. The log shows that
// one request was enough and that "me" was resolved under the /v1.0/ root.
TEST(User, ReadsTheSignedInUserWithTheToken) {
  FakeGraph fake;
  ASSERT_TRUE(fake.ok());
  auto c = fake.client();
  auto me = c->user.get_current_user_details(base::Context());
  ASSERT_TRUE(me) << me.error().text();
  EXPECT_EQ(me->id, "user-1");
  EXPECT_EQ(me->display_name, "Test User");
  EXPECT_EQ(me->email, "test@example.test");
  auto log = fake.requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(logged(log[0], "target"), "/v1.0/me");
  EXPECT_EQ(logged(log[0], "authorization"), onedrive_test::kToken);
}

TEST(NewClient, WithoutTransportSendsThroughThePlainClient) {
  FakeGraph fake;
  ASSERT_TRUE(fake.ok());
  auto c = new_client(nullptr, fake.settings());
  ASSERT_TRUE(c);
  auto me = (*c)->user.get_current_user_details(base::Context());
  ASSERT_TRUE(me) << me.error().text();
  EXPECT_EQ(me->id, "user-1");
  auto log = fake.requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(logged(log[0], "authorization"), "<none>");
}

}  // namespace
}  // namespace onedrive
