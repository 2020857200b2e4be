// VM login by challenge and signed response; the keep-alive renewal logs in through it.
#include "apiclient/challenge_login.h"
#include "apiclient/client_impl.h"

namespace apiclient {

// Differs from the user login only in path and body. The reply is the same SessionChallenge type,
// so generate_challenge_response can take a VM's challenge as well.
base::Result<SessionChallenge> clientImpl::request_vm_session(const RequestVMSessionOpts& opts,
                                                              const Ctx& ctx) {
  return login_round_trip<SessionChallenge>(*this, ctx, "/session/new/vm", opts);
}

base::Result<VMAuthenticationSuccess> clientImpl::send_vm_challenge_response(
    const SessionChallengeResponse& response, const Ctx& ctx) {
  return login_round_trip<VMAuthenticationSuccess>(*this, ctx, "/session/response/vm", response);
}

// The VM counterpart of simple_authentication: the first request has finished before
// answer_challenge is entered. The lambda holds ctx by reference, so it must not be kept beyond
// this call.
base::Result<VMAuthenticationSuccess> clientImpl::simple_vm_authentication(const std::string& vm_id,
                                                                           const RSAPrivateKey& key,
                                                                           const Ctx& ctx) {
  RequestVMSessionOpts request;
  request.vm_id = vm_id;
  return answer_challenge<VMAuthenticationSuccess>(*this, request_vm_session(request, ctx), key, [&](const SessionChallengeResponse& r) {
    return send_vm_challenge_response(r, ctx);
  });
}

}  // namespace apiclient
