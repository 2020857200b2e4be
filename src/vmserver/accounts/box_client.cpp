/*
 * Answers an account's drive calls with requests to the Box API, which go through the one
 * connection in client_. Items found are turned into entries by cloud_entry, and the id in such an
 * entry can be passed back as the path of a later call. A failed request gives its own error,
 * except that a 404 on a file lookup leads to a second lookup as a folder. new_box_client builds
 * the connection from the token and the configured hosts; renew_token later puts a new token into
 * that same connection, so the client object stays in use.
 */
#include "vmserver/accounts/box_client.h"

#include "cloud/box/api_conn.h"
#include "cloud/box/errors.h"
#include "cloud/box/resources.h"
#include "net/http/streamed_response.h"
#include "storage/files/file.h"
#include "vmserver/accounts/cloud_clients.h"
#include "vmserver/oauth/oauth.h"

namespace vmserver::accounts {

namespace {

constexpr std::int64_t kPage = 1000;

bool is_root(const std::string& path) { return path.empty() || path == "/"; }

// Both a missing time and a zero one become the default base::Time, so callers need not check
// first.
base::Time to_time(const std::optional<box::Time>& t) {
  if (!t || t->is_zero()) return {};
  return base::Time::from_unix(t->unix_seconds(), t->nanos());
}

// True only when the error carries an API status of 404. An error without a status, such as a
// failed connection, gives false and is passed on by get_file_metadata.
bool is_not_found(const base::Error& err) {
  auto rec = box::api_status_error(err);
  return rec && rec->status == 404;
}

}  // namespace

BoxClient::BoxClient(std::shared_ptr<box::APIConn> client) : client_(std::move(client)) {}

base::Result<std::unique_ptr<base::ByteSink>> BoxClient::create_file(const std::string&) { return nullptr; }

base::Result<UserDetails> BoxClient::get_account_details() {
  auto user = box::new_user(client_)->get_current_user({"id", "name"});
  if (!user) return std::unexpected(user.error());
  std::string id = (*user)->id.value_or("");
  return UserDetails{id, (*user)->name.value_or(""), id, "", "box"};
}

base::Result<storage::files::File> BoxClient::get_file_metadata(const std::string& path) {
  if (is_root(path)) return cloud_entry(path, "Home", true, 0);
  const std::vector<std::string> fields{"name", "size", "modified_at"};
  // The id alone does not tell a file from a folder, so the file endpoint is asked first. A folder
  // therefore costs two requests.
  auto file = box::new_file(client_)->get_file_info(path, false, fields);
  if (file) {
    const box::File& f = **file;
    return cloud_entry(path, f.name.value_or(""), false, static_cast<std::int64_t>(f.size), to_time(f.modified_at));
  }
  // Only a 404 goes on to the folder lookup; a refused token or a server error would otherwise be
  // hidden behind the second request's answer.
  if (!is_not_found(file.error())) return std::unexpected(file.error());
  auto folder = box::new_folder(client_)->get_info(path, fields);
  if (!folder) return std::unexpected(folder.error());
  const box::Folder& d = **folder;
  return cloud_entry(path, d.name.value_or(""), true, static_cast<std::int64_t>(d.size), to_time(d.modified_at));
}

base::Result<std::vector<storage::files::File>> BoxClient::list_directory(const std::string& path) {
  const std::string folder_id = is_root(path) ? "0" : path;
  auto folder = box::new_folder(client_);
  std::vector<storage::files::File> out;
  // With 2500 items the requests start at offsets 0, 1000 and 2000; the offset then becomes 3000,
  // which reaches the total and ends the loop. A failing page drops what was gathered before it.
  for (std::int64_t offset = 0;;) {
    auto page = folder->folder_item(folder_id, offset, kPage, "name", "ASC", {"id", "name", "size", "modified_at"});
    if (!page) return std::unexpected(page.error());
    for (const auto& entry : page->entries) {
      // The resource type must be tested before the cast, since static_cast does no check of its
      // own.
      if (entry->resource_type() == box::BoxResourceType::folder) {
        const auto& d = static_cast<const box::Folder&>(*entry);
        out.push_back(cloud_entry(d.id.value_or(""), d.name.value_or(""), true, static_cast<std::int64_t>(d.size),
                                  to_time(d.modified_at)));
      } else if (entry->resource_type() == box::BoxResourceType::file) {
        const auto& f = static_cast<const box::File&>(*entry);
        out.push_back(cloud_entry(f.id.value_or(""), f.name.value_or(""), false, static_cast<std::int64_t>(f.size),
                                  to_time(f.modified_at)));
      }
    }
    offset += kPage;
    // An empty page ends the walk too, so a count the service overstates cannot loop it.
    if (offset >= page->total_count || page->entries.empty()) break;
  }
  return out;
}

base::Result<std::vector<DriveResponse>> BoxClient::list_drives(const std::string& user_id) {
  return std::vector<DriveResponse>{{"Home", "", user_id, "box", false, true}};
}

base::Result<std::unique_ptr<base::ByteSource>> BoxClient::read_file(const std::string& path) {
  auto res = box::new_file(client_)->download_file(path, "", "");
  if (!res) return std::unexpected(res.error());
  return body_source(std::move(res->body));
}

void BoxClient::renew_token(const oauth::Token& token) { client_->set_access_token(token.access_token); }

std::shared_ptr<OAuthClient> new_box_client(const oauth::Token& token) {
  box::BoxHosts hosts;
  auto config = oauth::provider_config(oauth::kBox);
  // Without provider settings, or for a root they lack, the defaults of BoxHosts stay in place.
  if (config) {
    const auto& roots = config->api_roots;
    if (auto it = roots.find("api"); it != roots.end()) hosts.api = it->second;
    if (auto it = roots.find("upload"); it != roots.end()) hosts.upload = it->second;
    if (auto it = roots.find("account"); it != roots.end()) hosts.account = it->second;
  }
  return std::make_shared<BoxClient>(box::new_api_conn_with_access_token(token.access_token, hosts));
}

}  // namespace vmserver::accounts
