// The drive client of a Box account. Paths are Box item ids; "" and "/" are the root folder
// "0". Read-only: create_file gives no writer and no error.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "vmserver/accounts/oauth_client.h"
#include "vmserver/oauth/token.h"

namespace box {
class APIConn;
}

namespace vmserver::accounts {

class BoxClient final : public OAuthClient, public TokenRenewal {
 public:
  explicit BoxClient(std::shared_ptr<box::APIConn> client);

  base::Result<std::unique_ptr<base::ByteSink>> create_file(const std::string& path) override;
  // The e-mail is the Box user id as well: the e-mail address is not asked for.
  base::Result<UserDetails> get_account_details() override;
  // The root is the folder "Home" with the given id, without a request. A file id answering
  // 404 is looked up as a folder, which then reads as a directory.
  base::Result<storage::files::File> get_file_metadata(const std::string& path) override;
  // Every entry, in name order, a thousand a request; web links are left out.
  base::Result<std::vector<storage::files::File>> list_directory(const std::string& path) override;
  base::Result<std::vector<DriveResponse>> list_drives(const std::string& user_id) override;
  // A file that is not ready yet (202) is the error coded "file-not-ready".
  base::Result<std::unique_ptr<base::ByteSource>> read_file(const std::string& path) override;

  // A new sign-in's token, for the requests that start afterwards.
  void renew_token(const oauth::Token& token) override;

 private:
  std::shared_ptr<box::APIConn> client_;
};

// A client that sends the token's access token unchanged, never refreshing it, to the API
// roots of the "box" provider settings (the public hosts by default).
std::shared_ptr<OAuthClient> new_box_client(const oauth::Token& token);

}  // namespace vmserver::accounts
