// The steps user and VM login share: their requests, and once a challenge has been asked for,
// refuse a challenge that wants further factors, sign it, send the answer. The error texts are the platform
// client's own, misspellings included, because callers and logs have always matched on them.
#pragma once

#include <string_view>
#include <utility>

#include "apiclient/client.h"
#include "apiclient/client_impl.h"

namespace apiclient {

// A login request: a POST of `body` whose JSON answer is the result. It never starts a
// keep-alive renewal, since the renewal itself logs in through these requests.
template <typename Answer, typename Body>
base::Result<Answer> login_round_trip(clientImpl& client, const Client::Ctx& ctx, std::string_view path, const Body& body) {
  RequestOpts opts;
  opts.no_ska = true;
  Answer out;
  if (auto r = client.do_round_trip_json(ctx, "POST", path, &body, &out, opts); !r) return std::unexpected(r.error());
  return out;
}

template <typename Success, typename Send>
base::Result<Success> answer_challenge(Client& client, base::Result<SessionChallenge> challenge,
                                       const RSAPrivateKey& key, Send&& send) {
  if (!challenge) {
    return base::fail(base::Error::wrap(challenge.error(), "SimpleAuthentication: failed to get challenge"));
  }
  if (challenge->extra_factors > 0) {
    return base::fail("SimpleAuthentication: additional authentication factors required");
  }
  ChallengeOpts opts;
  opts.challenge = std::move(*challenge);
  opts.key = key;
  auto response = client.generate_challenge_response(opts);
  if (!response) {
    return base::fail(base::Error::wrap(response.error(), "SimpleAuthenciation: failed to generate challenge response"));
  }
  auto success = send(*response);
  if (!success) {
    return base::fail(
        base::Error::wrap(success.error(), "SimpleAuthencation: failed to get session using challenge response"));
  }
  return success;
}

}  // namespace apiclient
