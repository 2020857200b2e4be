// Mailbox sessions. The request carries the stored session (renewed first when the client
// keeps one alive); the reply is handed to the caller, not stored.
#include "apiclient/client_impl.h"

namespace apiclient {

base::Result<MailboxSession> clientImpl::get_mailbox_session(const std::string& mailbox_id, const Ctx& ctx) {
  mailboxSessionBody body;
  body.mailbox_id = mailbox_id;
  MailboxSession out;
  if (auto r = do_round_trip_json(ctx, "POST", "/session/mailboxes", &body, &out, RequestOpts{}); !r) {
    return std::unexpected(r.error());
  }
  return out;
}

}  // namespace apiclient
