/*
 * Obtains, renews, hands out and persists the OAuth tokens of a connection. Signing in and
 * refreshing both build a form body and pass it to one grant routine, which posts it, stores the
 * new tokens and tells the notifier. A request takes its token through lock_access_token, which
 * refreshes beforehand when the token is close to its end, and gives the lock back with
 * unlock_access_token. When a JWT claim maker is attached, a refresh sends a newly signed
 * assertion instead of the refresh token.
 */
#include "cloud/box/api_conn.h"

#include <cstdio>

#include "base/base64.h"
#include "base/json/json.h"
#include "base/log.h"
#include "cloud/box/errors.h"
#include "cloud/box/request.h"
#include "cloud/box/resource.h"
#include "crypto/random.h"
#include "crypto/rsa.h"
#include "net/http/client.h"
#include "net/http/url.h"

namespace box {

namespace {

struct TokenResponse {
  std::string access_token;
  std::string refresh_token;
  double expires_in = 0;
  std::vector<FileScope> restricted_to;
  std::string token_type;
  static constexpr auto json_fields() {
    using base::json::field;
    return base::Fields{field("access_token", &TokenResponse::access_token),
                        field("refresh_token", &TokenResponse::refresh_token),
                        field("expires_in", &TokenResponse::expires_in),
                        field("restricted_to", &TokenResponse::restricted_to),
                        field("token_type", &TokenResponse::token_type)};
  }
};

// The saved part of a connection. Client id and secret, addresses, the claim maker and
// restricted_to are not in it, so whoever restores a connection has to set those separately.
struct ApiConnState {
  std::string access_token;
  std::string refresh_token;
  Time last_refresh;
  double expires = 0;
  int max_request_attempts = 0;
  static constexpr auto json_fields() {
    using base::json::field;
    return base::Fields{field("accessToken", &ApiConnState::access_token),
                        field("refreshToken", &ApiConnState::refresh_token),
                        field("lastRefresh", &ApiConnState::last_refresh),
                        field("expires", &ApiConnState::expires),
                        field("maxRequestAttempts", &ApiConnState::max_request_attempts)};
  }
};

// The claims of the assertion; box_sub_type decides whether sub holds an enterprise id or a user
// id.
struct BoxJwt {
  std::string box_sub_type;
  std::string aud;
  std::int64_t exp = 0;
  std::string iss;
  std::string sub;
  std::string jti;
  static constexpr auto json_fields() {
    using base::json::field;
    return base::Fields{field("box_sub_type", &BoxJwt::box_sub_type), field("aud", &BoxJwt::aud),
                        field("exp", &BoxJwt::exp), field("iss", &BoxJwt::iss), field("sub", &BoxJwt::sub),
                        field("jti", &BoxJwt::jti)};
  }
};

// The alg value has to agree with the signing call in JwtAuthClaim::claim, which uses RSA PKCS #1
// v1.5 with SHA-256.
struct JwtHeader {
  std::string alg = "RS256";
  std::string kid;
  std::string typ = "JWT";
  static constexpr auto json_fields() {
    using base::json::field;
    return base::Fields{field("alg", &JwtHeader::alg), field("kid", &JwtHeader::kid), field("typ", &JwtHeader::typ)};
  }
};

// Form encoding with the keys in order, as given.
std::string form(std::initializer_list<std::pair<const char*, std::string>> params) {
  std::string out;
  for (const auto& [k, v] : params) {
    if (!out.empty()) out += '&';
    out += http::escape_query(k);
    out += '=';
    out += http::escape_query(v);
  }
  return out;
}

}  // namespace

std::shared_ptr<BoxResource> FileScope::object_item() const {
  auto r = parse_resource(object.text);
  return r ? *r : nullptr;
}

std::string generate_unique_id_for_jwt() {
  auto b = crypto::random_bytes(16);
  if (!b) return "";
  base::Bytes& u = *b;
  // The high half of byte 6 becomes the version, 4, and the top two bits of byte 8 become the
  // variant, binary 10. For example 0xAB turns into 0x4B here, and 0xFF into 0xBF on the next
  // line.
  u[6] = static_cast<std::uint8_t>((u[6] & 0x0f) | 0x40);
  u[8] = static_cast<std::uint8_t>((u[8] & 0x3f) | 0x80);
  // The text takes 36 characters and a terminator, 37 in all.
  char buf[40];
  std::snprintf(buf, sizeof buf, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", u[0], u[1],
                u[2], u[3], u[4], u[5], u[6], u[7], u[8], u[9], u[10], u[11], u[12], u[13], u[14], u[15]);
  return std::string("urn:uuid:") + buf;
}

base::Result<std::string> JwtAuthClaim::claim(const std::string& aud) const {
  BoxJwt c;
  if (typ == 0) {
    c.box_sub_type = "enterprise";
    c.sub = jwt_config.enterprise_id;
  } else {
    c.box_sub_type = "user";
    c.sub = user_id;
  }
  Time now = clock ? clock() : Time::now();
  // The assertion is short-lived: made at second 1000, it expires at 1055. It is therefore built
  // anew for each refresh and not kept.
  c.exp = now.unix_seconds() + 55;
  c.jti = generate_unique_id_for_jwt();
  c.aud = aud;
  c.iss = jwt_config.box_app_settings.client_id;
  JwtHeader h;
  h.kid = jwt_config.box_app_settings.app_auth.public_key_id;
  auto header = base::json::encode(h);
  auto payload = base::json::encode(c);
  if (!header || !payload) return base::fail(!header ? header.error() : payload.error());
  // The signature covers exactly this text, so the same string must be sent in front of it;
  // encoding the claims again could yield different bytes.
  std::string signing_input = base::base64_encode(*header, base::Base64::raw_url) + "." +
                              base::base64_encode(*payload, base::Base64::raw_url);
  auto sig = crypto::sign_pkcs1v15_sha256(private_key, base::to_bytes(signing_input));
  if (!sig) {
    // The cause goes to the log only; the caller gets a fixed message.
    base::log_line("failed to signing token : " + sig.error().text());
    return base::fail("failed to signing token");
  }
  return signing_input + "." + base::base64_encode(*sig, base::Base64::raw_url);
}

void APIConn::common_init(const BoxHosts& hosts) {
  token_url = hosts.api + "/oauth2/token";
  revoke_url = hosts.api + "/oauth2/revoke";
  // The two base addresses end in a slash, so callers append a path such as "collaborations/"
  // without a leading one.
  base_url = hosts.api + "/2.0/";
  base_upload_url = hosts.upload + "/api/2.0/";
  authorization_url = hosts.account + "/api/oauth2/authorize";
  user_agent = std::string("cartonel/") + kVersion;
  max_request_attempts = 5;
}

std::shared_ptr<APIConn> new_api_conn_with_access_token(const std::string& access_token, const BoxHosts& hosts) {
  auto conn = std::make_shared<APIConn>();
  // With no refresh token and no claim maker, can_refresh() is false. That is what keeps
  // lock_access_token from refreshing, since needs_refresh() sees expires as 0 and normally
  // answers true.
  conn->access_token = access_token;
  conn->common_init(hosts);
  return conn;
}

std::shared_ptr<const http::Client> default_http_client() {
  // Initialized once, even with concurrent first callers. A failed creation is remembered too:
  // later calls get the same null pointer.
  static const std::shared_ptr<const http::Client> client = [] {
    http::ClientOptions o;
    o.connect_timeout = std::chrono::seconds(30);
    o.head_timeout = std::chrono::seconds(60);
    o.http1_only = true;
    auto c = http::Client::create(std::move(o));
    return c ? std::shared_ptr<const http::Client>(std::move(*c)) : nullptr;
  }();
  return client;
}

std::shared_ptr<const http::Client> APIConn::http_client() const { return client_ ? client_ : default_http_client(); }

void APIConn::set_api_conn_refresh_notifier(std::shared_ptr<APIConnRefreshNotifier> notifier) {
  std::unique_lock lock(rw_lock_);
  notifier_ = std::move(notifier);
}

void APIConn::set_jwt_auth(JwtAuthClaim claim) {
  std::unique_lock lock(rw_lock_);
  jwt_auth_ = std::move(claim);
}

void APIConn::notify_success() {
  // Reads notifier_ without locking, because the grant that calls it already holds rw_lock_.
  if (notifier_) notifier_->success(*this);
}

void APIConn::notify_fail(const base::Error& err) {
  if (notifier_) notifier_->fail(*this, err);
}

// Takes no lock itself so that refresh() can call it while holding rw_lock_ exclusively; a
// std::shared_mutex must not be locked again by the thread that owns it.
bool APIConn::can_refresh_locked() const { return jwt_auth_.has_value() || !refresh_token.empty(); }

bool APIConn::can_refresh() const {
  std::shared_lock lock(rw_lock_);
  return can_refresh_locked();
}

bool APIConn::needs_refresh() const {
  std::shared_lock lock(rw_lock_);
  double since = static_cast<double>(now().unix_seconds() - last_refresh.unix_seconds());
  // Counts the token as due one minute early: with expires at 3600 the answer turns true 3540
  // seconds after the last refresh.
  return since >= expires - 60;
}

// The caller must hold rw_lock_ exclusively, since this writes the tokens and their times. The
// lock stays held through the network exchange, so readers of the refresh state wait for the
// outcome.
base::Result<void> APIConn::grant(const std::string& body, bool is_refresh, const char* status_error) {
  std::shared_ptr<APIConn> self = weak_from_this().lock();
  // A connection not owned by a shared_ptr gets a non-owning pointer to itself, which is valid
  // only as long as the object lives.
  if (!self) self = std::shared_ptr<APIConn>(std::shared_ptr<APIConn>(), this);
  HeaderMap headers{{"Content-Type", {"application/x-www-form-urlencoded"}}};
  auto req = new_request(self, token_url, Method::POST, &headers, body);
  // This request must not fetch a token: lock_access_token would lock rw_lock_ again on the thread
  // that already holds it.
  req->should_authenticate = false;
  auto res = send(req);
  if (!res) {
    notify_fail(res.error());
    return std::unexpected(res.error());
  }
  if (res->response_code != 200) {
    if (res->body) res->body->close();
    base::Error err(status_error);
    notify_fail(err);
    return std::unexpected(err);
  }
  auto text = res->read_body();
  if (!text) return std::unexpected(text.error());
  TokenResponse tr;
  if (auto ok = base::json::decode(*text, tr); !ok) {
    base::Error err = wrap_inside(ok.error(), "failed to parse response. error = ");
    notify_fail(err);
    return std::unexpected(err);
  }
  // Both tokens are replaced together. An answer without a refresh token leaves that field empty,
  // and further refreshes then depend on the claim maker.
  access_token = tr.access_token;
  refresh_token = tr.refresh_token;
  expires = tr.expires_in;
  // Stamped after the answer has arrived, with the same clock that needs_refresh() reads.
  last_refresh = now();
  // A sign-in with an authorization code leaves the earlier restrictions as they were.
  if (is_refresh) restricted_to = std::move(tr.restricted_to);
  notify_success();
  return {};
}

base::Result<void> APIConn::authenticate(const std::string& auth_code) {
  std::unique_lock lock(rw_lock_);
  return grant(form({{"client_id", client_id},
                     {"client_secret", client_secret},
                     {"code", auth_code},
                     {"grant_type", "authorization_code"}}),
               false, "failed to Authenticate with authCode");
}

base::Result<void> APIConn::refresh() {
  std::unique_lock lock(rw_lock_);
  if (!can_refresh_locked()) {
    base::Error err("cannot refreshed(There is NO RefreshToken");
    notify_fail(err);
    return std::unexpected(err);
  }
  std::string body;
  // The claim maker wins when both it and a refresh token are present.
  if (jwt_auth_) {
    auto assertion = jwt_auth_->claim(token_url);
    if (!assertion) {
      base::Error err = base::Error("failed to create jwt claim: " + chain_text(assertion.error()));
      notify_fail(err);
      return std::unexpected(err);
    }
    body = form({{"assertion", *assertion},
                 {"client_id", client_id},
                 {"client_secret", client_secret},
                 {"grant_type", "urn:ietf:params:oauth:grant-type:jwt-bearer"}});
  } else {
    body = form({{"client_id", client_id},
                 {"client_secret", client_secret},
                 {"grant_type", "refresh_token"},
                 {"refresh_token", refresh_token}});
  }
  return grant(body, true, "failed to refresh");
}

base::Result<std::string> APIConn::lock_access_token() {
  // The refresh must come before access_token_lock_ is taken, to keep the lock order. Each check
  // releases its shared lock on return, so refresh() can then lock exclusively.
  if (can_refresh() && needs_refresh()) {
    // On this path access_token_lock_ was not taken, so the caller must not call
    // unlock_access_token() after an error.
    if (auto ok = refresh(); !ok) return std::unexpected(ok.error());
  }
  access_token_lock_.lock();
  std::shared_lock lock(rw_lock_);
  // The caller gets a copy, made while the shared lock is still held.
  return access_token;
}

// Must run on the thread that called lock_access_token(), as std::mutex requires.
void APIConn::unlock_access_token() { access_token_lock_.unlock(); }

void APIConn::set_access_token(std::string token) {
  std::unique_lock lock(rw_lock_);
  // Only the token changes; refresh token, expiry and last refresh time stay.
  access_token = std::move(token);
}

base::Result<std::string> APIConn::save_state() const {
  ApiConnState s{access_token, refresh_token, last_refresh, expires, max_request_attempts};
  // The object is put together by hand to get one member per line, in the order of json_fields().
  std::string out = "{\n";
  bool failed = false;
  base::Error err;
  bool first = true;
  base::apply_fields([&](const auto&... f) {
    auto one = [&](const auto& fl) {
      auto v = base::json::encode(s.*(fl.member));
      if (!v) {
        // The remaining fields are still visited after a failure, so only the first error is kept.
        if (!failed) err = v.error();
        failed = true;
        return;
      }
      if (!first) out += ",\n";
      first = false;
      out += "\"" + std::string(fl.key) + "\": " + *v;
    };
    (one(f), ...);
  }, ApiConnState::json_fields());
  if (failed) return std::unexpected(wrap_inside(err, "failed to serialize state. error = "));
  return out + "\n}";
}

base::Result<void> APIConn::restore_state(std::string_view text) {
  // Decoding goes into a local value first, so a text that fails to parse leaves the connection
  // unchanged.
  ApiConnState s;
  if (auto ok = base::json::decode(text, s); !ok) {
    return std::unexpected(wrap_inside(ok.error(), "failed to deserialize state. error = "));
  }
  access_token = s.access_token;
  refresh_token = s.refresh_token;
  last_refresh = s.last_refresh;
  expires = s.expires;
  max_request_attempts = s.max_request_attempts;
  return {};
}

}  // namespace box
