// VM login by challenge and signed response; the keep-alive renewal logs in through it.
#include "apiclient/client_impl.h"

namespace apiclient {

namespace {

RequestOpts login_opts() {
  RequestOpts o;
  o.no_ska = true;
  return o;
}

}  // namespace

base::Result<SessionChallenge> clientImpl::request_vm_session(const Ctx& ctx, const RequestVMSessionOpts& opts) {
  SessionChallenge out;
  if (auto r = do_round_trip_json(ctx, "POST", "/session/new/vm", &opts, &out, login_opts()); !r) {
    return std::unexpected(r.error());
  }
  return out;
}

base::Result<VMAuthenticationSuccess> clientImpl::send_vm_challenge_response(const Ctx& ctx,
                                                                             const SessionChallengeResponse& response) {
  VMAuthenticationSuccess out;
  if (auto r = do_round_trip_json(ctx, "POST", "/session/response/vm", &response, &out, login_opts()); !r) {
    return std::unexpected(r.error());
  }
  return out;
}

base::Result<VMAuthenticationSuccess> clientImpl::simple_vm_authentication(const Ctx& ctx, const std::string& vm_id,
                                                                           const RSAPrivateKey& key) {
  RequestVMSessionOpts request;
  request.vm_id = vm_id;
  auto challenge = request_vm_session(ctx, request);
  if (!challenge)
    return base::fail(base::Error::wrap(challenge.error(), "SimpleAuthentication: failed to get challenge"));
  if (challenge->extra_factors > 0) {
    return base::fail("SimpleAuthentication: additional authentication factors required");
  }
  ChallengeOpts opts;
  opts.challenge = std::move(*challenge);
  opts.key = key;
  auto response = generate_challenge_response(opts);
  if (!response) {
    return base::fail(
        base::Error::wrap(response.error(), "SimpleAuthenciation: failed to generate challenge response"));
  }
  auto success = send_vm_challenge_response(ctx, *response);
  if (!success) {
    return base::fail(
        base::Error::wrap(success.error(), "SimpleAuthencation: failed to get session using challenge response"));
  }
  return success;
}

}  // namespace apiclient
