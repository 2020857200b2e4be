// The Box client's connection: the service addresses, the client's identity towards Box, the
// OAuth tokens with their refresh state, and the two locks that order token use and refresh.
//
// Locks, always taken in this order when both are held: access_token_lock_ (held by one
// authenticated request from taking its token until its send returns, retry waits included),
// then rw_lock_ (exclusive for a whole grant, shared while the refresh state is read). A
// refresh is never started while access_token_lock_ is held. save_state and restore_state
// take no lock: a connection is saved or restored while no other thread uses it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json/value.h"
#include "cloud/box/time.h"
#include "crypto/keys.h"

namespace http {
class Client;
}

namespace box {

class APIConn;
class BoxResource;

// The three hosts of the service, as origins. Settings of the program; these are the
// service's production hosts.
struct BoxHosts {
  std::string api = "https://api.box.com";
  std::string upload = "https://upload.box.com";
  std::string account = "https://account.box.com";
};

// Told about every token grant or refresh. Runs with the connection's refresh lock held
// exclusively: it must not call back into the same connection's token operations.
class APIConnRefreshNotifier {
 public:
  virtual ~APIConnRefreshNotifier() = default;
  virtual void fail(APIConn& conn, const base::Error& err) = 0;
  virtual void success(APIConn& conn) = 0;
};

struct FileScope {
  std::string scope;
  base::json::Raw object;
  static constexpr auto json_fields() {
    using base::json::field;
    return base::Fields{field("scope", &FileScope::scope), field("object", &FileScope::object)};
  }
  // The item decoded by parse_resource, or null when it cannot be decoded.
  std::shared_ptr<BoxResource> object_item() const;
};

struct JwtAppAuth {
  std::string public_key_id;
  std::string private_key;
  std::string passphrase;
  static constexpr auto json_fields() {
    using base::json::field;
    return base::Fields{field("publicKeyID", &JwtAppAuth::public_key_id), field("privateKey", &JwtAppAuth::private_key),
                        field("passphrase", &JwtAppAuth::passphrase)};
  }
};
struct JwtAppSettings {
  std::string client_id;
  std::string client_secret;
  JwtAppAuth app_auth;
  static constexpr auto json_fields() {
    using base::json::field;
    return base::Fields{field("clientID", &JwtAppSettings::client_id),
                        field("clientSecret", &JwtAppSettings::client_secret),
                        field("appAuth", &JwtAppSettings::app_auth)};
  }
};
struct JwtConfig {
  JwtAppSettings box_app_settings;
  std::string enterprise_id;
  static constexpr auto json_fields() {
    using base::json::field;
    return base::Fields{field("boxAppSettings", &JwtConfig::box_app_settings),
                        field("enterpriseID", &JwtConfig::enterprise_id)};
  }
};

// The JWT claim maker of the JWT-bearer grant. The caller decodes the private key.
struct JwtAuthClaim {
  JwtConfig jwt_config;
  crypto::PrivateKey private_key;
  std::uint8_t typ = 0;  // 0: the enterprise; any other value: the user `user_id`
  std::string user_id;
  // The clock of "exp"; the system clock when unset.
  std::function<Time()> clock;

  // RS256-signed claims for the token endpoint `aud`, with "kid" in the header.
  base::Result<std::string> claim(const std::string& aud) const;
};

// "urn:uuid:" and a random version-4 UUID; "" when no random bytes can be had.
std::string generate_unique_id_for_jwt();

class APIConn : public std::enable_shared_from_this<APIConn> {
 public:
  std::string client_id;
  std::string client_secret;
  std::string access_token;
  std::string refresh_token;
  std::string token_url;
  std::string revoke_url;
  std::string base_url;
  std::string base_upload_url;
  std::string authorization_url;
  std::string user_agent;
  Time last_refresh;
  double expires = 0;
  int max_request_attempts = 0;
  std::vector<FileScope> restricted_to;

  // Fixed paths on the hosts of `hosts`, the user agent and five attempts.
  void common_init(const BoxHosts& hosts = {});

  void set_api_conn_refresh_notifier(std::shared_ptr<APIConnRefreshNotifier> notifier);
  // Attaches the claim maker of the JWT-bearer grant; no constructor does.
  void set_jwt_auth(JwtAuthClaim claim);

  // The authorization-code grant.
  base::Result<void> authenticate(const std::string& auth_code);
  // A refresh-token grant, or a JWT-bearer grant with a claim maker.
  base::Result<void> refresh();

  base::Result<std::string> save_state() const;
  base::Result<void> restore_state(std::string_view state);

  // Replaces the access token (a new sign-in); requests that start afterwards send it.
  void set_access_token(std::string token);

  bool can_refresh() const;
  bool needs_refresh() const;
  // Refreshes first when the token nears its end, then takes access_token_lock_ and gives the
  // token; the lock stays held until unlock_access_token().
  base::Result<std::string> lock_access_token();
  void unlock_access_token();

  // What this connection sends with: the HTTP client (the process-wide one unless replaced),
  // the sleeper of retry waits, the source of retry jitter (values in [0, 1)) and the clock.
  std::shared_ptr<const http::Client> http_client() const;
  void set_http_client(std::shared_ptr<const http::Client> client) { client_ = std::move(client); }
  std::function<void(std::chrono::seconds)> sleeper;
  std::function<double()> random_source;
  std::function<Time()> clock;

  Time now() const { return clock ? clock() : Time::now(); }

 private:
  base::Result<void> grant(const std::string& form_body, bool is_refresh, const char* status_error);
  bool can_refresh_locked() const;
  void notify_success();
  void notify_fail(const base::Error& err);

  mutable std::shared_mutex rw_lock_;  // guards the two tokens, expires, last_refresh, restricted_to
  std::shared_ptr<APIConnRefreshNotifier> notifier_;
  std::mutex access_token_lock_;  // held by one authenticated request at a time
  std::optional<JwtAuthClaim> jwt_auth_;
  std::shared_ptr<const http::Client> client_;
};

// The one constructor: a connection that sends `access_token` unchanged and never refreshes it.
std::shared_ptr<APIConn> new_api_conn_with_access_token(const std::string& access_token, const BoxHosts& hosts = {});

// The process-wide HTTP client of every connection: system roots, no cookies, HTTP/1.1, 30 s
// to connect, 60 s for each answer's head. Null when libcurl cannot be set up.
std::shared_ptr<const http::Client> default_http_client();

inline constexpr const char* kVersion = "0.0.1";

}  // namespace box
