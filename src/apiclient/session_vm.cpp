// VM login by challenge and signed response; the keep-alive renewal logs in through it.
#include "apiclient/challenge_login.h"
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
  return answer_challenge<VMAuthenticationSuccess>(*this, request_vm_session(ctx, request), key, [&](const SessionChallengeResponse& r) {
    return send_vm_challenge_response(ctx, r);
  });
}

}  // namespace apiclient
