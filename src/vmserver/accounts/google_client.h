// The drive client of a Google Drive account. Paths are Drive file ids of the characters
// A-Z a-z 0-9 "_" and "-" ("" is the root folder: My Drive's "root", or a shared drive's own
// id); any other path is the path-does-not-exist error without a request. Read-only:
// create_file gives no writer and no error.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/time.h"
#include "vmserver/accounts/oauth_client.h"
#include "vmserver/oauth/token.h"

namespace gdrive {
class Client;
}

namespace vmserver::accounts {

// How a Google format is exported: every MIME type with "application/vnd.google-app" in it;
// Docs, Sheets, Slides and Drawings with the extension added to their names, others as PDF
// without one.
struct ExportFormat {
  std::string mime_type;
  std::string extension;
};
std::optional<ExportFormat> export_format(std::string_view google_mime_type);

// A modification time of the form 2024-01-02T03:04:05.678Z (UTC, exactly three decimals).
// Anything else gives the zero time and logs "could not parse modified time" at error level.
base::Time parse_modified_time(std::string_view text);

// The account's own client addresses My Drive. A client of one of its shared drives (made by
// drive_client for a mount) shares the account's API client and token, takes the shared drive's
// id as its root folder's and sends what the service needs to find a shared drive's items: the
// corpora "drive" with the drive's id in listings, "supportsAllDrives=true" in reads.
class GoogleClient final : public OAuthClient, public TokenRenewal {
 public:
  explicit GoogleClient(std::shared_ptr<gdrive::Client> client);

  base::Result<std::unique_ptr<base::ByteSink>> create_file(const std::string& path) override;
  base::Result<UserDetails> get_account_details() override;
  // The root is the folder "My Drive" (or the shared drive's name) with the given id, without a
  // request. An exported file
  // carries its export extension and the export's size, measured once per id and modification
  // time.
  base::Result<storage::files::File> get_file_metadata(const std::string& path) override;
  // Every page of the folder's children.
  base::Result<std::vector<storage::files::File>> list_directory(const std::string& path) override;
  // "My Drive" (the main drive), then the first page of shared drives, each row with the
  // shared drive's id as its "drive_id".
  base::Result<std::vector<DriveResponse>> list_drives(const std::string& user_id) override;
  // Google formats as their export, other files as their content.
  base::Result<std::unique_ptr<base::ByteSource>> read_file(const std::string& path) override;

  void renew_token(const oauth::Token& token) override;

  // The client through which a mount of the account's drive named `name` works: null for My
  // Drive (this client), else a client of the shared drive whose id is `drive_id` or, when that
  // is empty, of the first shared drive of that name. An id that none of the account's shared
  // drives has is an error; a name that none has is My Drive's, as with every other provider.
  base::Result<std::shared_ptr<GoogleClient>> drive_client(const std::string& name, const std::string& drive_id);
  // The shared drive this client addresses; empty for My Drive.
  const std::string& shared_drive_id() const { return shared_id_; }

 private:
  GoogleClient(std::shared_ptr<gdrive::Client> client, std::string shared_id, std::string shared_name);
  // The Drive id of `path`, or the path-does-not-exist error when it cannot be one.
  base::Result<std::string> file_id(const std::string& path) const;

  base::Result<std::int64_t> export_size(const std::string& id, const std::string& modified,
                                         const std::string& export_mime);

  std::shared_ptr<gdrive::Client> client_;
  const std::string shared_id_;
  const std::string shared_name_;
  std::mutex sizes_mu_;
  std::map<std::pair<std::string, std::string>, std::int64_t> export_sizes_;  // guarded by sizes_mu_
};

// A client that sends the token's access token unchanged to the API root of the "googledrive"
// provider settings ("api"; the public host by default).
std::shared_ptr<OAuthClient> new_google_client(const oauth::Token& token);

}  // namespace vmserver::accounts
