// The OneDrive client: requests to Microsoft Graph v1.0 for one signed-in account.
//
// A Client is made by new_client() over a transport, the callable that sends every Graph
// request (the account layer's adds the account's bearer token). Addresses the service hands
// out pre-authenticated (upload-session chunks, download addresses, copy-job monitors) are
// fetched with a plain HTTP client that adds no credentials, so the token goes to the Graph
// root alone.
//
// Every operation takes a cancellation context first (a missing one is refused before
// anything is sent), checks its arguments, builds its request, sends it with do_request() and
// returns the decoded answer or the first error. Nothing is retried and nothing is kept
// between calls: a Client never changes after new_client() and may be used from many threads
// at once as far as its transport allows.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json/reader.h"
#include "base/json/writer.h"
#include "cloud/onedrive/enumerations.h"
#include "cloud/onedrive/records.h"
#include "net/http/client.h"
#include "net/http/url.h"

namespace onedrive {

// Sends one request and gives the whole answer, or the failure to get one.
using Transport = std::function<base::Result<http::ClientResponse>(const http::ClientRequest&)>;

// A context the caller may leave out; operations refuse a missing one.
using MaybeContext = std::optional<base::Context>;

struct ClientSettings {
  // The Graph v1.0 root every relative request path is resolved against; it must end in "/".
  std::string graph_root = "https://graph.microsoft.com/v1.0/";
  // The OneDrive consumer API v1.0 root, the only other place a job monitor may point to.
  std::string onedrive_api_root = "https://api.onedrive.com/v1.0/";
  // The plain client's settings (time limits, trusted roots); it never holds a cookie jar.
  http::ClientOptions plain_client_options;
};

class Client;

// The signed-in user.
class UserService {
 public:
  explicit UserService(const Client& client) : client_(client) {}
  // GET "me".
  base::Result<User> get_current_user_details(const MaybeContext& ctx) const;

 private:
  const Client& client_;
};

// The user's drives.
class DrivesService {
 public:
  explicit DrivesService(const Client& client) : client_(client) {}
  // The default drive for an empty id.
  base::Result<Drive> get(const MaybeContext& ctx, std::string_view drive_id) const;
  base::Result<OneDriveDrivesResponse> list(const MaybeContext& ctx) const;

 private:
  const Client& client_;
};

// What a session upload ends with: the item the service reported after the last chunk, an
// error, or both when the last answer carried an item without an id.
struct SessionUploadResult {
  std::optional<DriveItem> item;
  std::optional<base::Error> error;
};

// Items of a drive. A drive id, where one is taken, addresses that drive instead of the
// signed-in user's default drive.
class DriveItemsService {
 public:
  explicit DriveItemsService(const Client& client) : client_(client) {}

  // The first page of a folder's children; an empty id lists the root.
  base::Result<OneDriveDriveItemsResponse> list(const MaybeContext& ctx, std::string_view folder_id) const;
  base::Result<OneDriveDriveItemsResponse> list_special(const MaybeContext& ctx, DriveSpecialFolder folder) const;
  base::Result<DriveItem> get(const MaybeContext& ctx, std::string_view item_id) const;
  base::Result<DriveItem> get_special(const MaybeContext& ctx, DriveSpecialFolder folder) const;
  // Under "root" when the parent is empty; a name taken already is resolved by renaming.
  base::Result<DriveItem> create_new_folder(const MaybeContext& ctx, std::string_view drive_id,
                                            std::string_view parent_folder_name, std::string_view folder_name) const;
  base::Result<void> delete_item(const MaybeContext& ctx, std::string_view drive_id, std::string_view item_id) const;
  base::Result<MoveItemResponse> move(const MaybeContext& ctx, std::string_view drive_id, std::string_view item_id,
                                      std::string_view destination_parent_folder_id) const;
  base::Result<RenameItemResponse> rename(const MaybeContext& ctx, std::string_view drive_id, std::string_view item_id,
                                          std::string_view new_item_name) const;
  // Starts a copy job; the result holds the address its monitor reads. Without a destination
  // drive the copy goes to the signed-in user's default drive.
  base::Result<CopyItemResponse> copy(const MaybeContext& ctx, std::string_view source_drive_id,
                                      std::string_view item_id, std::string_view destination_drive_id,
                                      std::string_view destination_folder_id, std::string_view new_item_name) const;

  // A local file of at most 4 MiB as a new item of the folder (renamed on a name conflict).
  base::Result<DriveItem> upload_new_file(const MaybeContext& ctx, std::string_view drive_id,
                                          std::string_view destination_parent_folder_id,
                                          std::string_view local_file_path) const;
  // New content of at most 4 MiB for an existing file of the same detected type.
  base::Result<DriveItem> upload_to_replace_file(const MaybeContext& ctx, std::string_view drive_id,
                                                 std::string_view local_file_path, std::string_view item_id) const;
  // A local file sent through an upload session in chunks of `size_per_split` bytes (a
  // multiple of 320 KiB, at most 60 MiB; 0 sends the whole file, of at most 60 MiB, at once).
  SessionUploadResult upload_new_file_large(const MaybeContext& ctx, std::string_view drive_id,
                                            std::string_view destination_parent_folder_id,
                                            std::string_view local_file_path, std::int64_t size_per_split) const;
  // The content of a file, from its download address (fetched again when the item has none).
  base::Result<std::string> download_item(const MaybeContext& ctx, const DriveItem& item) const;

 private:
  const Client& client_;
};

// Search by name and content.
class DriveSearchService {
 public:
  explicit DriveSearchService(const Client& client) : client_(client) {}
  // Under the default drive's root.
  base::Result<OneDriveDriveSearchResponse> search(const MaybeContext& ctx, std::string_view query) const;
  // Everything the user can see, shared items included.
  base::Result<OneDriveDriveSearchResponse> search_all(const MaybeContext& ctx, std::string_view query) const;

 private:
  const Client& client_;
};

// Sharing links and permissions of items.
class PermissionService {
 public:
  explicit PermissionService(const Client& client) : client_(client) {}
  base::Result<Permission> create_share_link(const MaybeContext& ctx, std::string_view item_id,
                                             ShareLinkType permission_type, ShareLinkScope permission_scope) const;
  base::Result<std::vector<Permission>> list(const MaybeContext& ctx, std::string_view item_id) const;
  base::Result<void> delete_permission(const MaybeContext& ctx, std::string_view drive_id, std::string_view item_id,
                                       std::string_view permission_id) const;

 private:
  const Client& client_;
};

// The monitor of asynchronous jobs (copies).
class DriveAsyncJobService {
 public:
  explicit DriveAsyncJobService(const Client& client) : client_(client) {}
  // Reads a job's state from its monitor address, which must lie under the consumer API root
  // (or begin "/test-onedrive-api"); sent without credentials.
  base::Result<OneDriveAsyncJobMonitorResponse> monitor(const MaybeContext& ctx, std::string_view monitor_url) const;

 private:
  const Client& client_;
};

// With a missing URL gives none. A non-empty "client_secret" in the query becomes "REDACTED",
// and the query is then written again in form encoding (keys sorted); otherwise the URL is
// returned untouched.
std::optional<http::Url> sanitize_url(const std::optional<http::Url>& url);

class Client {
 public:
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The Graph root requests are resolved against.
  const http::Url& base_url() const { return base_url_; }

  UserService user{*this};
  DrivesService drives{*this};
  DriveItemsService drive_items{*this};
  DriveSearchService drive_search{*this};
  DriveAsyncJobService drive_async_job{*this};
  PermissionService drive_permissions{*this};

  // A request to `path` resolved against the Graph root, without a body.
  base::Result<http::ClientRequest> new_request(std::string_view method, std::string_view path) const;
  // The same with `body` written as JSON ("Content-Type: application/json").
  template <typename Body>
  base::Result<http::ClientRequest> new_request(std::string_view method, std::string_view path,
                                                const Body& body) const {
    auto text = encode(body);
    if (!text) return std::unexpected(text.error());
    return new_request_with_body(method, path, std::move(*text));
  }
  // A PUT of `file_bytes` (which must be given) with that content type.
  base::Result<http::ClientRequest> new_file_upload_request(std::string_view path, std::string_view content_type,
                                                            std::optional<std::string> file_bytes) const;
  // One chunk of an upload session: a PUT of `chunk` (which must outlive the request) to the
  // session's address with its "Content-Range".
  base::Result<http::ClientRequest> new_session_file_upload_request(std::string_view upload_url, std::int64_t offset,
                                                                    std::int64_t total_size,
                                                                    std::string_view chunk) const;
  // A request to an address under the consumer API root, or to a "/test-onedrive-api" address
  // on the Graph host.
  base::Result<http::ClientRequest> new_request_to_onedrive(std::string_view method, std::string_view address) const;

  // Sends `request` (with the plain client when `is_using_plain_http_client` is set) and fills
  // `target` from the answer. A 202 with a "Location" and no body fills the target's
  // "location"; a 204 leaves the target as it is; an error record in the body, or a status
  // outside 200-299, is an error.
  template <typename T>
  base::Result<void> do_request(const MaybeContext& ctx, http::ClientRequest request, bool is_using_plain_http_client,
                                T& target) const {
    auto body = exchange(ctx, std::move(request), is_using_plain_http_client);
    if (!body) return std::unexpected(body.error());
    if (!*body) return {};
    auto value = base::json::first_value(**body);
    if (!value) return std::unexpected(value.error());
    return base::json::decode(*value, target);
  }

  // Sends `request` without credentials and gives the whole answer.
  base::Result<http::ClientResponse> send_plain(const http::ClientRequest& request) const;

 private:
  friend base::Result<std::unique_ptr<Client>> new_client(Transport transport, ClientSettings settings);
  Client(Transport transport, std::unique_ptr<http::Client> plain, http::Url base_url, std::string onedrive_api_root);

  template <typename Body>
  static base::Result<std::string> encode(const Body& body) {
    base::json::Writer w;
    w.value(body);
    return std::move(w).finish();
  }
  base::Result<http::ClientRequest> new_request_with_body(std::string_view method, std::string_view path,
                                                          std::optional<std::string> json_body) const;
  base::Result<http::Url> resolve(std::string_view path) const;
  // The body to decode into the target, or none when the target stays as it is.
  base::Result<std::optional<std::string>> exchange(const MaybeContext& ctx, http::ClientRequest request,
                                                    bool is_using_plain_http_client) const;

  Transport transport_;
  std::unique_ptr<http::Client> plain_;
  http::Url base_url_;
  std::string onedrive_api_root_;
};

// A client over `transport` (a missing one sends through the plain client). Fails when a root
// in `settings` is not a URL or the plain client cannot be made.
base::Result<std::unique_ptr<Client>> new_client(Transport transport, ClientSettings settings = {});

}  // namespace onedrive
