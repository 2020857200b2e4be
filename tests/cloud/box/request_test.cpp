#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cmath>
#include <mutex>

#include "cloud/box/api_conn.h"
#include "cloud/box/errors.h"
#include "cloud/box/request.h"
#include "fake_box.h"

namespace box {
namespace {

using box_test::FakeBox;
using box_test::header_values;
using box_test::str;

// Stores each message as "level:text" in one list, so a test can search for the level and the
// start of the message together, as in "debug:[cartonel] Request".
class RecordingLogger : public Logger {
 public:
  void debug(std::string_view t) override { add("debug", t); }
  void info(std::string_view t) override { add("info", t); }
  void warn(std::string_view t) override { add("warn", t); }
  // Returns a copy taken under the lock, so the caller can walk it while other threads go on
  // logging.
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Takes no lock itself: lines() locks mu_, which is not recursive, so holding it here as well
  // would deadlock.
  std::string all() {
    std::string out;
    for (auto& l : lines()) out += l;
    return out;
  }

 private:
  void add(const char* level, std::string_view t) {
    std::lock_guard lock(mu_);
    lines_.push_back(std::string(level) + ":" + std::string(t));
  }
  std::mutex mu_;
  std::vector<std::string> lines_;  // guarded by mu_
};

// Installs a recording logger for one test.
struct ScopedLog {
  // Initialised before the constructor body runs, so set_log receives a live logger.
  std::shared_ptr<RecordingLogger> logger = std::make_shared<RecordingLogger>();
  ScopedLog() { set_log(logger); }
  // Puts null in place rather than the logger that was there before, so two of these should not
  // overlap.
  ~ScopedLog() { set_log(nullptr); }
};

class SendTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes gtest skip the test body, so no test runs against a fake that
  // did not start.
  void SetUp() override { ASSERT_TRUE(fake.ok()); }
  // The path is appended directly to the origin, so it must begin with a slash.
  std::shared_ptr<Request> get(const std::string& path) {
    return new_request(conn, fake.origin() + path, Method::GET);
  }
  // Must stay declared before conn, whose initialiser calls fake.conn(). Members are built in
  // declaration order.
  FakeBox fake;
  std::shared_ptr<APIConn> conn = fake.conn("secret-token-123");
};

// Three 429 answers give three waits before the fourth request succeeds. With no Retry-After the
// wait is 0, a value of 3 is used as it is, and 120 is cut to 60.
TEST_F(SendTest, RateLimitAnswersWaitTheirRetryAfterAtMostSixtySeconds) {
  fake.queue(R"([{"status":429},{"status":429,"headers":{"Retry-After":"3"}},
                 {"status":429,"headers":{"Retry-After":"120"}},{"status":200,"body":"done"}])");
  auto res = send(get("/2.0/users/me"));
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ(res->response_code, 200);
  EXPECT_EQ(*res->read_body(), "done");
  EXPECT_EQ(fake.waits(), (std::vector<long long>{0, 3, 60}));
  EXPECT_EQ(fake.requests().size(), 4u);
}

// Five attempts have four waits between them. When the last one still gets a 503, send hands back
// that answer as a result, not as an error, so callers must look at response_code.
TEST_F(SendTest, FiveServerErrorsReturnTheFifthAnswerWithBackoffWaits) {
  std::vector<double> draws = {0.0, 0.999999, 0.5, 0.25};
  std::size_t next = 0;
  // Exactly one draw is used per wait, with k running from 1 to 4: 2*0.5=1, 4*1.499999 truncates
  // to 5, 8*1.0=8 and 16*0.75=12. The list has four entries, so a fifth draw would read past its
  // end.
  conn->random_source = [&] { return draws[next++]; };
  const std::string five = R"([{"status":503,"body":"1"},{"status":503,"body":"2"},{"status":503,"body":"3"},
                                {"status":503,"body":"4"},{"status":503,"body":"5"}])";
  fake.queue(five);
  auto res = send(get("/2.0/users/me"));
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ(res->response_code, 503);
  EXPECT_EQ(*res->read_body(), "5");
  // 2^k * (0.5 + draw), truncated.
  EXPECT_EQ(fake.waits(), (std::vector<long long>{1, 5, 8, 12}));

  // With the process's own random source, each wait falls in its range.
  conn->random_source = nullptr;
  // A second fake starts with no recorded waits, so the size check below does not count the four
  // from above.
  FakeBox fresh;
  ASSERT_TRUE(fresh.ok());
  auto c2 = fresh.conn();
  fresh.queue(five);
  auto res2 = send(new_request(c2, fresh.origin() + "/2.0/users/me", Method::GET));
  ASSERT_TRUE(res2);
  EXPECT_EQ(res2->response_code, 503);
  auto w = fresh.waits();
  ASSERT_EQ(w.size(), 4u);
  // The bounds follow from a draw in [0, 1): the wait runs from 2^k*0.5 to just under 2^k*1.5. For
  // k=2 that is 2 up to just under 6, which truncates to at most 5.
  const long long lo[] = {1, 2, 4, 8}, hi[] = {2, 5, 11, 23};
  for (int i = 0; i < 4; ++i) {
    EXPECT_GE(w[i], lo[i]);
    EXPECT_LE(w[i], hi[i]);
  }
}

// The body has to be sent from its start on the second attempt; a source used up by the first
// would leave log[1] short or empty.
TEST_F(SendTest, ARetrySendsTheSameBodyAgain) {
  fake.queue(R"([{"status":500},{"status":200,"json":{"ok":true}}])");
  std::string body = R"({"name":"x","parent":{"id":"0"}})";
  auto res = send(new_request(conn, fake.origin() + "/2.0/folders", Method::POST, nullptr, body));
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ(res->response_code, 200);
  auto log = fake.requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(str(log[0], "body"), body);
  EXPECT_EQ(str(log[1], "body"), body);
}

// The header lists are compared whole, so a second Authorization or User-Agent value next to the
// connection's own would fail too. Other headers keep their several values, and as_user adds
// As-User.
TEST_F(SendTest, TheConnectionsTokenAndAgentReplaceTheRequestsOwn) {
  HeaderMap own{{"Authorization", {"Bearer evil"}}, {"User-Agent", {"other/1"}}, {"X-Extra", {"a", "b"}}};
  auto req = new_request(conn, fake.origin() + "/2.0/users/me", Method::GET, &own);
  req->as_user("77");
  auto res = send(req);
  ASSERT_TRUE(res) << res.error().text();
  auto log = fake.requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(header_values(log[0], "Authorization"), (std::vector<std::string>{"Bearer secret-token-123"}));
  EXPECT_EQ(header_values(log[0], "User-Agent"), (std::vector<std::string>{"cartonel/0.0.1"}));
  EXPECT_EQ(header_values(log[0], "X-Extra"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(header_values(log[0], "As-User"), (std::vector<std::string>{"77"}));
}

// JSON is the default type for POST, PUT and OPTIONS, even for a POST without a body, while GET
// and DELETE send none. A type set by the caller wins, which multipart needs because its boundary
// is part of the value.
TEST_F(SendTest, ContentTypeByMethod) {
  struct Case {
    Method method;
    std::optional<std::string> own_type;
    std::optional<std::string> body;
    // The full list of Content-Type values expected; empty means the header must be absent.
    std::vector<std::string> sent;
  };
  const Case cases[] = {
      {Method::GET, std::nullopt, std::nullopt, {}},
      {Method::DELETE, std::nullopt, std::nullopt, {}},
      {Method::POST, std::nullopt, std::nullopt, {"application/json"}},
      {Method::PUT, std::nullopt, "{}", {"application/json"}},
      {Method::OPTIONS, std::nullopt, "{}", {"application/json"}},
      {Method::POST, "multipart/form-data; boundary=abc", "--abc--\r\n", {"multipart/form-data; boundary=abc"}},
  };
  for (const Case& c : cases) {
    // Clears the previous case's request, which the size check below would otherwise count.
    fake.reset();
    HeaderMap h;
    if (c.own_type) h["Content-Type"] = {*c.own_type};
    auto res = send(new_request(conn, fake.origin() + "/2.0/x", c.method, &h, c.body));
    ASSERT_TRUE(res) << res.error().text();
    auto log = fake.requests();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(str(log[0], "method"), convert_method_str(c.method));
    EXPECT_EQ(header_values(log[0], "Content-Type"), c.sent) << convert_method_str(c.method);
  }
}

TEST(Send, ARefusedConnectionIsNotRetriedAndShowsItsCauseTwice) {
  // Binding to port 0 lets the system pick a free port, getsockname reads it back, and closing the
  // socket leaves nothing listening there, so a connection is refused.
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  close(s);

  std::string origin = "http://127.0.0.1:" + std::to_string(port);
  auto conn = new_api_conn_with_access_token("t", {origin, origin, origin});
  int slept = 0;
  // Counts calls instead of sleeping, so slept staying at 0 shows that no retry was scheduled.
  conn->sleeper = [&](std::chrono::seconds) { ++slept; };
  auto res = send(new_request(conn, origin + "/2.0/users/me", Method::GET));
  ASSERT_FALSE(res);
  // The system's wording of the cause can differ, so it is taken from the error itself and the
  // check below pins the text wrapped around it.
  const std::string e = base::root_cause(res.error()).text();
  EXPECT_TRUE(base::has_code(res.error(), "connect")) << res.error().text();
  EXPECT_TRUE(base::has_code(res.error(), "box-other"));
  EXPECT_EQ(res.error().text(),
            "failed to send request: failed to request response: " + e + "\n: failed to request response: " + e + "\n");
  EXPECT_EQ(slept, 0);
}

// The client gives up on the response head after 300 ms, before the delayed answer arrives. Like a
// refused connection, this leads to no wait and no second attempt.
TEST_F(SendTest, AStalledHeadEndsTheAttemptAsATransportError) {
  http::ClientOptions o;
  o.http1_only = true;
  o.head_timeout = std::chrono::milliseconds(300);
  conn->set_http_client(fake.client_with(o));
  fake.queue(R"({"status":200,"delay":5})");
  auto res = send(get("/2.0/users/me"));
  ASSERT_FALSE(res);
  EXPECT_TRUE(base::has_code(res.error(), "timeout")) << res.error().text();
  EXPECT_TRUE(res.error().text().starts_with("failed to send request: failed to request response: ")) << res.error().text();
  EXPECT_NE(res.error().text().find("timeout awaiting response headers"), std::string::npos);
  EXPECT_TRUE(fake.waits().empty());
}

TEST_F(SendTest, ARedirectToAnotherHostDropsTheTokenAndTheLogNeverShowsIt) {
  ScopedLog log;
  auto res = send(get("/hop/2.0/users/me?fields=id"));
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ(res->response_code, 200);
  auto reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(str(reqs[1], "path"), "/2.0/users/me");
  EXPECT_EQ(str(reqs[1], "query"), "fields=id");
  EXPECT_EQ(header_values(reqs[0], "Host")[0], "127.0.0.1:" + std::to_string(fake.port()));
  EXPECT_EQ(header_values(reqs[1], "Host")[0], "localhost:" + std::to_string(fake.port()));
  EXPECT_EQ(header_values(reqs[0], "Authorization"), (std::vector<std::string>{"Bearer secret-token-123"}));
  EXPECT_TRUE(header_values(reqs[1], "Authorization").empty());

  // The dump names the call and its headers, never the token; passwords are masked and
  // form bodies left out.
  std::string pw_body = R"({"shared_link":{"access":"open","password":"hunter2"}})";
  ASSERT_TRUE(send(new_request(conn, fake.origin() + "/2.0/files/1", Method::PUT, nullptr, pw_body)));
  // These two values give refresh() secrets to send, which the search at the end then looks for in
  // the log.
  conn->refresh_token = "refresh-secret";
  conn->client_secret = "client-secret";
  ASSERT_TRUE(conn->refresh());
  std::string all = log.logger->all();
  EXPECT_NE(all.find("debug:[cartonel] Request\n---\nRequest URL: GET " + fake.origin() + "/hop/2.0/users/me?fields=id\n"
                     "RequestHeader:\n"),
            std::string::npos)
      << all;
  EXPECT_NE(all.find("\t  User-Agent: [cartonel/0.0.1]\n"), std::string::npos) << all;
  EXPECT_NE(all.find("RequestBody:\n"), std::string::npos) << all;
  EXPECT_NE(all.find("\"access\":\"open\""), std::string::npos) << all;
  // "Authorization" is in the list as well, so the header's name must be missing from the dump,
  // not just its value.
  for (std::string secret : {"secret-token-123", "Authorization", "hunter2", "refresh-secret", "client-secret"}) {
    EXPECT_EQ(all.find(secret), std::string::npos) << secret << " in\n" << all;
  }
}

TEST_F(SendTest, TheBodyIsAStreamReadInPieces) {
  auto res = send(get("/2.0/files/big/content"));
  ASSERT_TRUE(res) << res.error().text();
  ASSERT_EQ(res->response_code, 200);
  std::string got;
  char buf[7000];
  int reads = 0;
  for (;;) {
    // Zero bytes marks the end of the stream; a failure comes back as an error instead, so the two
    // must be checked separately.
    auto n = res->body->read(buf);
    ASSERT_TRUE(n) << n.error().text();
    if (*n == 0) break;
    got.append(buf, *n);
    ++reads;
  }
  ASSERT_EQ(got.size(), 1u << 20);
  EXPECT_GT(reads, 100);
  for (std::size_t i = 0; i < got.size(); ++i) {
    // The fake's content repeats every 251 bytes, which does not divide 7000 or a power of two, so
    // a lost or repeated block shifts the pattern. FAIL returns at once, reporting one byte rather
    // than a flood.
    if (static_cast<unsigned char>(got[i]) != i % 251) FAIL() << "byte " << i;
  }

  // Closing early ends the exchange; a short body ends the stream with an error.
  auto early = send(get("/2.0/files/big/content"));
  ASSERT_TRUE(early);
  ASSERT_TRUE(early->body->read(buf));
  early->body->close();
  // Reading after close looks like a normal end of stream, not an error.
  EXPECT_EQ(*early->body->read(buf), 0u);
  early->body.reset();

  auto cut = send(get("/2.0/files/short/content"));
  // The head arrives intact, so send succeeds and the missing bytes show up when the body is read.
  ASSERT_TRUE(cut);
  auto all = cut->read_body();
  EXPECT_FALSE(all);
}

// The base URL is cut from the address but its last slash is kept, giving "/files/5". Absent
// bodies and headers leave out their keys.
TEST(MarshalJson, BatchForm) {
  auto conn = new_api_conn_with_access_token("t");
  auto r = new_request(conn, conn->base_url + "files/5", Method::GET);
  EXPECT_EQ(*marshal_json(*r), R"({"method":"GET","relative_url":"/files/5"})");
  HeaderMap h{{"If-Match", {"1", "2"}}, {"As-User", {"9"}}};
  auto p = new_request(conn, conn->base_url + "folders?fields=id", Method::POST, &h, R"({ "name" : "a<b" })");
  EXPECT_EQ(*marshal_json(*p),
            R"({"method":"POST","relative_url":"/folders?fields=id","body":{"name":"a\u003cb"},)"
            R"("headers":{"As-User":"9","If-Match":"1 2"}})");
  // new_request accepts this body; the failure comes from marshal_json, which has to parse it to
  // embed it.
  auto bad = new_request(conn, conn->base_url + "x", Method::PUT, nullptr, "not json");
  EXPECT_FALSE(marshal_json(*bad));
}

TEST(Send, AnAddressThatDoesNotParseFailsBeforeAnyToken) {
  auto conn = new_api_conn_with_access_token("t");
  // A bad percent escape, a control character, a missing scheme and a scheme other than http or
  // https. new_request takes them all, and send reports the error.
  for (std::string url : {"https://api.box.com/2.0/files/%zz", "https://api.box.com/2.0/\n", "files/1", "ftp://x/"}) {
    auto res = send(new_request(conn, url, Method::GET));
    ASSERT_FALSE(res) << url;
    EXPECT_TRUE(res.error().text().starts_with("failed to create request: parse ")) << res.error().text();
    EXPECT_TRUE(base::has_code(res.error(), "box-other"));
  }
}

}  // namespace
}  // namespace box
