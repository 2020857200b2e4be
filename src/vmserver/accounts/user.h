// One connected storage account.
#pragma once

#include <memory>
#include <string>

#include "base/json/field.h"
#include "vmserver/accounts/oauth_client.h"

namespace vmserver::accounts {

// Written as JSON with the six keys "id", "account_id", "name", "email", "country" and
// "provider": the details appear at the top level after "id", and the client is never written.
// A mounted remote drive carries its account's User as metadata, so one read back from the
// drive store has no client.
struct User : UserDetails {
  // The registry key: for an OAuth account the account id, "-" and the provider; for an SFTP
  // account user@host:port.
  std::string id;
  // Shared by everyone who holds the account; null in a record read back from a drive.
  std::shared_ptr<OAuthClient> client;

  static constexpr auto json_fields() {
    using base::json::field;
    return base::Fields{field("id", &User::id),           field("account_id", &User::account_id),
                        field("name", &User::name),       field("email", &User::email),
                        field("country", &User::country), field("provider", &User::provider)};
  }
};

}  // namespace vmserver::accounts
