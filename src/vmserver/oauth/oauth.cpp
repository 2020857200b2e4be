/*
 * Runs the browser half of the sign-in: it draws the secrets of a flow, builds the authorization
 * address and later checks the state that comes back. A flow begins in get_auth_token_url, which
 * stores state, verifier, provider and redirect address, and ends in take_pending, which hands
 * them over for the code exchange. Flow and provider settings live in one shared object behind one
 * mutex. Accessors return copies made under that lock, so callers never hold references into it.
 */
#include "vmserver/oauth/oauth.h"

#include <cctype>
#include <cstdint>

#include "base/base64.h"
#include "crypto/hash.h"
#include "crypto/random.h"
#include "net/http/url.h"
#include "vmserver/oauth/state.h"

namespace vmserver::oauth {
namespace detail {

// The static's initializer runs once even when threads race to it, and the configs are filled in
// before the pointer is visible. That is why no lock is taken here; users of the object must lock
// its mutex themselves.
State& state() {
  static State* s = [] {
    auto* made = new State;
    made->configs = default_configs();
    return made;
  }();
  return *s;
}

Config make_config(std::string auth_url, std::string token_url, std::string redirect_url,
                   std::vector<std::string> scopes) {
  Config c;
  c.endpoint = {std::move(auth_url), std::move(token_url)};
  c.redirect_url = std::move(redirect_url);
  c.scopes = std::move(scopes);
  return c;
}

// Client id and secret stay empty here, so no flow can start on these defaults alone. The redirect
// addresses are placeholders until a start writes one with the real port; two of them are bare
// paths without scheme or host.
std::map<Provider, Config> default_configs() {
  std::map<Provider, Config> c;
  c[Provider(kDropbox)] = make_config("https://www.dropbox.com/oauth2/authorize", "https://api.dropboxapi.com/oauth2/token",
                                      "/proxy/oauth/dropbox/accesstoken",
                                      {"account_info.read", "files.metadata.read", "files.content.read"});
  c[Provider(kBox)] = make_config("https://account.box.com/api/oauth2/authorize", "https://api.box.com/oauth2/token",
                                  "/proxy/oauth/box/accesstoken", {"root_readwrite"});
  const std::string graph = "https://graph.microsoft.com/";
  c[Provider(kOnedrive)] = make_config(
      "https://login.microsoftonline.com/common/oauth2/v2.0/authorize",
      "https://login.microsoftonline.com/common/oauth2/v2.0/token",
      "http://localhost:8080/proxy/oauth/onedrive/accesstoken",
      {graph + "User.Read", graph + "email", graph + "Files.Read", graph + "Files.Read.All",
       graph + "Files.Read.Selected", graph + "profile"});
  const std::string google = "https://www.googleapis.com/auth/";
  c[Provider(kGoogleDrive)] = make_config("https://accounts.google.com/o/oauth2/auth", "https://oauth2.googleapis.com/token",
                                          "http://127.0.0.1:8080/proxy/oauth/googledrive/accesstoken",
                                          {google + "drive.metadata.readonly", google + "drive.readonly"});
  return c;
}

}  // namespace detail

namespace {

base::Result<std::string> draw(std::size_t count, base::Base64 encoding) {
  auto bytes = crypto::random_bytes(count);
  if (!bytes) return std::unexpected(base::Error::wrap(bytes.error(), "cannot draw random bytes"));
  return base::base64_encode(std::span<const std::uint8_t>(bytes->data(), bytes->size()), encoding);
}

base::Result<std::string> draw_state() { return draw(16, base::Base64::url); }
// 64 bytes encode to 86 characters, within the 43 to 128 that PKCE allows for a verifier. Unpadded
// encoding matters too, as '=' is not a permitted verifier character.
base::Result<std::string> draw_verifier() { return draw(64, base::Base64::raw_url); }

Config config_of(std::string_view provider) {
  auto& s = detail::state();
  std::lock_guard lock(s.mu);
  // at() would throw for a missing key, but callers pass just the four built-in names, and the map
  // is always built from default_configs, which has them all.
  return s.configs.at(Provider(provider));
}

bool is_port(std::string_view port) {
  // Five characters at most keep the value to 99999, so the sum cannot overflow before the range
  // test: "65535" passes, "65536" and "0" fail, and a sign or space fails as a non-digit.
  if (port.empty() || port.size() > 5) return false;
  unsigned value = 0;
  for (char c : port) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value >= 1 && value <= 65535;
}

}  // namespace

Config dropbox_oauth_config() { return config_of(kDropbox); }
Config box_oauth_config() { return config_of(kBox); }
Config onedrive_oauth_config() { return config_of(kOnedrive); }
Config google_oauth_config() { return config_of(kGoogleDrive); }

base::Result<Config> provider_config(std::string_view provider) {
  auto& s = detail::state();
  std::lock_guard lock(s.mu);
  auto it = s.configs.find(Provider(provider));
  if (it == s.configs.end()) return std::unexpected(base::Error("unsupported provider"));
  return it->second;
}

std::string cookie_oauth_state() {
  auto& s = detail::state();
  std::lock_guard lock(s.mu);
  return s.flow.state;
}

std::string cookie_code_verifier() {
  auto& s = detail::state();
  std::lock_guard lock(s.mu);
  return s.flow.verifier;
}

// The hash covers the verifier's base64 text, not the random bytes behind it, since the text is
// what the provider receives and hashes. 32 digest bytes give 43 characters.
std::string pkce_challenge(std::string_view verifier) {
  auto digest = crypto::sha256(crypto::bytes_of(verifier));
  return base::base64_encode(std::span<const std::uint8_t>(digest.data(), digest.size()), base::Base64::raw_url);
}

base::Result<std::string> generate_state_oauth_cookie() {
  auto state = draw_state();
  if (!state) return state;
  // The draw happens before the lock, so a failure leaves the old state in place. Verifier,
  // provider and redirect address of the pending flow are kept.
  auto& s = detail::state();
  std::lock_guard lock(s.mu);
  s.flow.state = *state;
  return state;
}

base::Result<std::string> generate_pkce_params() {
  auto verifier = draw_verifier();
  if (!verifier) return std::unexpected(verifier.error());
  {
    auto& s = detail::state();
    std::lock_guard lock(s.mu);
    s.flow.verifier = *verifier;
  }
  return pkce_challenge(*verifier);
}

base::Result<std::string> get_auth_token_url(std::string_view provider, std::string_view port) {
  // Both secrets are drawn before anything shared is touched. A failed draw therefore returns with
  // the earlier flow still usable.
  auto state = draw_state();
  if (!state) return std::unexpected(state.error());
  auto verifier = draw_verifier();
  if (!verifier) return std::unexpected(verifier.error());
  const std::string challenge = pkce_challenge(*verifier);

  auto& s = detail::state();
  std::lock_guard lock(s.mu);
  // The draws replace the pending flow whatever follows, so an earlier flow never survives a
  // start that failed after them.
  s.flow = PendingFlow{*state, *verifier, Provider(provider), ""};
  auto it = s.configs.find(Provider(provider));
  if (it == s.configs.end()) return std::unexpected(base::Error("unsupported provider"));
  // The port lands in the redirect address the provider sends the browser to.
  if (!is_port(port)) return std::unexpected(base::Error("invalid port " + std::string(port)));
  Config& config = it->second;
  const std::string host = provider == kOnedrive ? "localhost" : "127.0.0.1";
  config.redirect_url = "http://" + host + ":" + std::string(port) + "/proxy/oauth/" + std::string(provider) +
                        "/accesstoken";
  // Saved with the flow so that the code exchange repeats this exact text, whatever later happens
  // to the config.
  s.flow.redirect_uri = config.redirect_url;
  if (config.client_id.empty()) {
    return std::unexpected(base::Error("no OAuth client configured for " + std::string(provider)));
  }

  std::string scope;
  for (const auto& sc : config.scopes) {
    if (!scope.empty()) scope += ' ';
    scope += sc;
  }
  // The values are pointers into locals and the locked config, so they hold only while the lock is
  // kept. A null marks the challenge method, whose fixed text is written in the loop.
  const std::pair<const char*, const std::string*> params[] = {
      {"client_id", &config.client_id},     {"redirect_uri", &config.redirect_url}, {"scope", &scope},
      {"state", &*state},                   {"code_challenge_method", nullptr},      {"code_challenge", &challenge},
  };
  std::string url = config.endpoint.auth_url;
  // An address from the settings file may already carry a query; the parameters then continue it
  // with '&' instead of opening a second one.
  url += url.find('?') == std::string::npos ? "?" : "&";
  url += "response_type=code";
  for (const auto& [key, value] : params) {
    url += '&';
    url += key;
    url += '=';
    // Escaping is needed even for the state: its 16 bytes encode with "==" at the end, which would
    // otherwise stand raw in the query.
    url += value != nullptr ? http::escape_query(*value) : std::string("S256");
  }
  return url;
}

base::Result<PendingFlow> take_pending(std::string_view provider, std::string_view state) {
  auto& s = detail::state();
  std::lock_guard lock(s.mu);
  // The emptiness test comes first because before a start, or after a flow was taken, the stored
  // state is empty and a callback with an empty state would compare equal.
  const bool state_matches = !s.flow.state.empty() && crypto::constant_time_equal(s.flow.state, state);
  if (!state_matches || s.flow.provider != provider) return std::unexpected(base::Error("CORS Failed"));
  // Copied before the clearing, all under one lock, so of two callbacks racing with the same state
  // just one gets the flow. Provider and redirect address stay behind, but with no state they
  // cannot be matched.
  PendingFlow taken = s.flow;
  s.flow.state.clear();
  s.flow.verifier.clear();
  return taken;
}

}  // namespace vmserver::oauth
