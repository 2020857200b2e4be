// The drive client of a Dropbox account. Paths are relative to the account's root: "/" is put
// in front of a path that lacks one, so the ids it hands out ("/a/b/c") read back as given;
// "" is the root. Read-only: create_file gives no writer and no error.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "vmserver/accounts/oauth_client.h"
#include "vmserver/oauth/token.h"

namespace dropbox {
class Client;
}

namespace vmserver::accounts {

class DropboxClient final : public OAuthClient, public TokenRenewal {
 public:
  explicit DropboxClient(std::shared_ptr<dropbox::Client> client);

  base::Result<std::unique_ptr<base::ByteSink>> create_file(const std::string& path) override;
  base::Result<UserDetails> get_account_details() override;
  // The root is the folder "Home" with the given id, without a request. A missing or deleted
  // entry is the path-does-not-exist error.
  base::Result<storage::files::File> get_file_metadata(const std::string& path) override;
  // Every page of the folder; an error of any page is returned as it is.
  base::Result<std::vector<storage::files::File>> list_directory(const std::string& path) override;
  base::Result<std::vector<DriveResponse>> list_drives(const std::string& user_id) override;
  base::Result<std::unique_ptr<base::ByteSource>> read_file(const std::string& path) override;

  void renew_token(const oauth::Token& token) override;

 private:
  std::shared_ptr<dropbox::Client> client_;
};

// A client that sends the token's access token unchanged to the API roots of the "dropbox"
// provider settings ("api" and "content"; the public hosts by default).
std::shared_ptr<OAuthClient> new_drop_box_client(const oauth::Token& token);

}  // namespace vmserver::accounts
