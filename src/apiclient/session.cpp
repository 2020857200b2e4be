// User login by challenge and signed response, the signing itself, and session information.
#include "apiclient/challenge_login.h"
#include "apiclient/client_impl.h"
#include "base/base64.h"
#include "base/format.h"
#include "crypto/hash.h"
#include "crypto/random.h"
#include "crypto/rsa.h"

namespace apiclient {

// Builds the login answer locally, without a request: a PSS signature over the SHA-256 of the
// server token's bytes followed by fresh random client bytes. Both tokens go into the answer
// beside the signature, because the digest can't be recomputed without them.
base::Result<SessionChallengeResponse> clientImpl::generate_challenge_response(const ChallengeOpts& opts) {
  if (!opts.challenge) return base::fail("GenerateChallengeResponse: missing challenge in parameters");
  if (!opts.key) return base::fail("GenerateChallengeResponse: missing private key in parameters");
  int token_length = opts.token_length == 0 ? kDefaultChallengeTokenLength : opts.token_length;
  // Must come before the cast to size_t below, where -1 would turn into an enormous length. A
  // length of 0 never gets this far, having become 16 above.
  if (token_length < 0) return base::fail("GenerateChallengeResponse: cannot generate token of negative size");

  // The decoded bytes are hashed, while the answer returns the token's text exactly as it was
  // received.
  auto server_token = base::base64_decode(opts.challenge->server_token, base::Base64::standard);
  if (!server_token) {
    return base::fail(base::Error::wrap(server_token.error(), "GenerateChallengeResponse: server token invalid"));
  }
  auto client_token = crypto::random_bytes(static_cast<std::size_t>(token_length));
  if (!client_token) return std::unexpected(client_token.error());

  auto digest = crypto::hash_sha256({crypto::ByteView(*server_token), crypto::ByteView(*client_token)});
  if (!digest) return base::fail(base::Error::wrap(digest.error(), "GenerateChallengeResponse: failed to hash tokens"));

  // 0 becomes 32, the size of a SHA-256 digest. Any other value, -1 included, goes unchanged to
  // the signer and into salt_len, so the answer states the same setting that was signed with.
  int salt_length = opts.salt_length == kPssSaltLengthAuto ? static_cast<int>(digest->size()) : opts.salt_length;
  auto signature = crypto::sign_pss_sha256(opts.key, *digest, salt_length);
  if (!signature) {
    return base::fail(base::Error::wrap(signature.error(), "GenerateChallengeResponse: failed to generate signature"));
  }

  SessionChallengeResponse r;
  r.id = opts.challenge->id;
  r.server_token = opts.challenge->server_token;
  r.client_token = base::base64_encode(*client_token, base::Base64::standard);
  r.signature = base::base64_encode(*signature, base::Base64::standard);
  r.salt_len = salt_length;
  if (!opts.mfa_tokens.empty()) r.mfa_tokens = opts.mfa_tokens;
  return r;
}

base::Result<SessionChallenge> clientImpl::request_session(const RequestSessionOpts& opts, const Ctx& ctx) {
  return login_round_trip<SessionChallenge>(*this, ctx, "/session/new", opts);
}

base::Result<AuthenticationSuccess> clientImpl::send_challenge_response(
    const SessionChallengeResponse& response, const Ctx& ctx) {
  return login_round_trip<AuthenticationSuccess>(*this, ctx, "/session/response", response);
}

// Logs a user in with two requests. The challenge is requested while the arguments are evaluated,
// so answer_challenge receives a finished Result, which may hold an error, and the lambda that
// sends the signed response. machine_id stays empty and is therefore left out of the body.
base::Result<AuthenticationSuccess> clientImpl::simple_authentication(const std::string& email,
                                                                      const RSAPrivateKey& key,
                                                                      const Ctx& ctx) {
  RequestSessionOpts request;
  request.email = email;
  return answer_challenge<AuthenticationSuccess>(*this, request_session(request, ctx), key, [&](const SessionChallengeResponse& r) {
    return send_challenge_response(r, ctx);
  });
}

base::Result<SessionInfo> clientImpl::get_session(const GetSessionOpts& opts, const Ctx& ctx) {
  SessionInfo out;
  // The flag is written out in both cases, so a plain query sends its "renew" value too.
  std::string path = "/session?renew=" + std::string(base::bool_text(opts.renew));
  auto r = do_round_trip_json(ctx, "GET", path, static_cast<const base::json::Value*>(nullptr), &out,
                              opts.request_opts.value_or(RequestOpts{}));
  if (!r) return std::unexpected(r.error());
  return out;
}

}  // namespace apiclient
