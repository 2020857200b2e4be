// The code exchange at a provider's token endpoint, and the token it gives.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"
#include "vmserver/oauth/oauth.h"

namespace vmserver::oauth {

struct Token {
  std::string access_token;
  std::string token_type;
  std::string refresh_token;
  // When the access token stops working; the epoch when the endpoint did not say.
  std::chrono::system_clock::time_point expiry{};
};

// Exchanges the authorization `code` of `flow` at its provider's token endpoint: grant type,
// code, the flow's redirect address, the client id and secret and the flow's code verifier, all
// in the form body. An answer other than a 2xx with an access token fails, with the endpoint's
// own error and description where it gave them. The endpoint's certificate is checked against
// the settings' trusted roots (settings.h), else the system's.
base::Result<Token> exchange_code(const PendingFlow& flow, std::string_view code);

}  // namespace vmserver::oauth
