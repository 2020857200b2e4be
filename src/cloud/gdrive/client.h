// A thin client of the Google Drive API v3: the user, file metadata, folder listings, content
// downloads and exports, and the shared drives of one signed-in account, nothing else.
//
// Every call reads the bearer token from the client's holder as it starts, so set_access_token
// renews the token for the calls that follow. A Client may be used from many threads at once.
//
// Errors: an answer other than 200 is the error coded "gdrive-status", whose text is
// "gdrive: <status>: <the provider's message or text>" and whose ApiError record is reachable
// with api_error(); an answer that does not decode is coded "gdrive-answer"; a failure to get
// an answer is the HTTP client's error. Nothing is retried.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json/field.h"
#include "net/http/streamed_response.h"

namespace http {
class Client;
}

namespace gdrive {

struct Settings {
  // The API root, ending in "/".
  std::string api_root = "https://www.googleapis.com/drive/v3/";
};

struct User {
  std::string display_name;
  std::string email_address;
  static constexpr auto json_fields() {
    using base::json::field;
    return base::Fields{field("displayName", &User::display_name), field("emailAddress", &User::email_address)};
  }
};

struct About {
  User user;
  static constexpr auto json_fields() { return base::Fields{base::json::field("user", &About::user)}; }
};

// A file resource. The service writes "size" as decimal text (absent for folders and Google
// formats) and "modifiedTime" as RFC 3339 text; both stay as sent.
struct File {
  std::string id;
  std::string name;
  std::string mime_type;
  std::string size;
  std::string modified_time;
  static constexpr auto json_fields() {
    using base::json::field;
    return base::Fields{field("id", &File::id), field("name", &File::name), field("mimeType", &File::mime_type),
                        field("size", &File::size), field("modifiedTime", &File::modified_time)};
  }
};

struct FileList {
  std::string next_page_token;
  std::vector<File> files;
  static constexpr auto json_fields() {
    using base::json::field;
    return base::Fields{field("nextPageToken", &FileList::next_page_token), field("files", &FileList::files)};
  }
};

struct Drive {
  std::string id;
  std::string name;
  static constexpr auto json_fields() {
    using base::json::field;
    return base::Fields{field("id", &Drive::id), field("name", &Drive::name)};
  }
};

struct DriveList {
  std::string next_page_token;
  std::vector<Drive> drives;
  static constexpr auto json_fields() {
    using base::json::field;
    return base::Fields{field("nextPageToken", &DriveList::next_page_token), field("drives", &DriveList::drives)};
  }
};

// The parameters of files.list; empty ones are not sent. A shared drive's files are listed with
// the corpora "drive" and its id: that sends "driveId", "includeItemsFromAllDrives=true" and
// "supportsAllDrives=true", which the service needs for a shared drive's items.
struct ListQuery {
  std::string q;
  std::string fields;
  std::string spaces;
  std::string corpora;
  std::string page_token;
  std::string drive_id;
};

// What a refusal carried: the HTTP status, the error's "message" and its first "reason" (the
// message holds the body's start when the body was not Google's error JSON).
struct ApiError {
  int status = 0;
  std::string message;
  std::string reason;
};
std::optional<ApiError> api_error(const base::Error& err);

class Client {
 public:
  Client(std::shared_ptr<const http::Client> http, Settings settings, std::string access_token);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void set_access_token(std::string token);

  // about?fields=<fields>
  base::Result<About> about(const std::string& fields) const;
  // files/<id>, with the field selection when `fields` is not empty. The service finds the
  // files of shared drives only for a call that says it supports them (`all_drives`, sent as
  // "supportsAllDrives=true").
  base::Result<File> files_get(const std::string& id, const std::string& fields, bool all_drives = false) const;
  base::Result<FileList> files_list(const ListQuery& query) const;
  // files/<id>?alt=media and files/<id>/export?mimeType=<mime>: the content, pulled by the
  // caller; an answer other than 200 is an error and no content. Export takes no
  // "supportsAllDrives": the service exports a shared drive's documents without it.
  base::Result<std::unique_ptr<http::BodyStream>> download(const std::string& id, bool all_drives = false) const;
  base::Result<std::unique_ptr<http::BodyStream>> export_file(const std::string& id, const std::string& mime) const;
  // One page of the shared drives, as large as the service gives (100 drives).
  base::Result<DriveList> drives_list(const std::string& page_token = "") const;

 private:
  std::string bearer() const;
  base::Result<std::string> get(const std::string& target) const;
  base::Result<std::unique_ptr<http::BodyStream>> stream(const std::string& target) const;

  std::shared_ptr<const http::Client> http_;
  Settings settings_;
  mutable std::mutex token_mu_;
  std::string token_;  // guarded by token_mu_
};

}  // namespace gdrive
