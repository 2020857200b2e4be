// A thin client of the Dropbox API v2: the account, metadata, folder listings and downloads of
// one signed-in account, nothing else.
//
// Every call reads the bearer token from the client's holder as it starts, so set_access_token
// renews the token for the calls that follow while earlier ones finish with the old one. A
// Client may be used from many threads at once.
//
// Errors: an answer other than 200 is the error coded "dropbox-status", whose text is
// "dropbox: <status>: <the provider's error summary or text>" and whose ApiError record is
// reachable with api_error(); an answer that does not decode is coded "dropbox-answer"; a
// failure to get an answer is the HTTP client's error. Nothing is retried.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json/field.h"
#include "base/time.h"
#include "net/http/streamed_response.h"

namespace http {
class Client;
}

namespace dropbox {

struct Settings {
  // The RPC host's and the content host's API roots, each ending in "/".
  std::string api_root = "https://api.dropboxapi.com/2/";
  std::string content_root = "https://content.dropboxapi.com/2/";
};

struct Name {
  std::string display_name;
  static constexpr auto json_fields() { return base::Fields{base::json::field("display_name", &Name::display_name)}; }
};

struct FullAccount {
  std::string account_id;
  Name name;
  std::string email;
  std::string country;
  static constexpr auto json_fields() {
    using base::json::field;
    return base::Fields{field("account_id", &FullAccount::account_id), field("name", &FullAccount::name),
                        field("email", &FullAccount::email), field("country", &FullAccount::country)};
  }
};

// One entry of a listing or a metadata answer; `tag` is "file", "folder" or "deleted".
struct Metadata {
  std::string tag;
  std::string name;
  std::string path_display;
  std::string path_lower;
  std::int64_t size = 0;
  base::Time server_modified;  // zero when absent
  static constexpr auto json_fields() {
    using base::json::field;
    return base::Fields{field(".tag", &Metadata::tag), field("name", &Metadata::name),
                        field("path_display", &Metadata::path_display), field("path_lower", &Metadata::path_lower),
                        field("size", &Metadata::size), field("server_modified", &Metadata::server_modified)};
  }
};

struct ListFolderResult {
  std::vector<Metadata> entries;
  std::string cursor;
  bool has_more = false;
  static constexpr auto json_fields() {
    using base::json::field;
    return base::Fields{field("entries", &ListFolderResult::entries), field("cursor", &ListFolderResult::cursor),
                        field("has_more", &ListFolderResult::has_more)};
  }
};

// What a refusal carried: the HTTP status, "error_summary" and the outer ".tag" of "error"
// (empty when the body was not Dropbox's error JSON; `summary` then holds the body's start).
struct ApiError {
  int status = 0;
  std::string summary;
  std::string tag;
};
std::optional<ApiError> api_error(const base::Error& err);

// The text of `value` as JSON with every character above 0x7E written as \uXXXX (characters
// beyond U+FFFF as surrogate pairs), as HTTP headers carry it.
std::string ascii_json(std::string_view json_text);

class Client {
 public:
  Client(std::shared_ptr<const http::Client> http, Settings settings, std::string access_token);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void set_access_token(std::string token);

  base::Result<FullAccount> get_current_account() const;
  // `path`: "" for the root, else beginning with "/".
  base::Result<Metadata> get_metadata(const std::string& path) const;
  base::Result<ListFolderResult> list_folder(const std::string& path) const;
  base::Result<ListFolderResult> list_folder_continue(const std::string& cursor) const;
  // The content, pulled by the caller; an answer other than 200 is an error and no content.
  base::Result<std::unique_ptr<http::BodyStream>> download(const std::string& path) const;

 private:
  std::string bearer() const;
  base::Result<std::string> rpc(std::string_view route, std::string body) const;

  std::shared_ptr<const http::Client> http_;
  Settings settings_;
  mutable std::mutex token_mu_;
  std::string token_;  // guarded by token_mu_
};

}  // namespace dropbox
