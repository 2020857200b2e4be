/*
 * Serves drive calls from the Google Drive API, for My Drive or for one shared drive when
 * shared_id_ is set. file_id turns a path into a checked id before it reaches a request or a
 * query. Google's own formats have no plain content to download, so export_format picks the type
 * they are exported as, which read_file streams and export_size measures. The measured sizes are
 * cached under sizes_mu_, separately in each client. Clients made by drive_client share client_,
 * so renewing the token through one of them renews it for all.
 */
#include "vmserver/accounts/google_client.h"

#include <array>
#include <charconv>

#include "base/format.h"
#include "cloud/gdrive/client.h"
#include "net/http/streamed_response.h"
#include "storage/files/file.h"
#include "vmcontrol/logger/logger.h"
#include "vmserver/accounts/cloud_clients.h"
#include "vmserver/oauth/oauth.h"

namespace vmserver::accounts {

namespace {

constexpr std::string_view kFolder = "application/vnd.google-apps.folder";
constexpr const char* kFileFields = "id,name,mimeType,size,modifiedTime";
constexpr const char* kListFields = "nextPageToken, files(id, name, mimeType, size, modifiedTime)";

// Ids are placed between single quotes in the listing query, so a quote, space or backslash must
// not pass. The empty id is refused too; file_id handles it before calling this.
bool valid_id(std::string_view id) {
  if (id.empty()) return false;
  for (char c : id) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// The whole text must be a number from 0 up to the int64 limit: "123" gives 123, while "", "12x",
// "-5" and an overflowing number give 0.
std::int64_t parse_size(const std::string& text) {
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  return ec == std::errc() && p == text.data() + text.size() && v >= 0 ? v : 0;
}

// Reads exactly n digits from position at. The length check comes first, so a short text gives
// false and is not read past its end; on false, out may hold a partial value.
bool read_digits(std::string_view s, std::size_t at, std::size_t n, int& out) {
  if (at + n > s.size()) return false;
  out = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

std::optional<ExportFormat> export_format(std::string_view mime) {
  // This is a substring test, so the folder type passes it as well and gets the PDF fallback.
  // Callers must tell folders apart themselves.
  if (mime.find("application/vnd.google-app") == std::string_view::npos) return std::nullopt;
  static const std::array<std::pair<std::string_view, ExportFormat>, 4> table{{
      {"application/vnd.google-apps.document",
       {"application/vnd.openxmlformats-officedocument.wordprocessingml.document", ".docx"}},
      {"application/vnd.google-apps.spreadsheet",
       {"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", ".xlsx"}},
      {"application/vnd.google-apps.presentation",
       {"application/vnd.openxmlformats-officedocument.presentationml.presentation", ".pptx"}},
      {"application/vnd.google-apps.drawing", {"application/pdf", ".pdf"}},
  }};
  for (const auto& [google, format] : table) {
    if (mime == google) return format;
  }
  // The empty extension leaves names unchanged, which is why list_directory can append it to
  // folders too.
  return ExportFormat{"application/pdf", ""};
}

base::Time parse_modified_time(std::string_view s) {
  // 2024-01-02T03:04:05.678Z
  int y, mo, d, h, mi, sec, ms;
  // The length test guards the direct indexing that follows, and && stops at the first mismatch. A
  // text without decimals, such as "2024-01-02T03:04:05Z" with 20 characters, fails right there.
  bool ok = s.size() == 24 && read_digits(s, 0, 4, y) && s[4] == '-' && read_digits(s, 5, 2, mo) && s[7] == '-' &&
            read_digits(s, 8, 2, d) && s[10] == 'T' && read_digits(s, 11, 2, h) && s[13] == ':' &&
            read_digits(s, 14, 2, mi) && s[16] == ':' && read_digits(s, 17, 2, sec) && s[19] == '.' &&
            read_digits(s, 20, 3, ms) && s[23] == 'Z';
  if (ok) {
    // The calendar check is the RFC 3339 reader's; the form above is stricter than its own.
    if (auto t = base::parse_rfc3339(s)) return *t;
  }
  vmcontrol::get_logger().error("could not parse modified time");
  return {};
}

GoogleClient::GoogleClient(std::shared_ptr<gdrive::Client> client) : client_(std::move(client)) {}

GoogleClient::GoogleClient(std::shared_ptr<gdrive::Client> client, std::string shared_id, std::string shared_name)
    : client_(std::move(client)), shared_id_(std::move(shared_id)), shared_name_(std::move(shared_name)) {}

base::Result<std::string> GoogleClient::file_id(const std::string& path) const {
  // The empty path skips the id check: it stands for the fixed name "root" or for the shared
  // drive's id, which drive_client has already checked.
  if (path.empty()) return shared_id_.empty() ? std::string("root") : shared_id_;
  if (!valid_id(path)) return std::unexpected(path_dne_error(base::Error("invalid file id " + base::quote(path))));
  return path;
}

base::Result<std::unique_ptr<base::ByteSink>> GoogleClient::create_file(const std::string&) { return nullptr; }

base::Result<UserDetails> GoogleClient::get_account_details() {
  auto about = client_->about("user");
  if (!about) return std::unexpected(about.error());
  const auto& u = about->user;
  return UserDetails{u.email_address, u.display_name, u.email_address, "", "googledrive"};
}

// The size is found by downloading the whole export and counting its bytes, so a first call can be
// slow. The key holds the modification time, so an edited file is measured anew.
base::Result<std::int64_t> GoogleClient::export_size(const std::string& id, const std::string& modified,
                                                     const std::string& export_mime) {
  {
    // The lock covers just the lookup and is released before the download, so a long export does
    // not hold up other callers. Two callers may then measure the same file at once; both store
    // under the same key.
    std::lock_guard lock(sizes_mu_);
    if (auto it = export_sizes_.find({id, modified}); it != export_sizes_.end()) return it->second;
  }
  auto body = client_->export_file(id, export_mime);
  if (!body) return std::unexpected(body.error());
  std::int64_t size = 0;
  std::array<char, 64 * 1024> buf;
  for (;;) {
    auto n = (*body)->read(buf);
    // A broken download returns before the cache is written, so a partial count is never stored.
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    size += static_cast<std::int64_t>(*n);
  }
  std::lock_guard lock(sizes_mu_);
  export_sizes_[{id, modified}] = size;
  return size;
}

base::Result<storage::files::File> GoogleClient::get_file_metadata(const std::string& path) {
  if (path.empty()) return cloud_entry(path, shared_id_.empty() ? "My Drive" : shared_name_, true, 0);
  auto id = file_id(path);
  if (!id) return std::unexpected(id.error());
  // The last argument is true only for a shared drive's client.
  auto f = client_->files_get(*id, kFileFields, !shared_id_.empty());
  if (!f) return std::unexpected(path_dne_error(f.error()));
  bool dir = f->mime_type == kFolder;
  std::string name = f->name;
  std::int64_t size = parse_size(f->size);
  // Folders are excluded here because export_format also matches their type; without the test a
  // folder would be sent for export.
  if (auto format = export_format(f->mime_type); format && !dir) {
    name += format->extension;
    auto measured = export_size(*id, f->modified_time, format->mime_type);
    // A failed export fails the whole lookup, so no entry is given with a size that was not
    // measured.
    if (!measured) return std::unexpected(path_dne_error(measured.error()));
    size = *measured;
  }
  return cloud_entry(path, std::move(name), dir, size, parse_modified_time(f->modified_time));
}

base::Result<std::vector<storage::files::File>> GoogleClient::list_directory(const std::string& path) {
  auto id = file_id(path);
  if (!id) return std::unexpected(id.error());
  // For a shared drive with the id "D1" the root query reads 'D1' in parents, with the corpora
  // "drive" and D1 as the drive id. For My Drive it reads 'root' in parents, with "user" and an
  // empty drive id.
  gdrive::ListQuery q{"'" + *id + "' in parents", kListFields, "drive", shared_id_.empty() ? "user" : "drive", "",
                      shared_id_};
  std::vector<storage::files::File> out;
  for (;;) {
    auto page = client_->files_list(q);
    if (!page) return std::unexpected(path_dne_error(page.error()));
    for (const auto& f : page->files) {
      std::string name = f.name;
      if (auto format = export_format(f.mime_type)) name += format->extension;
      // No export is measured here, as that would mean a download for each document. An exported
      // file's size in a listing can thus differ from the one get_file_metadata gives.
      out.push_back(cloud_entry(f.id, std::move(name), f.mime_type == kFolder, parse_size(f.size),
                                parse_modified_time(f.modified_time)));
    }
    if (page->next_page_token.empty()) break;
    // Only the page token changes between requests; the query and fields stay the same.
    q.page_token = page->next_page_token;
  }
  return out;
}

base::Result<std::vector<DriveResponse>> GoogleClient::list_drives(const std::string& user_id) {
  auto drives = client_->drives_list();
  if (!drives) return std::unexpected(drives.error());
  std::vector<DriveResponse> out{{"My Drive", "", user_id, "googledrive", false, true}};
  for (const auto& d : drives->drives) out.push_back({d.name, d.id, user_id, "googledrive", false, false});
  return out;
}

base::Result<std::shared_ptr<GoogleClient>> GoogleClient::drive_client(const std::string& name,
                                                                       const std::string& drive_id) {
  // My Drive is settled by name without a request, but only when no id is given, so a shared drive
  // that is also called "My Drive" can still be reached by its id.
  if (drive_id.empty() && name == "My Drive") return nullptr;
  auto drives = client_->drives_list();
  if (!drives) return std::unexpected(drives.error());
  for (const auto& d : drives->drives) {
    // A given id decides alone and the name is ignored; without one, the first drive of that name
    // wins.
    if (drive_id.empty() ? d.name == name : d.id == drive_id) {
      // The id goes into the listings' queries as the root folder's.
      if (!valid_id(d.id)) return base::fail("the shared drive " + base::quote(d.name) + " has an invalid id");
      // The constructor is private, so std::make_shared cannot call it. The new client starts with
      // an empty size cache.
      return std::shared_ptr<GoogleClient>(new GoogleClient(client_, d.id, d.name));
    }
  }
  if (drive_id.empty()) return nullptr;
  return base::fail("no shared drive with the id " + base::quote(drive_id));
}

base::Result<std::unique_ptr<base::ByteSource>> GoogleClient::read_file(const std::string& path) {
  auto id = file_id(path);
  if (!id) return std::unexpected(id.error());
  const bool shared = !shared_id_.empty();
  std::string mime;
  // A failed type lookup is not returned: mime stays empty, export_format gives nothing, and the
  // plain download is tried, whose own error is then reported.
  if (auto f = client_->files_get(*id, "mimeType", shared)) mime = f->mime_type;
  auto format = export_format(mime);
  // An export takes no shared-drive flag, unlike the lookup and the download.
  auto body = format ? client_->export_file(*id, format->mime_type) : client_->download(*id, shared);
  if (!body) return std::unexpected(path_dne_error(body.error()));
  return body_source(std::move(*body));
}

void GoogleClient::renew_token(const oauth::Token& token) { client_->set_access_token(token.access_token); }

std::shared_ptr<OAuthClient> new_google_client(const oauth::Token& token) {
  gdrive::Settings settings;
  if (auto config = oauth::provider_config(oauth::kGoogleDrive)) {
    // Without a configured "api" root, the default of gdrive::Settings is kept.
    if (auto it = config->api_roots.find("api"); it != config->api_roots.end()) settings.api_root = it->second;
  }
  return std::make_shared<GoogleClient>(
      std::make_shared<gdrive::Client>(cloud_http_client(), std::move(settings), token.access_token));
}

}  // namespace vmserver::accounts
