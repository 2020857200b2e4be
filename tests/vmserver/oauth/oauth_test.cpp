/*
 * Exercises the OAuth client side end to end: loading provider settings, building the
 * authorization address, holding the pending flow and exchanging a code for a token. Settings,
 * redirect addresses and the pending state and verifier are process-wide, so tests install the
 * settings they need before starting a flow. A start yields an address and a new state;
 * take_pending trades that state once for the flow, and exchange_code turns the flow and the
 * provider's code into a token. The start and settings tests check strings and configuration in
 * memory, while the exchange tests talk HTTPS to a fake provider started for each test.
 */
#include "vmserver/oauth/oauth.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "net/http/client.h"
#include "net/http/url.h"
#include "support.h"
#include "vmserver/oauth/settings.h"
#include "vmserver/oauth/token.h"

namespace {

using test_support::TempDir;

// The 64 characters of URL-safe base64, without the padding sign. Passed to find_first_not_of, so
// npos means that the text holds nothing else.
const char* kUrlSafe = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Installs a settings file with `body` (0600 unless `mode` says otherwise).
void install_settings(const TempDir& dir, const std::string& body, mode_t mode = 0600) {
  // The file must exist before its mode can be changed, and both must be done before the load,
  // which judges the mode as well as the content.
  dir.write(vmserver::oauth::kSettingsFile, body);
  ::chmod(dir.file(vmserver::oauth::kSettingsFile).c_str(), mode);
  // Loading succeeds for a file that is ignored because of its mode, so this holds for 0644 too. A
  // failed ASSERT leaves only this helper; the calling test runs on.
  auto r = vmserver::oauth::load_provider_settings(dir.path());
  ASSERT_TRUE(r) << r.error().text();
}

const std::string kClients = R"({
  "dropbox": {"clientID": "dbx-id", "clientSecret": "dbx-secret"},
  "box": {"clientID": "box-id", "clientSecret": "box-secret"},
  "onedrive": {"clientID": "od-id", "clientSecret": "od-secret"},
  "googledrive": {"clientID": "g-id", "clientSecret": "g-secret"}})";

// Gives the decoded query parameters, so a state sent as "%3D%3D" comes back as "==". A repeated
// key keeps its last value, and an address that does not parse gives an empty map, which callers
// then see as empty strings.
std::map<std::string, std::string> query_of(const std::string& url) {
  auto parsed = http::Url::parse(url);
  std::map<std::string, std::string> q;
  if (parsed) for (auto& [k, v] : http::parse_query(parsed->query)) q[k] = v;
  return q;
}

TEST(OAuthStart, StateVerifierAndChallengeHaveTheirFormsAndTheChallengeIsS256OfTheVerifier) {
  TempDir dir;
  install_settings(dir, kClients);
  std::string first_state, first_verifier;
  // Two rounds are needed to show that each start draws new values and that the second start
  // displaces the first.
  for (int i = 0; i < 2; ++i) {
    auto url = vmserver::oauth::get_auth_token_url("dropbox", "8123");
    ASSERT_TRUE(url) << url.error().text();
    const std::string state = vmserver::oauth::cookie_oauth_state(), verifier = vmserver::oauth::cookie_code_verifier();
    // 24 characters ending in "==" is the padded base64 length of 16 bytes: 128 bits need 22
    // characters of 6 bits. The verifier's 86 unpadded characters correspond to 64 bytes, since
    // 512 / 6 rounds up to 86.
    EXPECT_EQ(state.size(), 24u);
    EXPECT_EQ(state.substr(22), "==");
    EXPECT_EQ(state.substr(0, 22).find_first_not_of(kUrlSafe), std::string::npos);
    EXPECT_EQ(verifier.size(), 86u);
    EXPECT_EQ(verifier.find_first_not_of(kUrlSafe), std::string::npos);
    auto q = query_of(*url);
    EXPECT_EQ(q["state"], state);
    const std::string challenge = q["code_challenge"];
    // A SHA-256 digest has 32 bytes, and 256 / 6 rounds up to 43 characters once the padding is
    // dropped.
    EXPECT_EQ(challenge.size(), 43u);
    // This alone would pass if pkce_challenge itself were wrong, hence the independent computation
    // that follows. There, printf adds no newline, which would otherwise be hashed too.
    EXPECT_EQ(challenge, vmserver::oauth::pkce_challenge(verifier));
    // The oracle: openssl's digest of the verifier's text, in URL-safe base64 without padding.
    auto oracle = test_support::run_command("printf %s " + test_support::shell_quote(verifier) +
                                            " | openssl dgst -sha256 -binary | base64 -w0 | tr '+/' '-_' | tr -d '='");
    ASSERT_EQ(oracle.status, 0);
    EXPECT_EQ(challenge, oracle.output);
    if (i == 0) {
      first_state = state;
      first_verifier = verifier;
    } else {
      EXPECT_NE(state, first_state);
      EXPECT_NE(verifier, first_verifier);
      EXPECT_FALSE(vmserver::oauth::take_pending("dropbox", first_state)) << "only the second start is pending";
    }
  }
}

TEST(OAuthStart, TheAddressCarriesTheParametersInOrderForEachProvider) {
  TempDir dir;
  // Only box overrides its authorization address, with one that already has a query. Its
  // parameters must then be joined with "&", while the other providers' follow a "?".
  install_settings(dir, R"({
    "dropbox": {"clientID": "dbx-id", "clientSecret": "s"},
    "box": {"clientID": "box-id", "clientSecret": "s", "authURL": "https://auth.test/authorize?tenant=x"},
    "onedrive": {"clientID": "od-id", "clientSecret": "s"},
    "googledrive": {"clientID": "g-id", "clientSecret": "s"}})");
  struct Case {
    std::string provider, start, client, redirect, scope;
  };
  // The scopes are written already escaped, because the expected text is compared with the
  // finished address. Separate scopes are joined by "+", the query form of a space.
  const std::string graph = "https%3A%2F%2Fgraph.microsoft.com%2F";
  const std::string google = "https%3A%2F%2Fwww.googleapis.com%2Fauth%2F";
  const std::vector<Case> cases = {
      {"dropbox", "https://www.dropbox.com/oauth2/authorize?", "dbx-id",
       "http%3A%2F%2F127.0.0.1%3A8123%2Fproxy%2Foauth%2Fdropbox%2Faccesstoken",
       "account_info.read+files.metadata.read+files.content.read"},
      {"box", "https://auth.test/authorize?tenant=x&", "box-id",
       "http%3A%2F%2F127.0.0.1%3A8123%2Fproxy%2Foauth%2Fbox%2Faccesstoken", "root_readwrite"},
      {"onedrive", "https://login.microsoftonline.com/common/oauth2/v2.0/authorize?", "od-id",
       "http%3A%2F%2Flocalhost%3A8123%2Fproxy%2Foauth%2Fonedrive%2Faccesstoken",
       graph + "User.Read+" + graph + "email+" + graph + "Files.Read+" + graph + "Files.Read.All+" + graph +
           "Files.Read.Selected+" + graph + "profile"},
      {"googledrive", "https://accounts.google.com/o/oauth2/auth?", "g-id",
       "http%3A%2F%2F127.0.0.1%3A8123%2Fproxy%2Foauth%2Fgoogledrive%2Faccesstoken",
       google + "drive.metadata.readonly+" + google + "drive.readonly"},
  };
  // The state and verifier are random, so the expected address is put together after the start
  // from the values it left behind. Comparing whole strings also fixes the order of the
  // parameters.
  for (const auto& c : cases) {
    auto url = vmserver::oauth::get_auth_token_url(c.provider, "8123");
    ASSERT_TRUE(url) << c.provider << ": " << url.error().text();
    const std::string state = vmserver::oauth::cookie_oauth_state();
    const std::string expected = c.start + "response_type=code&client_id=" + c.client + "&redirect_uri=" +
                                 c.redirect + "&scope=" + c.scope + "&state=" + state.substr(0, 22) +
                                 "%3D%3D&code_challenge_method=S256&code_challenge=" +
                                 vmserver::oauth::pkce_challenge(vmserver::oauth::cookie_code_verifier());
    EXPECT_EQ(*url, expected) << c.provider;
    // The stored redirect address must equal the one sent, with port 8123 filled in. The host
    // depends on the provider: onedrive gets localhost, the others 127.0.0.1.
    auto config = vmserver::oauth::provider_config(c.provider);
    ASSERT_TRUE(config);
    EXPECT_EQ(http::escape_query(config->redirect_url), c.redirect) << "the start rewrites the provider's address";
  }
}

// How many of the redirect addresses and flow values differ from the ones a process starts
// with, each written to standard error.
int changed_first_values() {
  // Paired by index with the expected values below, so the two arrays must keep the same order and
  // length.
  const std::string seen[] = {vmserver::oauth::dropbox_oauth_config().redirect_url, vmserver::oauth::box_oauth_config().redirect_url,
                              vmserver::oauth::onedrive_oauth_config().redirect_url, vmserver::oauth::google_oauth_config().redirect_url,
                              vmserver::oauth::cookie_oauth_state(), vmserver::oauth::cookie_code_verifier()};
  const std::string first[] = {"/proxy/oauth/dropbox/accesstoken",
                               "/proxy/oauth/box/accesstoken",
                               "http://localhost:8080/proxy/oauth/onedrive/accesstoken",
                               "http://127.0.0.1:8080/proxy/oauth/googledrive/accesstoken",
                               "",
                               ""};
  // The count becomes the child's exit code, so 0 means that nothing differs.
  int changed = 0;
  for (std::size_t i = 0; i < std::size(seen); ++i) {
    if (seen[i] != first[i]) {
      std::fprintf(stderr, "got \"%s\" for \"%s\"\n", seen[i].c_str(), first[i].c_str());
      ++changed;
    }
  }
  // The caller ends the process with _Exit, which need not flush open streams.
  std::fflush(stderr);
  return changed;
}

TEST(OAuthStart, BeforeAnyStartTheRedirectAddressesHoldTheirFirstValues) {
  // Checked in a fresh run of this binary: the other tests start flows, which change them.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The threadsafe style runs the binary again for this statement, so no earlier test has touched
  // the values. _Exit leaves without running static destructors, and the empty pattern accepts any
  // output on standard error.
  EXPECT_EXIT(std::_Exit(changed_first_values()), ::testing::ExitedWithCode(0), "");
}

TEST(OAuthStart, FailedStartsStillReplaceThePendingFlow) {
  TempDir dir;
  install_settings(dir, R"({"dropbox": {"clientID": "dbx-id", "clientSecret": "s"}})");
  struct Case {
    std::string provider, port, error;
  };
  // Each case fails for its own reason: "Box" because names are case-sensitive, "box" because it
  // is known but has no client here. In a URL, text before "@" is user information, so the last
  // port would turn evil.test into the host of the redirect address.
  const std::vector<Case> cases = {
      {"Box", "8123", "unsupported provider"},
      {"", "8123", "unsupported provider"},
      {"box", "8123", "no OAuth client configured for box"},
      {"dropbox", "8123@evil.test", "invalid port 8123@evil.test"},
  };
  for (const auto& c : cases) {
    // A good start comes first in each round, so that there is a pending flow for the failing
    // start to displace.
    ASSERT_TRUE(vmserver::oauth::get_auth_token_url("dropbox", "8123"));
    const std::string before = vmserver::oauth::cookie_oauth_state();
    auto url = vmserver::oauth::get_auth_token_url(c.provider, c.port);
    ASSERT_FALSE(url) << c.provider;
    EXPECT_EQ(url.error().text(), c.error);
    // The new state is drawn even though no address is returned, so a failed start still
    // invalidates a login that was under way.
    EXPECT_NE(vmserver::oauth::cookie_oauth_state(), before) << c.provider;
    EXPECT_EQ(vmserver::oauth::cookie_oauth_state().size(), 24u);
    EXPECT_FALSE(vmserver::oauth::take_pending("dropbox", before)) << "the earlier flow is gone";
  }
}

TEST(OAuthSettings, AFileOthersMayReadIsIgnoredAndABrokenOneChangesNothing) {
  TempDir dir;
  // Mode 0644 makes the load skip the file without an error; the effect shows only later, as a
  // missing client.
  install_settings(dir, R"({"dropbox": {"clientID": "dbx-id", "clientSecret": "s"}})", 0644);
  auto url = vmserver::oauth::get_auth_token_url("dropbox", "8123");
  ASSERT_FALSE(url);
  EXPECT_EQ(url.error().text(), "no OAuth client configured for dropbox");

  install_settings(dir, R"({"dropbox": {"clientID": "dbx-id", "clientSecret": "s"}})");
  // The JSON lacks its last brace. Unlike a skipped file, one that is read but cannot be parsed is
  // an error.
  dir.write(vmserver::oauth::kSettingsFile, R"({"dropbox": {"clientID": "other", "clientSecret": "very-secret"})");
  auto broken = vmserver::oauth::load_provider_settings(dir.path());
  ASSERT_FALSE(broken);
  // The message must not quote the file, since its content includes client secrets.
  EXPECT_EQ(broken.error().text().find("very-secret"), std::string::npos);
  EXPECT_EQ(vmserver::oauth::dropbox_oauth_config().client_id, "dbx-id");

  // No file at all is a success that clears the clients but keeps the built-in endpoints. A broken
  // file, by contrast, leaves the earlier settings in force.
  TempDir empty;
  ASSERT_TRUE(vmserver::oauth::load_provider_settings(empty.path()));
  EXPECT_EQ(vmserver::oauth::dropbox_oauth_config().client_id, "");
  EXPECT_EQ(vmserver::oauth::dropbox_oauth_config().endpoint.token_url, "https://api.dropboxapi.com/oauth2/token");
}

TEST(OAuthSettings, OnlyAPrivateRegularFileOfTheUserIsRead) {
  const std::string body = R"({"dropbox": {"clientID": "dbx-id", "clientSecret": "s"}})";
  struct Case {
    std::string what;
    std::function<void(const TempDir&)> make;
    bool read;
  };
  // Modes 0600 and 0400 show that the owner's write bit does not matter. In the pipe case a plain
  // blocking open for reading would wait for a writer that never comes, so the loader must avoid
  // that.
  const std::vector<Case> cases = {
      {"0600", [&](const TempDir& d) { d.write(vmserver::oauth::kSettingsFile, body); ::chmod(d.file(vmserver::oauth::kSettingsFile).c_str(), 0600); },
       true},
      {"0400", [&](const TempDir& d) { d.write(vmserver::oauth::kSettingsFile, body); ::chmod(d.file(vmserver::oauth::kSettingsFile).c_str(), 0400); },
       true},
      {"others may write", [&](const TempDir& d) {
         d.write(vmserver::oauth::kSettingsFile, body);
         ::chmod(d.file(vmserver::oauth::kSettingsFile).c_str(), 0602);
       }, false},
      {"the group may read", [&](const TempDir& d) {
         d.write(vmserver::oauth::kSettingsFile, body);
         ::chmod(d.file(vmserver::oauth::kSettingsFile).c_str(), 0640);
       }, false},
      {"a link to a private file", [&](const TempDir& d) {
         d.write("real.json", body);
         ::chmod(d.file("real.json").c_str(), 0600);
         std::filesystem::create_symlink(d.file("real.json"), d.file(vmserver::oauth::kSettingsFile));
       }, false},
      {"a folder", [&](const TempDir& d) { std::filesystem::create_directory(d.file(vmserver::oauth::kSettingsFile)); }, false},
      {"a pipe", [&](const TempDir& d) { ::mkfifo(d.file(vmserver::oauth::kSettingsFile).c_str(), 0600); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    c.make(dir);
    // A rejected file still loads successfully, so the client ID is what tells the cases apart. As
    // settings outlive a round, a rejected file must also clear the "dbx-id" left by the round
    // before.
    auto loaded = vmserver::oauth::load_provider_settings(dir.path());
    ASSERT_TRUE(loaded) << loaded.error().text();
    EXPECT_EQ(vmserver::oauth::dropbox_oauth_config().client_id, c.read ? "dbx-id" : "");
  }
  // Giving a file away needs root, so other users skip this part. The first load proves that the
  // file is acceptable, leaving the owner as the only difference.
  if (::geteuid() == 0) {
    TempDir dir;
    install_settings(dir, body);
    EXPECT_EQ(vmserver::oauth::dropbox_oauth_config().client_id, "dbx-id");
    ASSERT_EQ(::chown(dir.file(vmserver::oauth::kSettingsFile).c_str(), 65534, 65534), 0);
    ASSERT_TRUE(vmserver::oauth::load_provider_settings(dir.path()));
    EXPECT_EQ(vmserver::oauth::dropbox_oauth_config().client_id, "") << "a file of another user";
  }
}

TEST(OAuthSettings, AProviderWithAnEndpointThatIsNotHttpsIsIgnored) {
  TempDir dir;
  install_settings(dir, R"({
    "dropbox": {"clientID": "dbx-id", "clientSecret": "s", "tokenURL": "http://127.0.0.1:9/token"},
    "box": {"clientID": "box-id", "clientSecret": "s", "authURL": "ftp://auth.test/authorize"},
    "onedrive": {"clientID": "od-id", "clientSecret": "s", "authURL": "https://login.test/a", "tokenURL": "https://login.test/t"}})");
  // One unacceptable address discards the provider's whole entry, client ID included, and the
  // built-in token address stays. The check is per provider, so onedrive still takes its own
  // addresses from the same file.
  EXPECT_EQ(vmserver::oauth::dropbox_oauth_config().client_id, "");
  EXPECT_EQ(vmserver::oauth::dropbox_oauth_config().endpoint.token_url, "https://api.dropboxapi.com/oauth2/token");
  EXPECT_FALSE(vmserver::oauth::get_auth_token_url("box", "8123"));
  auto onedrive = vmserver::oauth::get_auth_token_url("onedrive", "8123");
  ASSERT_TRUE(onedrive) << onedrive.error().text();
  EXPECT_TRUE(onedrive->starts_with("https://login.test/a?")) << *onedrive;
}

// The fake provider over HTTPS, with the settings of "dropbox" pointing at it.
class OAuthExchange : public ::testing::Test {
 protected:
  // The order matters: the server needs the certificate files, and the settings need the server's
  // port and the root certificate. A fatal failure here makes the framework skip the test body.
  void SetUp() override {
    auto made = test_support::run_command(test_support::tools_dir() + "/test-ca " + dir_.file("pki"));
    ASSERT_EQ(made.status, 0) << made.output;
    server_ = std::make_unique<test_support::FakeServer>(
        "fake_oauth.py", std::vector<std::string>{"--tls-cert", dir_.file("pki/server.pem"), "--tls-key",
                                                  dir_.file("pki/server.key"), "--client-id", "dbx-id",
                                                  "--client-secret", "dbx-secret"});
    ASSERT_TRUE(server_->ok());
    roots_ = test_support::read_file(dir_.file("pki/ca.pem"));
    use_token_path("/token");
  }

  // Points the token address at one of the fake server's paths and reloads the settings. Newlines
  // in the PEM text become "\n" escapes, because a JSON string may not hold raw ones.
  void use_token_path(const std::string& path) {
    std::string roots_json;
    for (char c : roots_) roots_json += c == '\n' ? std::string("\\n") : std::string(1, c);
    install_settings(dir_, R"({"trustedRootsPEM": ")" + roots_json + R"(", "dropbox": {"clientID": "dbx-id",
      "clientSecret": "dbx-secret", "authURL": ")" + base() + R"(/authorize", "tokenURL": ")" + base() + path +
                               R"("}})");
  }

  std::string base() const { return "https://127.0.0.1:" + std::to_string(server_->port()); }

  // Starts a flow and follows the authorization page to its redirect: {code, state}.
  std::pair<std::string, std::string> authorize() {
    auto url = vmserver::oauth::get_auth_token_url("dropbox", "8123");
    EXPECT_TRUE(url);
    http::ClientOptions options;
    options.trusted_roots_pem = roots_;
    // The redirect leads to port 8123, where the test runs no server; the code and state are read
    // from the Location header instead.
    options.follow_redirects = false;
    auto client = http::Client::create(options);
    EXPECT_TRUE(client);
    http::ClientRequest request;
    request.url = *url;
    auto response = (*client)->send(request);
    EXPECT_TRUE(response) << response.error().text();
    EXPECT_EQ(response->status, 302) << response->body;
    const std::string location = response->header.get("Location");
    EXPECT_EQ(location.rfind("http://127.0.0.1:8123/proxy/oauth/dropbox/accesstoken?", 0), 0u) << location;
    auto q = query_of(location);
    return {q["code"], q["state"]};
  }

  // Members are destroyed in reverse order, so the server goes before the folder that holds its
  // key and certificate.
  TempDir dir_;
  std::string roots_;
  std::unique_ptr<test_support::FakeServer> server_;
};

TEST_F(OAuthExchange, TheCodeGivesATokenOnceAndTheStateWorksOnce) {
  auto [code, state] = authorize();
  ASSERT_FALSE(code.empty());
  // A mismatched provider is refused without using up the flow, otherwise the next call would
  // fail.
  EXPECT_FALSE(vmserver::oauth::take_pending("box", state)) << "another provider";
  auto flow = vmserver::oauth::take_pending("dropbox", state);
  ASSERT_TRUE(flow) << flow.error().text();
  EXPECT_EQ(flow->redirect_uri, "http://127.0.0.1:8123/proxy/oauth/dropbox/accesstoken");
  auto second = vmserver::oauth::take_pending("dropbox", state);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(), "CORS Failed");

  auto token = vmserver::oauth::exchange_code(*flow, code);
  ASSERT_TRUE(token) << token.error().text();
  EXPECT_EQ(token->access_token.rfind("at-", 0), 0u);
  EXPECT_EQ(token->refresh_token.rfind("rt-", 0), 0u);
  EXPECT_EQ(token->token_type, "Bearer");
  EXPECT_GT(token->expiry, std::chrono::system_clock::now());

  // The flow object can be used again, so here it is the provider that refuses the second use of
  // the code, and its message reaches the caller.
  auto reused = vmserver::oauth::exchange_code(*flow, code);
  ASSERT_FALSE(reused);
  EXPECT_NE(reused.error().text().find("invalid_grant: unknown or used code"), std::string::npos)
      << reused.error().text();
}

TEST_F(OAuthExchange, AWrongVerifierOrAStaleStateIsRefused) {
  // The second authorize replaces the first one's pending flow, which makes the first state stale
  // although its code was never used.
  auto [stale_code, stale_state] = authorize();
  auto [code, state] = authorize();
  auto stale = vmserver::oauth::take_pending("dropbox", stale_state);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().text(), "CORS Failed");
  auto flow = vmserver::oauth::take_pending("dropbox", state);
  ASSERT_TRUE(flow);
  vmserver::oauth::PendingFlow wrong = *flow;
  // Swaps the first character for a different one from the same alphabet, so length and form stay
  // valid and only the provider's comparison with the challenge can fail.
  wrong.verifier[0] = wrong.verifier[0] == 'A' ? 'B' : 'A';
  auto refused = vmserver::oauth::exchange_code(wrong, code);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text().find("code_verifier does not match"), std::string::npos)
      << refused.error().text();
}

TEST_F(OAuthExchange, UnusableAnswersGiveClearErrors) {
  struct Case {
    std::string path, error;
  };
  const std::vector<Case> cases = {
      {"/token/html", "oauth2: cannot fetch token: the answer is not a JSON token"},
      {"/token/empty", "oauth2: server response missing access_token"},
      {"/token/cut", "oauth2: cannot fetch token: "},
      {"/missing", "oauth2: cannot fetch token: status 404"},
  };
  for (const auto& c : cases) {
    // The settings are reloaded before the flow starts, so that start and exchange both run with
    // this case's token address.
    use_token_path(c.path);
    auto [code, state] = authorize();
    auto flow = vmserver::oauth::take_pending("dropbox", state);
    ASSERT_TRUE(flow);
    auto token = vmserver::oauth::exchange_code(*flow, code);
    ASSERT_FALSE(token) << c.path;
    // Only the beginning is compared, so details that follow the prefix, as for the cut answer,
    // are left open.
    EXPECT_EQ(token.error().text().rfind(c.error, 0), 0u) << c.path << ": " << token.error().text();
  }
}

}  // namespace
