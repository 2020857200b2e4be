// Options of the login and session operations of Client (challenge-response login of users
// and VMs, session information, mailbox sessions).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "apiclient/options.h"
#include "apiclient/types/rsa.h"
#include "apiclient/types/session.h"
#include "base/json/field.h"

namespace apiclient {

// Client-token bytes drawn when ChallengeOpts::token_length is 0.
inline constexpr int kDefaultChallengeTokenLength = 16;
// A salt length of 0 is replaced by the digest's length (32).
inline constexpr int kPssSaltLengthAuto = 0;
// Passed through: a salt as long as the digest.
inline constexpr int kPssSaltLengthEqualsHash = -1;

// Body of POST "/session/new".
struct RequestSessionOpts {
  std::string email;
  std::string machine_id;

  static constexpr auto json_fields() {
    using base::json::field;
    using base::json::omit_empty;
    return base::Fields{field("userEmail", &RequestSessionOpts::email),
                        field("machineID", &RequestSessionOpts::machine_id, omit_empty)};
  }
};

// Body of POST "/session/new/vm".
struct RequestVMSessionOpts {
  std::string vm_id;

  static constexpr auto json_fields() {
    using base::json::field;
    return base::Fields{field("vmID", &RequestVMSessionOpts::vm_id)};
  }
};

// Body of POST "/session/mailboxes".
struct mailboxSessionBody {
  std::string mailbox_id;

  static constexpr auto json_fields() {
    using base::json::field;
    return base::Fields{field("mailboxID", &mailboxSessionBody::mailbox_id)};
  }
};

struct ChallengeOpts {
  std::optional<SessionChallenge> challenge;
  RSAPrivateKey key;                    // an empty handle counts as missing
  int salt_length = 0;                  // 0: the digest's length; -1: likewise, sent as -1
  int token_length = 0;                 // 0: kDefaultChallengeTokenLength
  std::vector<std::string> mfa_tokens;  // none: "mfaTokens" is null
};

struct GetSessionOpts {
  std::optional<RequestOpts> request_opts;
  bool renew = false;  // ask the platform to renew the session the cookie names
};

}  // namespace apiclient
