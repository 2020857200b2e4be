// OAuth 2.0 authorization-code sign-in with PKCE (S256) for the cloud storage providers.
//
// The process holds one pending flow, whatever its provider: a start replaces its state,
// verifier, provider and redirect address together, and the callback route takes it back with
// take_pending(), which accepts a state once. The provider settings (client credentials,
// endpoints) come from settings.h; every function here is safe to call from many threads at
// once, and a reader sees either all the old values of a start or all the new ones.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vmserver::oauth {

// A provider name as the launcher's list of storage providers names it.
using Provider = std::string;

inline constexpr std::string_view kDropbox = "dropbox";
inline constexpr std::string_view kBox = "box";
inline constexpr std::string_view kOnedrive = "onedrive";
inline constexpr std::string_view kGoogleDrive = "googledrive";

// How the client proves itself at the token endpoint. Every provider here takes the client id
// and secret as form parameters of the body.
enum class AuthStyle { in_params };

struct Endpoint {
  std::string auth_url;
  std::string token_url;
};

// One provider's client settings.
struct Config {
  std::string client_id;
  std::string client_secret;
  Endpoint endpoint;
  AuthStyle auth_style = AuthStyle::in_params;
  // Rewritten at each start of the provider's flow with the application server's port.
  std::string redirect_url;
  std::vector<std::string> scopes;
  // Roots of the provider's APIs by name ("api", "content", ...); empty: the public ones.
  std::map<std::string, std::string> api_roots;
};

// The current settings of each provider (copies).
Config dropbox_oauth_config();
Config box_oauth_config();
Config onedrive_oauth_config();
Config google_oauth_config();
// The settings of `provider` (compared exactly); fails with "unsupported provider".
base::Result<Config> provider_config(std::string_view provider);

// The flow in progress: what a start drew and where the provider sends the browser back.
struct PendingFlow {
  std::string state;
  std::string verifier;
  Provider provider;
  std::string redirect_uri;
};

// The "state" and PKCE code verifier of the pending flow; empty until the first start.
std::string cookie_oauth_state();
std::string cookie_code_verifier();

// Starts a flow for `provider` answering on the application server's `port` (decimal text) and
// gives the address of the provider's authorization page. The state and verifier are drawn and
// replace the pending flow even when the provider is unknown ("unsupported provider") or has no
// client ("no OAuth client configured for <provider>"); when no random bytes can be drawn the
// start fails and the pending flow stays as it was.
base::Result<std::string> get_auth_token_url(std::string_view provider, std::string_view port);

// Draws a new state (16 random bytes, URL-safe base64 with padding: 24 characters) and makes it
// the pending state.
base::Result<std::string> generate_state_oauth_cookie();
// Draws a new verifier (64 random bytes, URL-safe base64 without padding: 86 characters), makes
// it the pending verifier and gives its S256 challenge (43 characters).
base::Result<std::string> generate_pkce_params();
// The S256 challenge of `verifier`: SHA-256 of its text, URL-safe base64 without padding.
std::string pkce_challenge(std::string_view verifier);

// The pending flow, when `state` is its state (compared in constant time) and `provider` its
// provider; the flow then ends, so a state works once. Anything else fails with "CORS Failed"
// and leaves the flow as it is.
base::Result<PendingFlow> take_pending(std::string_view provider, std::string_view state);

}  // namespace vmserver::oauth
