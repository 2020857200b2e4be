/*
 * Serves one OneDrive account over two separate routes. Graph calls go through files_client_,
 * whose transport signs each request with the token that the shared TokenHolder holds at that
 * moment, so renew_token() takes effect without rebuilding the client. File content goes through
 * the plain http_ client, without the token, to an address that read_file() first takes from the
 * item's metadata.
 */
#include "vmserver/accounts/onedrive_client.h"

#include "base/context.h"
#include "base/format.h"
#include "cloud/onedrive/client.h"
#include "net/http/client.h"
#include "net/http/handler.h"
#include "net/http/streamed_response.h"
#include "net/http/url.h"
#include "storage/files/file.h"
#include "vmserver/accounts/cloud_clients.h"
#include "vmserver/oauth/oauth.h"

namespace vmserver::accounts {

namespace {

// An item counts as a folder when its folder part is present, whatever its name or size; a missing
// modification time becomes a default base::Time.
storage::files::File entry(const onedrive::DriveItem& item) {
  return cloud_entry(item.id, item.name, item.folder.has_value(), item.size,
                     item.last_modified_date_time.value_or(base::Time{}));
}

// Gives "404 Not Found" for 404, and the bare number for a status that has no known text.
std::string status_line(int status) {
  std::string text(http::status_text(status));
  return text.empty() ? std::to_string(status) : std::to_string(status) + " " + text;
}

// True when `link` names a place under `root` (same scheme and authority, path below the
// root's, dot segments resolved first).
bool under_root(const http::Url& root, const std::string& link) {
  auto parsed = http::Url::parse(link);
  // A relative link is refused here, before resolve() could complete it with the root's own host
  // and make it pass.
  if (!parsed || parsed->scheme.empty() || !parsed->has_authority) return false;
  // Resolving removes dot segments, so with a root path of "/v1.0/" a link path "/v1.0/../x"
  // becomes "/x" and fails the prefix test below.
  http::Url resolved = root.resolve(*parsed);
  // Scheme and host ignore case, so they are compared in lower case, while the path is compared as
  // it stands. The cast to unsigned char matters because std::tolower is undefined for negative
  // values.
  auto lower = [](std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  return lower(resolved.scheme) == lower(root.scheme) && lower(resolved.authority) == lower(root.authority) &&
         resolved.path.starts_with(root.path);
}

}  // namespace

OneDriveClient::OneDriveClient(std::unique_ptr<onedrive::Client> files_client, std::shared_ptr<TokenHolder> token,
                               std::shared_ptr<const http::Client> http)
    : files_client_(std::move(files_client)), token_(std::move(token)), http_(std::move(http)) {}

OneDriveClient::~OneDriveClient() = default;

base::Result<std::shared_ptr<OneDriveClient>> OneDriveClient::create(std::shared_ptr<const http::Client> http,
                                                                     std::string graph_root,
                                                                     const std::string& token) {
  if (!http) return base::fail("no HTTP client");
  auto holder = std::make_shared<TokenHolder>(token);
  // The lambda shares the holder with the client built below, and reads it at every send;
  // capturing the token string instead would freeze the first token. The request is copied because
  // it arrives const and needs the header added.
  onedrive::Transport transport = [http, holder](const http::ClientRequest& req) {
    http::ClientRequest signed_req = req;
    signed_req.header.set("Authorization", "Bearer " + holder->get());
    return http->send(signed_req);
  };
  onedrive::ClientSettings settings;
  settings.graph_root = std::move(graph_root);
  settings.plain_client_options = http->options();
  auto client = onedrive::new_client(std::move(transport), std::move(settings));
  if (!client) return std::unexpected(client.error());
  return std::make_shared<OneDriveClient>(std::move(*client), std::move(holder), std::move(http));
}

// The result is a success holding a null pointer, so a caller has to test the pointer as well as
// the error.
base::Result<std::unique_ptr<base::ByteSink>> OneDriveClient::create_file(const std::string&) { return nullptr; }

base::Result<UserDetails> OneDriveClient::get_account_details() {
  auto user = files_client_->user.get_current_user_details(base::Context::background());
  if (!user) return std::unexpected(user.error());
  return UserDetails{user->id, user->display_name, user->email, "", "onedrive"};
}

base::Result<storage::files::File> OneDriveClient::get_file_metadata(const std::string& path) {
  if (path.empty()) return cloud_entry(path, "Home", true, 0);
  auto item = files_client_->drive_items.get(base::Context::background(), path);
  if (!item) return std::unexpected(item.error());
  return entry(*item);
}

base::Result<std::vector<storage::files::File>> OneDriveClient::list_directory(const std::string& path) {
  const auto ctx = base::Context::background();
  // `page` holds the first answer and then each following one, so the check at the top of the loop
  // covers them all. A failure on a later page drops the entries already gathered rather than
  // returning a partial listing.
  auto page = files_client_->drive_items.list(ctx, path);
  std::vector<storage::files::File> out;
  for (;;) {
    if (!page) return std::unexpected(page.error());
    for (const auto& item : page->drive_items) out.push_back(entry(item));
    if (page->next_link.empty()) break;
    // Must come before the request is sent, since the transport adds the bearer to whatever
    // address it is given.
    if (!under_root(files_client_->base_url(), page->next_link)) {
      return base::fail("next page " + base::quote(page->next_link) + " is not under the Graph root");
    }
    auto req = files_client_->new_request("GET", page->next_link);
    if (!req) return std::unexpected(req.error());
    // A fresh object for each page, so no next link from the page before can linger and keep the
    // loop going.
    onedrive::OneDriveDriveItemsResponse next;
    if (auto ok = files_client_->do_request(ctx, std::move(*req), false, next); !ok) {
      return std::unexpected(ok.error());
    }
    page = std::move(next);
  }
  return out;
}

base::Result<std::vector<DriveResponse>> OneDriveClient::list_drives(const std::string& user_id) {
  auto drives = files_client_->drives.list(base::Context::background());
  if (!drives) return std::unexpected(drives.error());
  // The drives are fetched only to learn whether there are any: three drives still give one row.
  if (drives->drives.empty()) return std::vector<DriveResponse>{};
  return std::vector<DriveResponse>{{"Home", "", user_id, "onedrive", false, false}};
}

base::Result<std::unique_ptr<base::ByteSource>> OneDriveClient::read_file(const std::string& path) {
  auto item = files_client_->drive_items.get(base::Context::background(), path);
  if (!item) return std::unexpected(item.error());
  // Content can only be fetched by this address, so an item without one ends here.
  if (item->download_url.empty()) return base::fail("item " + base::quote(path) + " has no download address");
  http::ClientRequest req;
  req.url = item->download_url;
  // The body is handed on as a stream instead of being collected first.
  auto res = http::send_streamed(http_, std::move(req));
  if (!res) return std::unexpected(res.error());
  if (res->status != 200) {
    if (res->body) res->body->close();
    return base::fail("download failed: " + status_line(res->status));
  }
  // The returned source takes over the body, and with it the open download.
  return body_source(std::move(res->body));
}

// A request already signed keeps the old token; the next one to read the holder gets the new one.
void OneDriveClient::renew_token(const oauth::Token& token) { token_->set(token.access_token); }

std::shared_ptr<OAuthClient> new_one_drive_client(const oauth::Token& token) {
  // The built-in root stands unless the provider settings carry a "graph" entry.
  std::string graph_root = onedrive::ClientSettings{}.graph_root;
  if (auto config = oauth::provider_config(oauth::kOnedrive)) {
    if (auto it = config->api_roots.find("graph"); it != config->api_roots.end()) graph_root = it->second;
  }
  auto client = OneDriveClient::create(cloud_http_client(), std::move(graph_root), token.access_token);
  // The reason for the failure is dropped here; callers see only null.
  if (!client) return nullptr;
  return *client;
}

}  // namespace vmserver::accounts
