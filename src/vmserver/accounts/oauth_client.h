// What a connected storage account is and the drive client every account offers.
//
// Provider names tie accounts, drive types and file operators together: "box", "dropbox",
// "googledrive", "onedrive", "sftpreadonly", "sftpreadwrite". What a path means depends on the
// provider (an item id for Box, Google Drive and OneDrive, a path relative to the account's
// root for Dropbox and SFTP), and the ids of the entries a client returns are valid paths for
// the same client.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/byte_source.h"
#include "base/error.h"
#include "base/json/field.h"

namespace storage::files {
struct File;
}

namespace vmserver::oauth {
struct Token;
}

namespace vmserver::accounts {

inline constexpr const char* kSftpReadOnly = "sftpreadonly";
inline constexpr const char* kSftpReadWrite = "sftpreadwrite";

// An account's details.
struct UserDetails {
  std::string account_id;  // the provider's id of the account (for SFTP the log-in user name)
  std::string name;
  std::string email;
  std::string country;
  std::string provider;
  static constexpr auto json_fields() {
    using base::json::field;
    return base::Fields{field("account_id", &UserDetails::account_id), field("name", &UserDetails::name),
                        field("email", &UserDetails::email), field("country", &UserDetails::country),
                        field("provider", &UserDetails::provider)};
  }
};

// One drive an account offers, as the web code sees it.
struct DriveResponse {
  std::string name;
  std::string drive_id;  // empty from the clients; the launcher fills it for a mounted drive
  std::string user_id;   // the account's registry id
  std::string provider;
  bool mounted = false;
  bool main_drive = false;
  static constexpr auto json_fields() {
    using base::json::field;
    return base::Fields{field("name", &DriveResponse::name),         field("drive_id", &DriveResponse::drive_id),
                        field("user_id", &DriveResponse::user_id),   field("provider", &DriveResponse::provider),
                        field("mounted", &DriveResponse::mounted),   field("mainDrive", &DriveResponse::main_drive)};
  }
};

// The drive client of one account. One client serves the launcher's listings and every file
// operation on the account's mounted drives at once, so implementations are safe for
// concurrent use; the streams they hand out are each the caller's, for one thread at a time.
// Every call asks the provider (or the SFTP server) and blocks until it answers. Errors are the
// provider's own, or path_dne_error() around it (cloud_clients.h), which carries the code
// storage::files::kErrDne. A missing path is told by that code or by storage::files::is_not_exist()
// (SFTP), and for Box and OneDrive only by the provider's own not-found error.
class OAuthClient {
 public:
  virtual ~OAuthClient() = default;

  // A writer for a new file at `path`, replacing a file there, that the caller closes to finish
  // it (read-write SFTP accounts). Read-only SFTP accounts fail with storage::files::err_read_only();
  // the cloud clients give no writer and no error.
  virtual base::Result<std::unique_ptr<base::ByteSink>> create_file(const std::string& path) = 0;
  // Who the account is, as the provider names it.
  virtual base::Result<UserDetails> get_account_details() = 0;
  // The entry at `path`; the account's root, the empty path, is a folder named for the drive.
  // A missing path fails: Dropbox and Google Drive give the code of storage::files::err_dne(),
  // Box, OneDrive and SFTP the provider's own error (SFTP's ends "no such file").
  virtual base::Result<storage::files::File> get_file_metadata(const std::string& path) = 0;
  // The entries of the folder at `path`, every page of them, each with an id that is a path for
  // this client. For a missing path or a file, the provider decides: an error or no entries.
  virtual base::Result<std::vector<storage::files::File>> list_directory(const std::string& path) = 0;
  // The drives the account offers; `user_id` is the account's registry id.
  virtual base::Result<std::vector<DriveResponse>> list_drives(const std::string& user_id) = 0;
  // The content of the file at `path`, read as a stream; letting the stream go before its end
  // stops the download. A missing path fails, with the same errors as get_file_metadata(); so
  // does a folder, at once for the cloud providers, and for SFTP either at once or at the
  // first read, as the server decides.
  virtual base::Result<std::unique_ptr<base::ByteSource>> read_file(const std::string& path) = 0;
};

// A client signed in with an OAuth token (the cloud clients): a new sign-in to the account it
// serves hands it the new token, for the requests that start afterwards.
class TokenRenewal {
 public:
  virtual ~TokenRenewal() = default;
  virtual void renew_token(const oauth::Token& token) = 0;
};

}  // namespace vmserver::accounts
