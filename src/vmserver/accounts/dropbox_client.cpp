/*
 * Serves an account's drive calls from the Dropbox API through one shared client_. Each path is
 * first brought to the form with a leading slash by dropbox_path, and listings build their
 * entries' ids in that form, so an id can be used as the next path. Failures of a metadata lookup
 * are wrapped as path-does-not-exist, while listing and reading return the request's error
 * unchanged. new_drop_box_client makes the API client, and renew_token replaces the token inside
 * it.
 */
#include "vmserver/accounts/dropbox_client.h"

#include "cloud/dropbox/client.h"
#include "storage/files/file.h"
#include "vmserver/accounts/cloud_clients.h"
#include "vmserver/oauth/oauth.h"

namespace vmserver::accounts {

namespace {

// "a/b" becomes "/a/b"; "/a/b" and the empty path are returned as they are.
std::string dropbox_path(const std::string& path) {
  if (path.empty() || path.front() == '/') return path;
  return "/" + path;
}

}  // namespace

DropboxClient::DropboxClient(std::shared_ptr<dropbox::Client> client) : client_(std::move(client)) {}

base::Result<std::unique_ptr<base::ByteSink>> DropboxClient::create_file(const std::string&) { return nullptr; }

base::Result<UserDetails> DropboxClient::get_account_details() {
  auto acct = client_->get_current_account();
  if (!acct) return std::unexpected(acct.error());
  return UserDetails{acct->account_id, acct->name.display_name, acct->email, acct->country, "dropbox"};
}

base::Result<storage::files::File> DropboxClient::get_file_metadata(const std::string& path) {
  const std::string p = dropbox_path(path);
  // Both spellings of the root end here, and the entry keeps the caller's spelling as its id.
  if (p.empty() || p == "/") return cloud_entry(path, "Home", true, 0);
  auto m = client_->get_metadata(p);
  if (!m) return std::unexpected(path_dne_error(m.error()));
  if (m->tag == "file") return cloud_entry(p, m->name, false, m->size, m->server_modified);
  if (m->tag == "folder") return cloud_entry(p, m->name, true, 0);
  // Any tag other than file or folder ends as path-does-not-exist, with the tag named in the
  // cause; an empty tag reads as "untyped".
  return std::unexpected(path_dne_error(base::Error(p + " is a " + (m->tag.empty() ? "untyped" : m->tag) + " entry")));
}

base::Result<std::vector<storage::files::File>> DropboxClient::list_directory(const std::string& path) {
  // The root is listed as "", which also keeps the ids below right: a child "x" of the root gets
  // "/x" and not "//x".
  const std::string p = dropbox_path(path) == "/" ? "" : dropbox_path(path);
  auto page = client_->list_folder(p);
  std::vector<storage::files::File> out;
  for (;;) {
    // This one check covers the first page and each continued one, as the loop comes back here
    // after every request.
    if (!page) return std::unexpected(page.error());
    // Entries with other tags are skipped without an error.
    for (const auto& e : page->entries) {
      if (e.tag == "file") {
        out.push_back(cloud_entry(p + "/" + e.name, e.name, false, e.size, e.server_modified));
      } else if (e.tag == "folder") {
        out.push_back(cloud_entry(p + "/" + e.name, e.name, true, 0));
      }
    }
    if (!page->has_more) break;
    // The cursor comes from the page being replaced and carries the position in the listing, so
    // the folder is not named again.
    page = client_->list_folder_continue(page->cursor);
  }
  return out;
}

base::Result<std::vector<DriveResponse>> DropboxClient::list_drives(const std::string& user_id) {
  return std::vector<DriveResponse>{{"Home", "", user_id, "dropbox", false, true}};
}

base::Result<std::unique_ptr<base::ByteSource>> DropboxClient::read_file(const std::string& path) {
  auto body = client_->download(dropbox_path(path));
  if (!body) return std::unexpected(body.error());
  return body_source(std::move(*body));
}

void DropboxClient::renew_token(const oauth::Token& token) { client_->set_access_token(token.access_token); }

std::shared_ptr<OAuthClient> new_drop_box_client(const oauth::Token& token) {
  dropbox::Settings settings;
  if (auto config = oauth::provider_config(oauth::kDropbox)) {
    const auto& roots = config->api_roots;
    // A root missing from the settings leaves the default of dropbox::Settings.
    if (auto it = roots.find("api"); it != roots.end()) settings.api_root = it->second;
    if (auto it = roots.find("content"); it != roots.end()) settings.content_root = it->second;
  }
  return std::make_shared<DropboxClient>(
      std::make_shared<dropbox::Client>(cloud_http_client(), std::move(settings), token.access_token));
}

}  // namespace vmserver::accounts
