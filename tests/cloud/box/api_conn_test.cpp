/*
 * Drives box::APIConn against a local fake server and checks how it obtains, renews, sends, saves
 * and restores its tokens. A test sets the connection's fields directly, queues an answer where it
 * needs a failure, sends, and then reads the fake's request log to see what went over the wire and
 * in which order. A queued answer is used up by the next request, after which the fake goes back
 * to granting tokens such as "access-1". The clock is frozen where a result depends on the time.
 * The JWT test also needs the openssl command, which makes the key and checks the signature.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "base/base64.h"
#include "base/json/json.h"
#include "cloud/box/api_conn.h"
#include "cloud/box/request.h"
#include "crypto/keys.h"
#include "fake_box.h"

namespace box {
namespace {

using box_test::FakeBox;
using box_test::header_values;
using box_test::str;

// Records the callbacks in order. success() notes the token the connection holds at that moment,
// so the tests also show that the new token is in place before the notifier runs.
class RecordingNotifier : public APIConnRefreshNotifier {
 public:
  void fail(APIConn&, const base::Error& err) override { events.push_back("fail:" + err.text()); }
  void success(APIConn& conn) override { events.push_back("success:" + conn.access_token); }
  std::vector<std::string> events;
};

// 2024-05-01T12:00:00Z, frozen.
const Time kNow = Time::from_unix(1714564800);

TEST(ApiConn, ATokenOnlyConnectionSendsItsTokenAndNeverRefreshes) {
  FakeBox fake;
  ASSERT_TRUE(fake.ok());
  auto conn = fake.conn("t0");
  EXPECT_EQ(conn->user_agent, "cartonel/0.0.1");
  EXPECT_EQ(conn->max_request_attempts, 5);
  // The fake's single origin stands for all three Box hosts, so only the paths tell the API,
  // upload and authorization addresses apart.
  EXPECT_EQ(conn->base_url, fake.origin() + "/2.0/");
  EXPECT_EQ(conn->base_upload_url, fake.origin() + "/api/2.0/");
  EXPECT_EQ(conn->token_url, fake.origin() + "/oauth2/token");
  EXPECT_EQ(conn->revoke_url, fake.origin() + "/oauth2/revoke");
  EXPECT_EQ(conn->authorization_url, fake.origin() + "/api/oauth2/authorize");
  // With no lifetime and no last refresh the token counts as due, yet there is nothing to renew it
  // with. Sending must look at both answers: going by needs_refresh() alone would make every
  // request of such a connection fail.
  EXPECT_FALSE(conn->can_refresh());
  EXPECT_TRUE(conn->needs_refresh());

  for (int i = 0; i < 2; ++i) ASSERT_TRUE(send(new_request(conn, conn->base_url + "users/me", Method::GET)));
  auto notifier = std::make_shared<RecordingNotifier>();
  conn->set_api_conn_refresh_notifier(notifier);
  // An explicit refresh, unlike the automatic one, reports the lack of a refresh token as an error
  // and tells the notifier too.
  auto r = conn->refresh();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "cannot refreshed(There is NO RefreshToken");
  EXPECT_EQ(notifier->events, (std::vector<std::string>{"fail:cannot refreshed(There is NO RefreshToken"}));

  auto log = fake.requests();
  ASSERT_EQ(log.size(), 2u);  // the refresh sent nothing
  for (auto& req : log) EXPECT_EQ(header_values(req, "Authorization"), (std::vector<std::string>{"Bearer t0"}));

  // Without hosts the public Box addresses apply, and uploads go to a host of their own.
  EXPECT_EQ(new_api_conn_with_access_token("x")->base_url, "https://api.box.com/2.0/");
  EXPECT_EQ(new_api_conn_with_access_token("x")->base_upload_url, "https://upload.box.com/api/2.0/");
}

// A lifetime of 3600 s less the 60 s margin makes the token due at age 3540. The two ages sit on
// either side of that edge, so a change from "at least" to "more than" would show here.
TEST(ApiConn, TheTokenIsRefreshedFirstWithinSixtySecondsOfItsEnd) {
  struct Case {
    std::int64_t age;
    bool refreshes;
  };
  for (Case c : {Case{3540, true}, Case{3539, false}}) {
    FakeBox fake;
    ASSERT_TRUE(fake.ok());
    auto conn = fake.conn("old");
    // The frozen clock makes the age exact; with the real one, the 3539 case could slip over the
    // edge while the test runs.
    conn->clock = [] { return kNow; };
    conn->client_id = "cid";
    // The "&" would split the form if sent as it is; the body below must show it as %26.
    conn->client_secret = "s&cret";
    conn->refresh_token = "r0";
    conn->expires = 3600;
    conn->last_refresh = kNow.add_seconds(-c.age);
    ASSERT_TRUE(send(new_request(conn, conn->base_url + "users/me", Method::GET)));
    auto log = fake.requests();
    if (!c.refreshes) {
      ASSERT_EQ(log.size(), 1u);
      EXPECT_EQ(header_values(log[0], "Authorization")[0], "Bearer old");
      continue;
    }
    // The refresh goes out first and without an Authorization header, then the request itself with
    // the new token.
    ASSERT_EQ(log.size(), 2u) << c.age;
    EXPECT_EQ(str(log[0], "path"), "/oauth2/token");
    // The fake answers 400 unless the keys come in this order.
    EXPECT_EQ(str(log[0], "body"), "client_id=cid&client_secret=s%26cret&grant_type=refresh_token&refresh_token=r0");
    EXPECT_EQ(header_values(log[0], "Content-Type"), (std::vector<std::string>{"application/x-www-form-urlencoded"}));
    EXPECT_TRUE(header_values(log[0], "Authorization").empty());
    EXPECT_EQ(header_values(log[1], "Authorization")[0], "Bearer access-1");
    // The refresh token is replaced along with the access token, so the old "r0" must not be kept
    // for the next round.
    EXPECT_EQ(conn->refresh_token, "refresh-1");
    EXPECT_EQ(conn->expires, 3600);
    EXPECT_EQ(conn->last_refresh, kNow);
  }
}

TEST(ApiConn, AFailedRefreshKeepsTheTokensAndIsNotified) {
  FakeBox fake;
  ASSERT_TRUE(fake.ok());
  auto conn = fake.conn("old");
  conn->refresh_token = "r0";
  auto notifier = std::make_shared<RecordingNotifier>();
  conn->set_api_conn_refresh_notifier(notifier);

  // The first of two failures: an error status. The second, below, is a 200 whose body is not
  // JSON. Neither may touch the stored tokens, or the connection could not try again.
  fake.queue(R"({"status":400,"json":{"error":"invalid_grant"}})");
  auto r = conn->refresh();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "failed to refresh");
  EXPECT_EQ(conn->access_token, "old");
  EXPECT_EQ(conn->refresh_token, "r0");

  fake.queue(R"({"status":200,"body":"{not json"})");
  auto bad = conn->refresh();
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text().starts_with("failed to parse response. error = json: syntax error")) << bad.error().text();
  EXPECT_EQ(conn->access_token, "old");

  // The queue is empty now, so the same connection renews with the "r0" it kept.
  ASSERT_TRUE(conn->refresh());
  EXPECT_EQ(conn->access_token, "access-1");
  ASSERT_EQ(notifier->events.size(), 3u);
  EXPECT_EQ(notifier->events[0], "fail:failed to refresh");
  EXPECT_TRUE(notifier->events[1].starts_with("fail:failed to parse response. error = "));
  EXPECT_EQ(notifier->events[2], "success:access-1");

  // An automatic refresh that fails fails the request that needed it, before any lock is held.
  conn->expires = 0;
  // A lifetime of 0 makes even a token granted a moment ago due, so this answer goes to the
  // refresh and not to users/me.
  fake.queue(R"({"status":400})");
  auto res = send(new_request(conn, conn->base_url + "users/me", Method::GET));
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().text(), "failed to lock or refresh accessToken: failed to refresh\n");
  // The failure above leaves nothing behind that blocks the connection: the next request refreshes
  // and goes through.
  ASSERT_TRUE(send(new_request(conn, conn->base_url + "users/me", Method::GET)));
}

TEST(ApiConn, AuthorizationCodeGrant) {
  FakeBox fake;
  ASSERT_TRUE(fake.ok());
  auto conn = fake.conn("");
  conn->client_id = "cid";
  conn->client_secret = "sec";
  // The code is form-encoded, so its space travels as "+". One call fills both tokens.
  ASSERT_TRUE(conn->authenticate("the code"));
  EXPECT_EQ(conn->access_token, "access-1");
  EXPECT_EQ(conn->refresh_token, "refresh-1");
  EXPECT_EQ(str(fake.requests()[0], "body"), "client_id=cid&client_secret=sec&code=the+code&grant_type=authorization_code");
  // A refused code leaves the tokens of the earlier grant in place.
  fake.queue(R"({"status":401})");
  auto r = conn->authenticate("x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "failed to Authenticate with authCode");
  EXPECT_EQ(conn->access_token, "access-1");
}

TEST(ApiConn, SavedStateLayoutAndRoundTrip) {
  auto conn = new_api_conn_with_access_token("tok\"1");
  auto saved = conn->save_state();
  ASSERT_TRUE(saved);
  // The layout is compared byte for byte, line breaks and member order included. The hosts are not
  // part of it, so whoever restores a state must set them on the new connection.
  EXPECT_EQ(*saved,
            "{\n\"accessToken\": \"tok\\\"1\",\n\"refreshToken\": \"\",\n\"lastRefresh\": \"0001-01-01T00:00:00Z\",\n"
            "\"expires\": 0,\n\"maxRequestAttempts\": 5\n}");

  auto other = new_api_conn_with_access_token("x");
  // A value unlike the saved 5, to show that restoring overwrites it.
  other->max_request_attempts = 9;
  ASSERT_TRUE(other->restore_state(*saved));
  EXPECT_EQ(other->access_token, "tok\"1");
  EXPECT_EQ(other->refresh_token, "");
  EXPECT_TRUE(other->last_refresh.is_zero());
  EXPECT_EQ(other->expires, 0);
  EXPECT_EQ(other->max_request_attempts, 5);

  conn->refresh_token = "r";
  conn->last_refresh = Time::from_unix(1714564800, 250000000);
  conn->expires = 3599.5;
  auto second = conn->save_state();
  ASSERT_TRUE(second);
  EXPECT_NE(second->find("\"lastRefresh\": \"2024-05-01T12:00:00.25Z\",\n\"expires\": 3599.5,\n"), std::string::npos)
      << *second;
  ASSERT_TRUE(other->restore_state(*second));
  EXPECT_EQ(other->last_refresh, conn->last_refresh);
  // Saving what was restored gives the same text, so neither the fraction of a second nor the half
  // second of the lifetime is lost.
  EXPECT_EQ(*other->save_state(), *second);

  // A member of the wrong type fails the whole restore, and the token from before stays.
  auto broken = other->restore_state("{\"accessToken\": 5}");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().text().starts_with("failed to deserialize state. error = json: cannot unmarshal"))
      << broken.error().text();
  EXPECT_EQ(other->access_token, "tok\"1");
}

TEST(Jwt, ClaimsAreSignedWithRs256AndVerifyWithOpenssl) {
  box_test::TempDir dir;
  auto gen = box_test::run(dir.path(), "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out key.pem && "
                                       "openssl pkey -in key.pem -pubout -out pub.pem");
  ASSERT_EQ(gen.status, 0) << gen.out;
  auto key = crypto::private_key_from_pem(box_test::read_file(dir.file("key.pem")));
  ASSERT_TRUE(key);

  JwtAuthClaim c;
  c.jwt_config.box_app_settings.client_id = "cid";
  c.jwt_config.box_app_settings.app_auth.public_key_id = "kid-7";
  c.jwt_config.enterprise_id = "ent-1";
  c.private_key = *key;
  c.clock = [] { return kNow; };
  auto token = c.claim("https://api.box.com/oauth2/token");
  ASSERT_TRUE(token) << token.error().text();

  // A token is header.payload.signature. The base64url alphabet has no dot, so the first and last
  // dots are the two separators.
  std::size_t d1 = token->find('.'), d2 = token->rfind('.');
  ASSERT_NE(d1, d2);
  auto header = base::base64_decode(token->substr(0, d1), base::Base64::raw_url);
  auto payload = base::base64_decode(token->substr(d1 + 1, d2 - d1 - 1), base::Base64::raw_url);
  auto sig = base::base64_decode(token->substr(d2 + 1), base::Base64::raw_url);
  ASSERT_TRUE(header && payload && sig);
  EXPECT_EQ(base::to_string(*header), R"({"alg":"RS256","kid":"kid-7","typ":"JWT"})");
  std::string p = base::to_string(*payload);
  // "exp" is the frozen time plus 55 seconds: 1714564800 + 55 = 1714564855. The member order is
  // fixed by this comparison, with "jti" last.
  const std::string front = R"({"box_sub_type":"enterprise","aud":"https://api.box.com/oauth2/token","exp":1714564855,)"
                            R"("iss":"cid","sub":"ent-1","jti":"urn:uuid:)";
  ASSERT_TRUE(p.starts_with(front)) << p;
  // A UUID has 36 characters. Index 14 holds the version, 4 for a random one, and index 19 the
  // variant, which must be 8, 9, a or b.
  std::string uuid = p.substr(front.size(), 36);
  EXPECT_EQ(p.substr(front.size() + 36), "\"}");
  EXPECT_EQ(uuid[8], '-');
  EXPECT_EQ(uuid[14], '4');
  EXPECT_NE(std::string("89ab").find(uuid[19]), std::string::npos) << uuid;

  {
    // The signature covers the header and payload with the dot between them, but not the second
    // dot. Each stream is a temporary that closes at the end of its statement, so both files are
    // complete before openssl reads them.
    std::ofstream(dir.file("input.txt"), std::ios::binary) << token->substr(0, d2);
    std::ofstream(dir.file("sig.bin"), std::ios::binary) << base::to_string(*sig);
  }
  auto v = box_test::run(dir.path(), "openssl dgst -sha256 -verify pub.pem -signature sig.bin input.txt");
  EXPECT_EQ(v.status, 0) << v.out;
  EXPECT_NE(v.out.find("Verified OK"), std::string::npos) << v.out;

  auto again = c.claim("https://api.box.com/oauth2/token");
  ASSERT_TRUE(again);
  EXPECT_NE(*again, *token);  // a fresh "jti" each time

  // Type 1 makes a user token: "sub" then comes from user_id instead of the enterprise id.
  c.typ = 1;
  c.user_id = "u-5";
  auto user = c.claim("aud");
  auto up = base::base64_decode(user->substr(user->find('.') + 1, user->rfind('.') - user->find('.') - 1),
                                base::Base64::raw_url);
  EXPECT_TRUE(base::to_string(*up).starts_with(R"({"box_sub_type":"user","aud":"aud","exp":1714564855,"iss":"cid","sub":"u-5",)"));

  // The JWT-bearer grant through the token endpoint, which checks the form's key order.
  FakeBox fake;
  ASSERT_TRUE(fake.ok());
  auto conn = fake.conn("");
  c.typ = 0;
  // The claim alone makes the connection renewable; it holds no refresh token here. "ey" below is
  // how base64url text starts when the JSON begins with {" and so shows that a JWT was sent.
  conn->set_jwt_auth(c);
  EXPECT_TRUE(conn->can_refresh());
  ASSERT_TRUE(conn->refresh());
  EXPECT_EQ(conn->access_token, "access-1");
  EXPECT_TRUE(str(fake.requests()[0], "body").starts_with("assertion=ey"));

  // An empty key cannot sign. The refresh reports this as its own error, with the step that failed
  // in front.
  JwtAuthClaim unsigned_claim = c;
  unsigned_claim.private_key = crypto::PrivateKey();
  conn->set_jwt_auth(unsigned_claim);
  auto r = conn->refresh();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "failed to create jwt claim: failed to signing token");
}

}  // namespace
}  // namespace box
