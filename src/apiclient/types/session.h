// Records of sessions, login challenges, users and mailboxes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "apiclient/types/rsa.h"
#include "apiclient/types/timestamp.h"
#include "apiclient/types/vm.h"
#include "base/json/field.h"
#include "base/json/value.h"

namespace apiclient {

// A login session. The user, the owner and the machine have ids of their own, and owner_type goes
// with owner_id.
struct SessionInfo {
  std::string id;  // the session id: the value of the session cookie
  std::string user_id;
  std::string owner_id;
  OwnerType owner_type;
  std::string machine_id;
  Timestamp created;
  Timestamp expires;
  // Held as raw JSON, so a reader gets the items without a fixed shape and has to check them
  // before use.
  std::vector<base::json::Value> actions;
  bool single_use = false;
  bool refreshable = false;
  std::string mailbox_id;
  std::vector<std::string> projects;

  static constexpr auto json_fields() {
    using base::json::field;
    // No key here carries omit_empty, so empty ids and lists are written too.
    return base::Fields{field("id", &SessionInfo::id),
                        field("userID", &SessionInfo::user_id),
                        field("ownerID", &SessionInfo::owner_id),
                        field("ownerType", &SessionInfo::owner_type),
                        field("machineID", &SessionInfo::machine_id),
                        field("created", &SessionInfo::created),
                        field("expires", &SessionInfo::expires),
                        field("actions", &SessionInfo::actions),
                        field("singleUse", &SessionInfo::single_use),
                        field("refreshable", &SessionInfo::refreshable),
                        field("mailboxID", &SessionInfo::mailbox_id),
                        field("projects", &SessionInfo::projects)};
  }
};

struct MultiFactorProviderInfo {
  std::string id;
  std::string url;

  static constexpr auto json_fields() {
    using base::json::field;
    return base::Fields{field("id", &MultiFactorProviderInfo::id), field("url", &MultiFactorProviderInfo::url)};
  }
};

// The server's half of a login exchange. SessionChallengeResponse answers it, with id and
// server_token carried back under the same JSON keys, challID and serverToken.
struct SessionChallenge {
  std::string id;
  // Kept as base64 text and not decoded to bytes, so that the response can repeat it character for
  // character.
  std::string server_token;  // standard base64 of the server's random token
  std::int32_t extra_factors = 0;
  std::vector<MultiFactorProviderInfo> supported_factors;

  static constexpr auto json_fields() {
    using base::json::field;
    return base::Fields{field("challID", &SessionChallenge::id), field("serverToken", &SessionChallenge::server_token),
                        field("extraFactors", &SessionChallenge::extra_factors),
                        field("supportedFactors", &SessionChallenge::supported_factors)};
  }
};

// The client's answer to a SessionChallenge: id and server_token come from there, the other four
// members from the client.
struct SessionChallengeResponse {
  std::string id;
  std::string server_token;  // exactly as the challenge carried it
  std::string client_token;  // standard base64
  std::string signature;     // standard base64
  std::int64_t salt_len = 0;
  // An empty list is a value of its own and differs from no list, which is null.
  std::optional<std::vector<std::string>> mfa_tokens;  // absent: null

  static constexpr auto json_fields() {
    using base::json::field;
    return base::Fields{field("challID", &SessionChallengeResponse::id),
                        field("serverToken", &SessionChallengeResponse::server_token),
                        field("clientToken", &SessionChallengeResponse::client_token),
                        field("signature", &SessionChallengeResponse::signature),
                        field("saltLen", &SessionChallengeResponse::salt_len),
                        field("mfaTokens", &SessionChallengeResponse::mfa_tokens)};
  }
};

// A user's record. The optional members mark what may be missing; their keys have no omit_empty,
// so a missing one is written as null and not left out.
struct UserInfo {
  std::string id;
  std::string first_name;
  std::string last_name;
  std::string email;
  Timestamp joined;
  // A key that is present goes through RSAPublicKey's own JSON form, with its checks of the
  // exponent and modulus texts.
  std::optional<RSAPublicKey> public_key;
  std::string role;
  std::vector<base::json::Value> permissions;
  std::string state;
  std::optional<std::string> state_reason;
  std::optional<std::string> department;
  std::optional<std::string> position;
  std::optional<std::string> comment;
  // The optional leaves room for null, which Timestamp::json_read refuses; joined, a plain
  // Timestamp, has to be a number or an RFC 3339 text.
  std::optional<Timestamp> last_login;
  std::optional<std::string> contact_email;

  static constexpr auto json_fields() {
    using base::json::field;
    // The key "publickey" is all lower case, unlike compound keys such as "firstName"; the
    // spelling is part of the wire format.
    return base::Fields{field("id", &UserInfo::id),
                        field("firstName", &UserInfo::first_name),
                        field("lastName", &UserInfo::last_name),
                        field("email", &UserInfo::email),
                        field("joined", &UserInfo::joined),
                        field("publickey", &UserInfo::public_key),
                        field("role", &UserInfo::role),
                        field("permissions", &UserInfo::permissions),
                        field("state", &UserInfo::state),
                        field("stateReason", &UserInfo::state_reason),
                        field("department", &UserInfo::department),
                        field("position", &UserInfo::position),
                        field("comment", &UserInfo::comment),
                        field("lastLogin", &UserInfo::last_login),
                        field("contactEmail", &UserInfo::contact_email)};
  }
};

// The outcome of a user login: the session, whose id is the cookie value, together with the user's
// record.
struct AuthenticationSuccess {
  SessionInfo session;
  UserInfo user;
  bool escrow_required = false;

  static constexpr auto json_fields() {
    using base::json::field;
    return base::Fields{field("sessionInfo", &AuthenticationSuccess::session),
                        field("user", &AuthenticationSuccess::user),
                        field("escrowRequired", &AuthenticationSuccess::escrow_required)};
  }
};

// The counterpart of AuthenticationSuccess for a VM. The keys for the session and the escrow flag
// are the same, and "vm" takes the place of "user".
struct VMAuthenticationSuccess {
  SessionInfo session_info;
  VMInfo vm_info;
  bool escrow_required = false;

  static constexpr auto json_fields() {
    using base::json::field;
    return base::Fields{field("sessionInfo", &VMAuthenticationSuccess::session_info),
                        field("vm", &VMAuthenticationSuccess::vm_info),
                        field("escrowRequired", &VMAuthenticationSuccess::escrow_required)};
  }
};

struct MailboxInfo {
  std::string id;
  std::string owner_id;
  std::int64_t free_bytes = 0;
  std::string directory_id;
  std::string message;
  // The mailbox's own expiry. In a MailboxSession the session carries another one, and nothing
  // here ties the two together.
  Timestamp expires;

  static constexpr auto json_fields() {
    using base::json::field;
    return base::Fields{field("id", &MailboxInfo::id),
                        field("ownerID", &MailboxInfo::owner_id),
                        field("numFreeBytes", &MailboxInfo::free_bytes),
                        field("directoryID", &MailboxInfo::directory_id),
                        field("message", &MailboxInfo::message),
                        field("expires", &MailboxInfo::expires)};
  }
};

struct MailboxSession {
  SessionInfo session;
  MailboxInfo mailbox;

  static constexpr auto json_fields() {
    using base::json::field;
    // The session travels as "session" here, not as "sessionInfo" as in the two authentication
    // records.
    return base::Fields{field("session", &MailboxSession::session), field("mailbox", &MailboxSession::mailbox)};
  }
};

}  // namespace apiclient
