/*
 * Trades an authorization code for a token with one form POST and turns the JSON answer into a
 * Token or an error. The flow passed in supplies the provider, redirect address and verifier; the
 * client credentials, token address and trusted roots come from the shared settings. These are
 * copied out first, so no lock is held while the request waits on the network.
 */
#include <chrono>
#include <optional>

#include "base/json/json.h"
#include "net/http/client.h"
#include "net/http/url.h"
#include "vmserver/oauth/settings.h"
#include "vmserver/oauth/token.h"

namespace vmserver::oauth {
namespace {

// The token endpoint's answer (RFC 6749 sections 5.1 and 5.2).
struct TokenAnswer {
  std::string access_token;
  std::string token_type;
  std::string refresh_token;
  // Optional, so that an answer without a lifetime can be told from one that states a number.
  std::optional<std::int64_t> expires_in;
  std::string error;
  std::string error_description;
  static constexpr auto json_fields() {
    using base::json::field;
    return base::Fields{field("access_token", &TokenAnswer::access_token), field("token_type", &TokenAnswer::token_type),
                        field("refresh_token", &TokenAnswer::refresh_token), field("expires_in", &TokenAnswer::expires_in),
                        field("error", &TokenAnswer::error), field("error_description", &TokenAnswer::error_description)};
  }
};

// Joins whichever parts the endpoint gave: "invalid_grant" and "code expired" become
// "invalid_grant: code expired", a description alone stands without the colon, and neither gives
// an empty text.
std::string endpoint_error(const TokenAnswer& answer) {
  std::string text = answer.error;
  if (!answer.error_description.empty()) text += (text.empty() ? "" : ": ") + answer.error_description;
  return text;
}

}  // namespace

base::Result<Token> exchange_code(const PendingFlow& flow, std::string_view code) {
  auto config = provider_config(flow.provider);
  if (!config) return std::unexpected(config.error());
  // Checked before a client is made, so a provider without credentials costs no network request.
  if (config->client_id.empty()) {
    return std::unexpected(base::Error("no OAuth client configured for " + flow.provider));
  }

  http::ClientOptions options;
  options.timeout = std::chrono::seconds(60);
  if (std::string roots = trusted_roots_pem(); !roots.empty()) options.trusted_roots_pem = roots;
  auto client = http::Client::create(options);
  if (!client) return std::unexpected(client.error());

  http::ClientRequest request;
  request.method = "POST";
  request.url = config->endpoint.token_url;
  request.header.set("Content-Type", "application/x-www-form-urlencoded");
  request.header.set("Accept", "application/json");
  // The redirect address is the one saved in the flow, not the one in the config, which a later
  // start may have rewritten. It must equal the address sent to the authorization page, and the
  // verifier must be the one whose challenge went there, or the provider refuses the code.
  request.body = http::form_encode({{"grant_type", "authorization_code"},
                                    {"code", std::string(code)},
                                    {"redirect_uri", flow.redirect_uri},
                                    {"client_id", config->client_id},
                                    {"client_secret", config->client_secret},
                                    {"code_verifier", flow.verifier}});
  auto response = (*client)->send(request);
  if (!response) return std::unexpected(base::Error::wrap(response.error(), "oauth2: cannot fetch token"));

  TokenAnswer answer;
  // Decoded before the status is judged, because a refusal may also carry a JSON error. When
  // decoding fails on a non-2xx answer, the message has the status alone.
  auto decoded = base::json::decode(response->body, answer);
  const bool ok_status = response->status >= 200 && response->status < 300;
  if (!ok_status) {
    std::string text = "oauth2: cannot fetch token: status " + std::to_string(response->status);
    if (decoded && !endpoint_error(answer).empty()) text += ": " + endpoint_error(answer);
    return std::unexpected(base::Error(text));
  }
  if (!decoded) return std::unexpected(base::Error("oauth2: cannot fetch token: the answer is not a JSON token"));
  // A 2xx status does not settle it: an answer that names an error is refused even if it also
  // holds a token.
  if (!answer.error.empty()) {
    return std::unexpected(base::Error("oauth2: cannot fetch token: " + endpoint_error(answer)));
  }
  if (answer.access_token.empty()) {
    return std::unexpected(base::Error("oauth2: server response missing access_token"));
  }
  Token token{answer.access_token, answer.token_type, answer.refresh_token, {}};
  // The lifetime is relative to now: 3600 gives an expiry one hour ahead. An absent, zero or
  // negative value leaves the epoch, which readers must take as unknown rather than long expired.
  if (answer.expires_in && *answer.expires_in > 0) {
    token.expiry = std::chrono::system_clock::now() + std::chrono::seconds(*answer.expires_in);
  }
  return token;
}

}  // namespace vmserver::oauth
