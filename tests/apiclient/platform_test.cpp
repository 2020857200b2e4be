// The client against tests/tools/fake_platform.py on 127.0.0.1: login by signed challenge
// (the fake verifies the signature with the openssl command), the session cookie, the 401
// renewal, error bodies, the cookie jar, TLS roots and the WebSocket dial.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <functional>
#include <thread>
#include <vector>

#include "apiclient/client_impl.h"
#include "base/json/json.h"
#include "crypto/keys.h"
#include "apiclient/test_support.h"

namespace apiclient {
namespace {

using apiclient_test::FakePlatform;
using apiclient_test::logged_cookie;
using apiclient_test::request_lines;
using apiclient_test::TempDir;

// The client as its callers hold it: through the interface, which alone gives the defaults.
Client& api(const std::unique_ptr<clientImpl>& c) { return *c; }

// The three principals are registered with the same good public key. The first two log in as users
// and differ in the extra factor; the VM is also the identity of the keep-alive credentials and
// the target of the internal dial.
constexpr const char* kAlice = "alice@example.com";
constexpr const char* kMfaUser = "mfa@example.com";
constexpr const char* kVM = "vm-1";

// The suite shares one fake and two key pairs. wrong_key_ is a valid key that is not registered,
// so a login with it gets a challenge and fails at the signature. Sessions live in the fake across
// tests; the log is emptied before each one.
class PlatformTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    keys_dir_ = new TempDir();
    auto good = apiclient_test::make_rsa_key(*keys_dir_, "good");
    auto wrong = apiclient_test::make_rsa_key(*keys_dir_, "wrong");
    key_ = new RSAPrivateKey(*crypto::private_key_from_pem(good.private_pem));
    wrong_key_ = new RSAPrivateKey(*crypto::private_key_from_pem(wrong.private_pem));
    public_pem_ = new std::string(good.public_pem);
    fake_ = new FakePlatform();
    ASSERT_TRUE(fake_->ok());
    fake_->register_principal("user", kAlice, good.public_pem);
    // The last argument makes the fake ask for a further factor, which stops the simple login of
    // this user.
    fake_->register_principal("user", kMfaUser, good.public_pem, 1);
    fake_->register_principal("vm", kVM, good.public_pem);
  }
  static void TearDownTestSuite() {
    delete fake_;
    delete key_;
    delete wrong_key_;
    delete public_pem_;
    delete keys_dir_;
  }
  void SetUp() override {
    ASSERT_TRUE(fake_->ok());
    fake_->reset_log();
  }

  // Fills in the fake's address unless the options bring their own. EXPECT is used because ASSERT
  // cannot leave a function that returns a value; a failed creation is therefore recorded and
  // returned as null.
  static std::unique_ptr<clientImpl> client(Options o = {}) {
    if (o.base_url.empty()) o.base_url = fake_->base_url();
    auto c = clientImpl::create(o);
    EXPECT_TRUE(c) << c.error().text();
    return c ? std::move(*c) : nullptr;
  }
  // This client has the VM's credentials but no session yet, so its first ordinary request is
  // preceded by a login of two requests.
  static std::unique_ptr<clientImpl> keep_alive_client() {
    Options o;
    o.ska_credentials = std::make_shared<SessionKeepAliveCredentials>(SessionKeepAliveCredentials{kVM, *key_});
    return client(o);
  }
  static std::string url(const std::string& path) { return fake_->base_url() + path; }

  static TempDir* keys_dir_;
  static RSAPrivateKey* key_;
  static RSAPrivateKey* wrong_key_;
  static std::string* public_pem_;
  static FakePlatform* fake_;
};

TempDir* PlatformTest::keys_dir_ = nullptr;
RSAPrivateKey* PlatformTest::key_ = nullptr;
RSAPrivateKey* PlatformTest::wrong_key_ = nullptr;
std::string* PlatformTest::public_pem_ = nullptr;
FakePlatform* PlatformTest::fake_ = nullptr;

RequestOpts with_session(const std::string& id) {
  RequestOpts o;
  o.session = id;
  return o;
}

// Turns off, for one request, the keep-alive login and the repetition after a 401, although the
// client has credentials.
RequestOpts no_ska() {
  RequestOpts o;
  o.no_ska = true;
  return o;
}

// A logged body that does not parse gives a default Value instead of an error.
base::json::Value body_of(const base::json::Value& logged) {
  auto v = base::json::parse(logged.find("body")->as_string());
  return v ? *v : base::json::Value();
}

// A login is two requests: the e-mail address fetches a challenge, and the signed response is
// exchanged for a session. The test then passes that session with a request of its own, because
// the login does not store it in the client.
TEST_F(PlatformTest, UserLoginEndToEnd) {
  auto c = client();
  auto auth = api(c).simple_authentication(kAlice, *key_);
  ASSERT_TRUE(auth) << auth.error().text();
  EXPECT_FALSE(auth->session.id.empty());
  EXPECT_EQ(auth->user.email, kAlice);
  EXPECT_FALSE(auth->user.last_login.has_value());
  ASSERT_TRUE(auth->user.public_key.has_value());
  auto pub = crypto::public_key_from_pem(*public_pem_);
  // Both sides are brought into the client's key form, so the comparison is between numbers and
  // not between PEM texts.
  EXPECT_EQ(*auth->user.public_key, *wrap_rsa_public_key(*pub));
  // The new session is the caller's, not the client's.
  EXPECT_FALSE(c->stored_session().has_value());

  auto log = fake_->requests();
  ASSERT_EQ(request_lines(log), (std::vector<std::string>{"POST /session/new", "POST /session/response"}));
  EXPECT_EQ(log[0].find("body")->as_string(), R"({"userEmail":"alice@example.com"})");
  EXPECT_EQ(log[0].find("contentType")->as_string(), "application/json; charset=utf-8");
  EXPECT_EQ(logged_cookie(log[0]), "<none>");
  base::json::Value response = body_of(log[1]);
  // Without further factors the field is sent as null; it is neither left out nor an empty list.
  EXPECT_TRUE(response.find("mfaTokens")->is_null());
  EXPECT_EQ(*response.find("saltLen")->as_int64(), 32);
  const std::string& client_token = response.find("clientToken")->as_string();
  // The client token is 16 bytes by default: five groups of three and one byte over give 24
  // characters, the last two of them padding.
  EXPECT_EQ(client_token.size(), 24u);
  EXPECT_TRUE(client_token.ends_with("=="));

  // The session works when passed per request.
  fake_->reset_log();
  GetSessionOpts get;
  get.request_opts = with_session(auth->session.id);
  auto info = api(c).get_session(get);
  ASSERT_TRUE(info) << info.error().text();
  EXPECT_EQ(info->id, auth->session.id);
  log = fake_->requests();
  ASSERT_EQ(log.size(), 1u);
  // The default of GetSessionOpts asks for no renewal, and this is written into the query instead
  // of being left out.
  EXPECT_EQ(log[0].find("query")->as_string(), "renew=false");
  EXPECT_EQ(logged_cookie(log[0]), "VN_AUTH=" + auth->session.id);
}

TEST_F(PlatformTest, VMLoginEndToEndAndWrongKeyRefused) {
  auto c = client();
  auto auth = api(c).simple_vm_authentication(kVM, *key_);
  ASSERT_TRUE(auth) << auth.error().text();
  EXPECT_EQ(auth->vm_info.id, kVM);
  EXPECT_EQ(auth->session_info.owner_type, "VM");
  EXPECT_EQ(auth->vm_info.params.to_string(), R"({"k":[1,2]})");

  // Both kinds of login get their challenge and fail at the second request. The outer text is the
  // same for both; just the path of the response request differs.
  for (bool vm : {true, false}) {
    fake_->reset_log();
    base::Error err = vm ? api(c).simple_vm_authentication(kVM, *wrong_key_).error()
                         : api(c).simple_authentication(kAlice, *wrong_key_).error();
    EXPECT_EQ(err.text(),
              "SimpleAuthencation: failed to get session using challenge response: "
              "Request failed with url: " +
                  url(vm ? "/session/response/vm" : "/session/response") +
                  " and with status: 401: challenge response refused");
    // The platform's reply lies under two layers of context, and its status and code must still be
    // reachable.
    auto er = ErrorResponse::find(err);
    ASSERT_TRUE(er);
    EXPECT_EQ(er->status, 401);
    EXPECT_EQ(er->error_code(), "unauthorized");
    // No re-login on a 401 to a login request.
    EXPECT_EQ(fake_->requests().size(), 2u);
  }
}

TEST_F(PlatformTest, ChallengeResponseSaltLengths) {
  auto c = client();
  for (int salt : {20, -1}) {
    // A new challenge for each salt length, as each round answers one at the platform.
    auto challenge = api(c).request_vm_session(RequestVMSessionOpts{kVM});
    ASSERT_TRUE(challenge);
    ChallengeOpts opts;
    opts.challenge = *challenge;
    opts.key = *key_;
    opts.salt_length = salt;
    // The same challenge is answered twice: the client token is drawn anew each time, so the
    // tokens and the signatures must differ. Just the first response is sent.
    auto r1 = c->generate_challenge_response(opts);
    auto r2 = c->generate_challenge_response(opts);
    ASSERT_TRUE(r1 && r2);
    // The length is reported as it was given, -1 included, because the platform has to verify the
    // signature with it.
    EXPECT_EQ(r1->salt_len, salt);
    EXPECT_EQ(r1->server_token, challenge->server_token);
    EXPECT_NE(r1->client_token, r2->client_token);
    EXPECT_NE(r1->signature, r2->signature);
    auto ok = api(c).send_vm_challenge_response(*r1);
    EXPECT_TRUE(ok) << ok.error().text();
  }
}

// The checks run in a fixed order: challenge, private key, token length, server token. Each step
// supplies what the one before was refused for, so the next refusal comes to light.
TEST_F(PlatformTest, ChallengeResponseRefusals) {
  auto c = client();
  ChallengeOpts opts;
  EXPECT_EQ(c->generate_challenge_response(opts).error().text(),
            "GenerateChallengeResponse: missing challenge in parameters");
  opts.challenge = SessionChallenge{};
  opts.challenge->id = "c";
  opts.challenge->server_token = "AAAA";
  EXPECT_EQ(c->generate_challenge_response(opts).error().text(),
            "GenerateChallengeResponse: missing private key in parameters");
  opts.key = *key_;
  opts.token_length = -1;
  EXPECT_EQ(c->generate_challenge_response(opts).error().text(),
            "GenerateChallengeResponse: cannot generate token of negative size");
  // Zero is accepted, as the "AA==" token shows, which succeeds with this length; just negative
  // lengths are refused.
  opts.token_length = 0;
  // The server token must be standard base64 with its padding. "-_8=" uses the URL alphabet and
  // "AAA" lacks a padding character, while "AA==" is complete.
  for (std::string token : {"-_8=", "AAA", "AA=="}) {
    opts.challenge->server_token = token;
    auto r = c->generate_challenge_response(opts);
    if (token == "AA==") {
      EXPECT_TRUE(r) << r.error().text();
      continue;
    }
    ASSERT_FALSE(r) << token;
    EXPECT_TRUE(r.error().text().starts_with("GenerateChallengeResponse: server token invalid: ")) << r.error().text();
  }
}

TEST_F(PlatformTest, LoginStopsAtExtraFactorsAndUnknownUsers) {
  auto c = client();
  EXPECT_EQ(api(c).simple_authentication(kMfaUser, *key_).error().text(),
            "SimpleAuthentication: additional authentication factors required");
  // The challenge already tells of the extra factor, so the client stops there and sends no
  // response.
  EXPECT_EQ(fake_->requests().size(), 1u);

  auto err = api(c).simple_authentication("bob@example.com", *key_).error();
  EXPECT_EQ(err.text(), "SimpleAuthentication: failed to get challenge: Request failed with url: " +
                            url("/session/new") + " and with status: 404: no such user: bob@example.com");
  // The outer text adds the step and the URL; the innermost error keeps the platform's own status
  // and code.
  const base::Error& root = base::root_cause(err);
  EXPECT_EQ(root.http_status(), 404);
  EXPECT_EQ(root.code(), "not-found");
}

// Four requests by two clients go into the one log, and the indexes at the end follow the order of
// the calls. The first path has no leading slash and must still reach the same address.
TEST_F(PlatformTest, SessionCookieCarriesTheSession) {
  auto c = client();
  SessionInfo stored;
  stored.id = "s-stored";
  c->set_session(stored);
  ASSERT_TRUE(c->round_trip({}, "GET", "status/200", std::nullopt, with_session("s1")));
  ASSERT_TRUE(c->round_trip({}, "GET", "/status/200", std::nullopt, {}));
  c->clear_session();
  ASSERT_TRUE(c->round_trip({}, "GET", "/status/200", std::nullopt, {}));

  Options named;
  // This option changes the name of the cookie, not its value.
  named.session_cookie = "SID";
  auto c2 = client(named);
  ASSERT_TRUE(c2->round_trip({}, "GET", "/status/200", std::nullopt, with_session("s1")));

  auto log = fake_->requests();
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(logged_cookie(log[0]), "VN_AUTH=s1");
  EXPECT_EQ(logged_cookie(log[1]), "VN_AUTH=s-stored");
  EXPECT_EQ(logged_cookie(log[2]), "<none>");
  EXPECT_EQ(logged_cookie(log[3]), "SID=s1");
}

TEST_F(PlatformTest, CookieJarKeepsPlatformCookies) {
  auto c = client();
  // The query makes the reply set a cookie, "jar=1" once %3D is decoded. The session cookie is
  // built for each request, so the jar's cookie has to be added to it and must not replace it.
  ASSERT_TRUE(c->round_trip({}, "GET", "/status/200?cookie=jar%3D1", std::nullopt, with_session("s1")));
  ASSERT_TRUE(c->round_trip({}, "GET", "/status/200", std::nullopt, with_session("s1")));
  auto log = fake_->requests();
  ASSERT_EQ(log.size(), 2u);
  std::string cookie = logged_cookie(log[1]);
  // Searched for and not compared whole, so the order of the two cookies is left open.
  EXPECT_NE(cookie.find("VN_AUTH=s1"), std::string::npos) << cookie;
  EXPECT_NE(cookie.find("jar=1"), std::string::npos) << cookie;
}

TEST_F(PlatformTest, StatusesAndErrorBodies) {
  auto c = client();
  // The edges of success: 200 and 299 are the first and last good status, and 300 below is the
  // first that counts as a failure.
  for (int ok : {200, 204, 299}) {
    EXPECT_TRUE(c->round_trip({}, "GET", "/status/" + std::to_string(ok), std::nullopt, {})) << ok;
  }
  for (int bad : {300, 400, 500}) {
    auto r = c->round_trip({}, "GET", "/status/" + std::to_string(bad), std::nullopt, {});
    ASSERT_FALSE(r) << bad;
    ASSERT_TRUE(ErrorResponse::find(r.error()));
    EXPECT_EQ(ErrorResponse::find(r.error())->status, bad);
  }

  struct Case {
    std::string query;
    std::string message, code;
  };
  // The queries are percent-encoded forms of the body the fake is to send. For "null" the message
  // is empty, so the whole error text ends right after "404: ".
  for (const auto& k : std::vector<Case>{
           {"body=%7B%22error%22%3A%22not-found%22%2C%22message%22%3A%22gone%22%7D", "gone", "not-found"},
           {"body=bad+gateway", "bad gateway", "unknown"},
           {"body=null", "", ""},
       }) {
    std::string path = "/status/404?" + k.query;
    base::json::Value out;
    // The null pointer is cast to a definite type and means that there is no request body.
    auto r = c->do_round_trip_json(base::Context(), "GET", path, static_cast<const base::json::Value*>(nullptr), &out,
                                   RequestOpts{});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "Request failed with url: " + url(path) + " and with status: 404: " + k.message);
    // The platform's error is the direct cause, one layer below the text with the URL.
    ASSERT_NE(r.error().cause(), nullptr);
    const base::Error& er = *r.error().cause();
    EXPECT_EQ(er.http_status(), 404);
    EXPECT_EQ(er.code(), k.code);
    EXPECT_EQ(er.text(), k.message);
  }

  // A 2xx reply without a body: an error only when a result is wanted.
  base::json::Value out;
  auto none = static_cast<const base::json::Value*>(nullptr);
  auto no_result = static_cast<base::json::Value*>(nullptr);
  // The caller wants a result and the body is empty, so decoding meets the end of input; the same
  // reply is fine when the result pointer is null.
  EXPECT_EQ(c->do_round_trip_json(base::Context(), "GET", "/status/200", none, &out, {}).error().text(), "EOF");
  EXPECT_TRUE(c->do_round_trip_json(base::Context(), "GET", "/status/200", none, no_result, {}));
  // Decoding stops after the first JSON value, so the text behind {"a":1} does no harm.
  ASSERT_TRUE(c->do_round_trip_json(base::Context(), "GET", "/status/200?body=%7B%22a%22%3A1%7D+junk", none, &out, {}));
  EXPECT_EQ(out.to_string(), R"({"a":1})");
}

TEST_F(PlatformTest, AReplyReadWholeIsBoundedAndOneWithinTheBoundIsDecoded) {
  auto c = client();
  const std::string bound = std::to_string(kMaxReplyBytes);
  // One byte more is the smallest reply that must be refused; the request further down uses the
  // bound itself, which must still be accepted.
  const std::string beyond = std::to_string(kMaxReplyBytes + 1);
  // A record, and an error's text, beyond the bound.
  for (const std::string& path : {"/status/200?size=" + beyond, "/status/500?size=" + beyond}) {
    SCOPED_TRACE(path);
    auto r = c->round_trip({}, "GET", path, std::nullopt, {});
    ASSERT_FALSE(r);
    // The bound goes before the status: the oversized 500 gives "too-large" and not the error
    // reply of the platform.
    EXPECT_EQ(r.error().code(), "too-large");
    EXPECT_EQ(r.error().text(), "the platform's reply is larger than 16 MiB");
  }
  base::json::Value out;
  const auto* none = static_cast<const base::json::Value*>(nullptr);
  auto whole =
      c->do_round_trip_json(base::Context(), "GET", "/status/200?body=%7B%22a%22%3A1%7D&size=" + bound, none, &out, {});
  ASSERT_TRUE(whole) << whole.error().text();
  EXPECT_EQ(out.to_string(), R"({"a":1})");
}

// The limit of 300 ms counts for one exchange. The second request starts with a full allowance,
// and the client stays usable after a timeout.
TEST_F(PlatformTest, TimeoutLimitsEachExchange) {
  Options o;
  o.timeout = std::chrono::milliseconds(300);
  auto c = client(o);
  auto slow = c->round_trip({}, "GET", "/status/200?delay=3", std::nullopt, {});
  ASSERT_FALSE(slow);
  EXPECT_TRUE(base::has_code(slow.error(), "timeout")) << slow.error().text();
  EXPECT_TRUE(c->round_trip({}, "GET", "/status/200", std::nullopt, {}));
}

// With no credentials there is nothing to log in with, so the 401 goes straight to the caller
// after one request. The stored session is dropped, and later requests do not send it again.
TEST_F(PlatformTest, UnauthorizedWithoutKeepAliveDropsTheSession) {
  auto c = client();
  SessionInfo stored;
  stored.id = "s-stored";
  c->set_session(stored);
  auto r = c->round_trip({}, "GET", "/status/401", std::nullopt, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(ErrorResponse::find(r.error())->status, 401);
  EXPECT_FALSE(c->stored_session().has_value());
  EXPECT_EQ(fake_->requests().size(), 1u);
}

TEST_F(PlatformTest, UnauthorizedWithKeepAliveLogsInOnceAndRepeatsOnce) {
  auto c = keep_alive_client();
  // No session yet: the client logs in before the first request.
  auto first = api(c).get_session(GetSessionOpts{});
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(request_lines(fake_->requests()),
            (std::vector<std::string>{"POST /session/new/vm", "POST /session/response/vm", "GET /session"}));

  // The client is not told: it still holds its session, so it learns of the revocation from the
  // 401 to the next request.
  fake_->revoke_sessions();
  fake_->reset_log();
  auto second = api(c).get_session(GetSessionOpts{});
  ASSERT_TRUE(second) << second.error().text();
  auto log = fake_->requests();
  EXPECT_EQ(request_lines(log), (std::vector<std::string>{"GET /session", "POST /session/new/vm",
                                                          "POST /session/response/vm", "GET /session"}));
  // The first attempt used the old session and the repetition the new one, which has also taken
  // the old one's place in the client.
  EXPECT_EQ(logged_cookie(log[0]), "VN_AUTH=" + first->id);
  EXPECT_EQ(logged_cookie(log[3]), "VN_AUTH=" + second->id);
  EXPECT_NE(first->id, second->id);
  EXPECT_EQ(c->stored_session()->id, second->id);

  // A second 401 is the answer.
  fake_->reset_log();
  // This path answers 401 whatever the session is. The login in between succeeds, the repetition
  // fails again, and the client must stop there instead of logging in a second time.
  auto again = c->round_trip({}, "GET", "/status/401", std::nullopt, {});
  ASSERT_FALSE(again);
  EXPECT_EQ(ErrorResponse::find(again.error())->status, 401);
  EXPECT_EQ(request_lines(fake_->requests()),
            (std::vector<std::string>{"GET /status/401", "POST /session/new/vm", "POST /session/response/vm",
                                      "GET /status/401"}));

  // A session of the request's own is sent again on the repetition. (The client keeps a
  // session of its own meanwhile: the last 401 dropped it, so log in first.)
  ASSERT_TRUE(api(c).get_session(GetSessionOpts{}));
  fake_->reset_log();
  ASSERT_FALSE(c->round_trip({}, "GET", "/status/401", std::nullopt, with_session("mine")));
  log = fake_->requests();
  ASSERT_EQ(log.size(), 4u);
  // The login in between gave the client a session of its own, but the request's explicit one
  // still wins on the second attempt.
  EXPECT_EQ(logged_cookie(log[0]), "VN_AUTH=mine");
  EXPECT_EQ(logged_cookie(log[3]), "VN_AUTH=mine");

  // NoSKA: no login, no repetition.
  fake_->reset_log();
  ASSERT_FALSE(c->round_trip({}, "GET", "/status/401", std::nullopt, no_ska()));
  EXPECT_EQ(request_lines(fake_->requests()), (std::vector<std::string>{"GET /status/401"}));
}

// The chunk and object requests and the dials answer a 401 as the failure it is: the stored
// session stays, no log-in follows and nothing is repeated.
TEST_F(PlatformTest, UnauthorizedChunksObjectsAndDialsKeepTheSessionAndAreNotRepeated) {
  // A client with credentials is needed here: it would be able to log in again, so an unchanged
  // log shows that these calls do not do it.
  auto c = keep_alive_client();
  ASSERT_TRUE(api(c).get_session(GetSessionOpts{}));
  const std::string stored = c->stored_session()->id;
  struct Case {
    const char* what;
    std::string method;
    std::string path;
    // Brings the different result types to one shape: the error if the call failed, nothing if it
    // succeeded.
    std::function<std::optional<base::Error>()> call;
    bool dial = false;
  };
  // For the calls that return a result object. The download is not passed through it, because its
  // reply already has an error field of the right type.
  auto error_of = [](const auto& r) { return r ? std::nullopt : std::optional<base::Error>(r.error()); };
  const base::Bytes sealed = base::to_bytes("sealed");  // the chunk's source reads it in place
  const std::vector<Case> cases{
      {"upload_file_chunk", "PUT", "/files/f-1/3",
       [&] {
         UploadFileChunkOpts up;
         up.file_id = "f-1";
         up.chunk_num = 3;
         up.source = std::make_shared<base::BytesSource>(sealed);
         return error_of(api(c).upload_file_chunk(up));
       }},
      {"download_file_chunk", "GET", "/files/f-1/3",
       [&] {
         DownloadFileChunkOpts down;
         down.file_id = "f-1";
         down.chunk_num = 3;
         down.dest = std::make_shared<base::BytesSink>();
         return api(c).download_file_chunk(down).error;
       }},
      {"upload_object_chunk", "PUT", "/vm/upload/vmlog/ab12/7",
       [&] { return error_of(api(c).upload_object_chunk(UploadObjectChunkOpts{"vmlog", "ab12", 7, base::to_bytes("raw")})); }},
      {"finish_object_upload", "POST", "/vm/upload/vmlog/ab12",
       [&] { return error_of(api(c).finish_object_upload(ObjectIdentifier{"vmlog", "ab12"})); }},
      {"new_vmc_internal", "GET", std::string("/vm/internal/ws/") + kVM,
       [&] { return error_of(api(c).new_vmc_internal(kVM)); }, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    fake_->reset_log();
    // Makes the fake refuse exactly this method and path. Each row's call must match both, or it
    // would get some other answer.
    fake_->set_reply(k.method, k.path, 401, R"({"error":"unauthorized","message":"session refused"})");
    auto err = k.call();
    ASSERT_TRUE(err.has_value());
    // A refused dial fails in the WebSocket handshake and is known by that code, so the HTTP
    // status is not asked for here.
    if (k.dial) {
      EXPECT_TRUE(base::has_code(*err, ws::kErrBadHandshake)) << err->text();
    } else {
      EXPECT_EQ(err->http_status(), 401) << err->text();
      // These calls give the platform's message alone, without the "Request failed with url" text
      // that the JSON requests put in front.
      EXPECT_EQ(err->text(), "session refused");
    }
    EXPECT_EQ(request_lines(fake_->requests()), (std::vector<std::string>{k.method + " " + k.path}));
    // Checked after each row, since the following rows rely on the same stored session.
    ASSERT_TRUE(c->stored_session().has_value());
    EXPECT_EQ(c->stored_session()->id, stored);
  }
  fake_->reset_log();
}

// The two values lie on either side of a margin of 300 seconds. With 299 left the client logs in
// before it sends the request; with 301 it uses the session it has.
TEST_F(PlatformTest, KeepAliveRenewsWithinTheMargin) {
  auto c = keep_alive_client();
  auto auth = api(c).simple_vm_authentication(kVM, *key_);
  ASSERT_TRUE(auth);
  for (int seconds : {299, 301}) {
    SCOPED_TRACE(seconds);
    SessionInfo s = auth->session_info;
    // Just the client's copy gets the new expiry; the fake still accepts the session. A login can
    // therefore come from the client's own look at the clock and not from a 401.
    s.expires = Timestamp::now().add(std::chrono::seconds(seconds));
    c->set_session(s);
    fake_->reset_log();
    auto info = api(c).get_session(GetSessionOpts{});
    ASSERT_TRUE(info) << info.error().text();
    auto lines = request_lines(fake_->requests());
    if (seconds == 299) {
      EXPECT_EQ(lines, (std::vector<std::string>{"POST /session/new/vm", "POST /session/response/vm", "GET /session"}));
      EXPECT_NE(info->id, auth->session_info.id);
    } else {
      EXPECT_EQ(lines, (std::vector<std::string>{"GET /session"}));
      EXPECT_EQ(info->id, auth->session_info.id);
    }
  }
}

// The client begins without a session, so the six threads meet at the first login. All 24 calls
// must succeed, whichever thread renews.
TEST_F(PlatformTest, OneClientServesManyThreads) {
  auto c = keep_alive_client();
  // Counted and checked after the threads have ended, so the assertions stay in the main thread.
  std::atomic<int> failures{0};
  {
    // A jthread joins when it is destroyed, so the end of this block waits for all six. The client
    // and the counter, which the threads use by reference, are still alive then.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 6; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 4; ++i) {
          if (!api(c).get_session(GetSessionOpts{})) ++failures;
        }
      });
    }
  }
  EXPECT_EQ(failures.load(), 0);
  EXPECT_TRUE(c->stored_session().has_value());
}

// The login comes before the request, and when it fails the request is not sent: the log ends with
// the refused response and has no GET. Each layer on the way up has put its own words in front of
// the text.
TEST_F(PlatformTest, KeepAliveLoginFailureIsReported) {
  Options o;
  o.ska_credentials = std::make_shared<SessionKeepAliveCredentials>(SessionKeepAliveCredentials{kVM, *wrong_key_});
  auto c = client(o);
  auto r = api(c).get_session(GetSessionOpts{});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with(
      "failed to renew session: renewSession: failed to renew session: requestSession: failed to authenticate: "
      "SimpleAuthencation: failed to get session using challenge response: Request failed with url: "))
      << r.error().text();
  EXPECT_EQ(request_lines(fake_->requests()),
            (std::vector<std::string>{"POST /session/new/vm", "POST /session/response/vm"}));
}

TEST_F(PlatformTest, MailboxSessionUsesTheStoredSession) {
  auto c = client();
  auto auth = api(c).simple_vm_authentication(kVM, *key_);
  ASSERT_TRUE(auth);
  // The login hands its session to the caller, so it has to be stored by hand before the next call
  // can use it.
  c->set_session(auth->session_info);
  fake_->reset_log();
  auto mb = api(c).get_mailbox_session("mb-1");
  ASSERT_TRUE(mb) << mb.error().text();
  EXPECT_EQ(mb->mailbox.id, "mb-1");
  EXPECT_EQ(mb->mailbox.free_bytes, 1048576);
  // The mailbox comes with a session of its own. It belongs to the caller, and the client's stored
  // one must stay as it is.
  EXPECT_NE(mb->session.id, auth->session_info.id);
  EXPECT_EQ(c->stored_session()->id, auth->session_info.id);
  auto log = fake_->requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].find("body")->as_string(), R"({"mailboxID":"mb-1"})");
  EXPECT_EQ(logged_cookie(log[0]), "VN_AUTH=" + auth->session_info.id);
}

TEST_F(PlatformTest, WebSocketDialCarriesTheCookie) {
  auto c = client();
  // The path has no leading slash here and one in the next dial; both must reach the same
  // endpoint.
  auto conn = c->dial_ws({}, "ws/echo", {});
  ASSERT_TRUE(conn) << conn.error().text();
  ASSERT_TRUE((*conn)->send_text("hello"));
  auto msg = (*conn)->read();
  ASSERT_TRUE(msg) << msg.error().text();
  EXPECT_EQ(msg->data, "hello");
  (*conn)->close(ws::kCloseNormal, "");

  SessionInfo s;
  s.id = "s-ws";
  c->set_session(s);
  ASSERT_TRUE(c->dial_ws({}, "/ws/echo", {}));
  auto log = fake_->requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(logged_cookie(log[0]), "");
  EXPECT_EQ(logged_cookie(log[1]), "VN_AUTH=s-ws");

  // Made after the log was read, so this third dial does not disturb the count of two.
  auto refused = c->dial_ws({}, "/ws/none", {});
  ASSERT_FALSE(refused);
  const std::string prefix =
      "websocket connection to ws://127.0.0.1:" + std::to_string(fake_->port()) + "/ws/none failed: ";
  EXPECT_TRUE(refused.error().text().starts_with(prefix)) << refused.error().text();
  // No reply body is kept for a refused dial, and the text says so with "<nil>".
  EXPECT_TRUE(refused.error().text().ends_with(", with body: <nil>")) << refused.error().text();
  EXPECT_TRUE(base::has_code(refused.error(), ws::kErrBadHandshake));
}

// Needs a fake of its own, started with a server certificate from the test PKI, as the shared one
// speaks plain HTTP.
TEST(PlatformTls, SystemRootsRefuseTheTestCaAndTrustedRootsAcceptIt) {
  apiclient_test::TestPki pki;
  FakePlatform fake({"--tls-cert", pki.file("server.pem"), "--tls-key", pki.file("server.key")});
  ASSERT_TRUE(fake.ok());
  struct Case {
    // Empty means the system's roots; otherwise a PEM text, which is used in their place.
    std::optional<std::string> roots;
    bool accepted;
  };
  // The text that is no certificate does not stop the client from being created: creation is
  // asserted for each row, and the failure comes with the first exchange.
  for (const auto& k : std::vector<Case>{{std::nullopt, false},
                                         {pki.pem("other-ca.pem"), false},
                                         {"not a certificate", false},
                                         {pki.pem("ca.pem"), true}}) {
    Options o;
    o.base_url = fake.base_url();
    o.trusted_certificates_pem = k.roots;
    auto c = clientImpl::create(o);
    ASSERT_TRUE(c);
    EXPECT_TRUE((*c)->use_tls());
    auto r = (*c)->round_trip({}, "GET", "/status/200", std::nullopt, {});
    // Dialled with the same client, because the WebSocket connection must apply the same roots as
    // the plain requests.
    auto w = (*c)->dial_ws({}, "/ws/echo", {});
    if (k.accepted) {
      EXPECT_TRUE(r) << r.error().text();
      EXPECT_TRUE(w) << w.error().text();
    } else {
      ASSERT_FALSE(r);
      // The code sets a refused certificate apart from a fake that could not be reached.
      EXPECT_TRUE(base::has_code(r.error(), "tls")) << r.error().text();
      EXPECT_FALSE(w);
    }
  }
}

}  // namespace
}  // namespace apiclient
