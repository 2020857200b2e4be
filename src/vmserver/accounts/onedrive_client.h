// The drive client of a OneDrive account. Paths are OneDrive item ids; "" is the drive's
// root. Read-only: create_file gives no writer and no error.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vmserver/accounts/oauth_client.h"
#include "vmserver/oauth/token.h"

namespace http {
class Client;
}
namespace onedrive {
class Client;
}

namespace vmserver::accounts {

// The bearer token that every Graph request of one account reads as it is sent.
class TokenHolder {
 public:
  explicit TokenHolder(std::string token) : token_(std::move(token)) {}
  std::string get() const {
    std::lock_guard lock(mu_);
    return token_;
  }
  void set(std::string token) {
    std::lock_guard lock(mu_);
    token_ = std::move(token);
  }

 private:
  mutable std::mutex mu_;
  std::string token_;  // guarded by mu_
};

class OneDriveClient final : public OAuthClient, public TokenRenewal {
 public:
  // `files_client` sends through a transport that adds `token`'s bearer; `http` fetches the
  // pre-authenticated download addresses, without credentials.
  OneDriveClient(std::unique_ptr<onedrive::Client> files_client, std::shared_ptr<TokenHolder> token,
                 std::shared_ptr<const http::Client> http);
  ~OneDriveClient() override;

  base::Result<std::unique_ptr<base::ByteSink>> create_file(const std::string& path) override;
  base::Result<UserDetails> get_account_details() override;
  // The root is the folder "Home" with the given id, without a request.
  base::Result<storage::files::File> get_file_metadata(const std::string& path) override;
  // Every page: "@odata.nextLink" is followed while it lies under the Graph root, so the token
  // goes nowhere else; one elsewhere is an error.
  base::Result<std::vector<storage::files::File>> list_directory(const std::string& path) override;
  // One row "Home", not the main drive, when the account has any drive; none otherwise.
  base::Result<std::vector<DriveResponse>> list_drives(const std::string& user_id) override;
  // A download address answering other than 200 is "download failed: <status line>".
  base::Result<std::unique_ptr<base::ByteSource>> read_file(const std::string& path) override;

  void renew_token(const oauth::Token& token) override;

  // A client over `http` whose requests carry `token`, to the Graph root `graph_root`.
  static base::Result<std::shared_ptr<OneDriveClient>> create(std::shared_ptr<const http::Client> http,
                                                              std::string graph_root, const std::string& token);

 private:
  std::unique_ptr<onedrive::Client> files_client_;
  std::shared_ptr<TokenHolder> token_;
  std::shared_ptr<const http::Client> http_;
};

// A client that sends the token's access token unchanged to the Graph root of the "onedrive"
// provider settings ("graph"; the public root by default). Null when no HTTP client can be made.
std::shared_ptr<OAuthClient> new_one_drive_client(const oauth::Token& token);

}  // namespace vmserver::accounts
