/*
 * Turns Drive operations into GET requests under the configured root, and their answers into typed
 * results or byte streams. A public method builds a relative target from escaped ids and
 * add_query, then hands it to get() for a whole body or to stream() for one the caller pulls. Both
 * add the bearer header and turn a status other than 200 into an error through status_error. Whole
 * bodies end in decode_answer, which names the route and the key that must be present. The token
 * is the one member that changes after construction, so its reads and writes go through token_mu_.
 */
#include "cloud/gdrive/client.h"

#include "base/json/json.h"
#include "base/utf8.h"
#include "cloud/json_answer.h"
#include "net/http/client.h"
#include "net/http/url.h"

namespace gdrive {

namespace {

// How much of a refusal's body goes into its text when it is not Google's error JSON.
constexpr std::size_t kBodyExcerpt = 200;

// Together the three structs follow the nesting of a refusal:
// {"error":{"message":"Gone","errors":[{"reason":"notFound"}]}} gives the message "Gone" and the
// reason "notFound".
struct ErrorItem {
  std::string reason;
  static constexpr auto json_fields() { return base::Fields{base::json::field("reason", &ErrorItem::reason)}; }
};
struct ErrorRecord {
  std::string message;
  std::vector<ErrorItem> errors;
  static constexpr auto json_fields() {
    using base::json::field;
    return base::Fields{field("message", &ErrorRecord::message), field("errors", &ErrorRecord::errors)};
  }
};
struct ErrorBody {
  std::optional<ErrorRecord> error;
  static constexpr auto json_fields() { return base::Fields{base::json::field("error", &ErrorBody::error)}; }
};

// Falls back to the raw body when it does not decode, has no error record or has an empty message;
// the reason then stays empty.
base::Error status_error(int status, std::string_view body) {
  ApiError rec;
  rec.status = status;
  ErrorBody eb;
  if (base::json::decode(body, eb) && eb.error && !eb.error->message.empty()) {
    rec.message = eb.error->message;
    if (!eb.error->errors.empty()) rec.reason = eb.error->errors.front().reason;
  } else {
    // Sanitizing follows the cut because 200 bytes may end in the middle of a multi-byte
    // character.
    rec.message = base::utf8::sanitize(body.substr(0, kBodyExcerpt));
  }
  std::string text = "gdrive: " + std::to_string(status) + ": " + rec.message;
  // The record is moved away only here, after the text has copied its message.
  return base::Error::coded("gdrive-status", std::move(text))
      .with_attachment(std::make_shared<const ApiError>(std::move(rec)));
}

template <typename T>
base::Result<T> decode_answer(std::string_view what, std::string_view body, std::string_view required = {}) {
  return cloud::decode_answer<T>("gdrive", what, body, required);
}

// Looks for a '?' already in the target to choose the separator, so "files" with q and then spaces
// becomes "files?q=...&spaces=...". An empty value adds nothing, and the key is written unescaped.
void add_query(std::string& target, std::string_view key, const std::string& value) {
  if (value.empty()) return;
  target += target.find('?') == std::string::npos ? '?' : '&';
  target += std::string(key) + "=" + http::escape_query(value);
}

}  // namespace

// Searches the chain of causes too, so a refusal is still found after a caller has wrapped it.
std::optional<ApiError> api_error(const base::Error& err) { return cloud::attached_record<ApiError>(err); }

Client::Client(std::shared_ptr<const http::Client> http, Settings settings, std::string access_token)
    : http_(std::move(http)), settings_(std::move(settings)), token_(std::move(access_token)) {}

// A request whose header is already built keeps the old token.
void Client::set_access_token(std::string token) {
  std::lock_guard lock(token_mu_);
  token_ = std::move(token);
}

std::string Client::bearer() const {
  std::lock_guard lock(token_mu_);
  return "Bearer " + token_;
}

base::Result<std::string> Client::get(const std::string& target) const {
  if (!http_) return base::fail("gdrive: no HTTP client");
  http::ClientRequest req;
  // Plain concatenation: the target must not start with a slash, as the root already ends in one.
  req.url = settings_.api_root + target;
  req.header.set("Authorization", bearer());
  auto res = http_->send(req);
  if (!res) return std::unexpected(res.error());
  if (res->status != 200) return std::unexpected(status_error(res->status, res->body));
  return std::move(res->body);
}

base::Result<std::unique_ptr<http::BodyStream>> Client::stream(const std::string& target) const {
  if (!http_) return base::fail("gdrive: no HTTP client");
  http::ClientRequest req;
  req.url = settings_.api_root + target;
  req.header.set("Authorization", bearer());
  auto res = http::send_streamed(http_, std::move(req));
  if (!res) return std::unexpected(res.error());
  if (res->status != 200) {
    // Reads up to 4000 bytes (200 * 20), because error JSON must be complete to decode;
    // status_error shortens the text to 200 only when it does not decode.
    std::string excerpt = res->body ? cloud::refusal_excerpt(*res->body, kBodyExcerpt * 20) : std::string();
    return std::unexpected(status_error(res->status, excerpt));
  }
  return std::move(res->body);
}

base::Result<About> Client::about(const std::string& fields) const {
  std::string target = "about";
  add_query(target, "fields", fields);
  auto body = get(target);
  if (!body) return std::unexpected(body.error());
  return decode_answer<About>("about", *body, "user");
}

base::Result<File> Client::files_get(const std::string& id, const std::string& fields, bool all_drives) const {
  std::string target = "files/" + http::escape_path_segment(id);
  add_query(target, "fields", fields);
  if (all_drives) add_query(target, "supportsAllDrives", "true");
  auto body = get(target);
  if (!body) return std::unexpected(body.error());
  // A `fields` selection has to include id, since an answer without it is refused.
  return decode_answer<File>("files.get", *body, "id");
}

base::Result<FileList> Client::files_list(const ListQuery& query) const {
  std::string target = "files";
  add_query(target, "q", query.q);
  add_query(target, "fields", query.fields);
  add_query(target, "spaces", query.spaces);
  add_query(target, "corpora", query.corpora);
  // The drive id does not set corpora; the caller fills in both.
  if (!query.drive_id.empty()) {
    add_query(target, "driveId", query.drive_id);
    add_query(target, "includeItemsFromAllDrives", "true");
    add_query(target, "supportsAllDrives", "true");
  }
  add_query(target, "pageToken", query.page_token);
  auto body = get(target);
  if (!body) return std::unexpected(body.error());
  // An empty folder must still come with a "files" array, so a `fields` selection has to name it,
  // and nextPageToken as well if the caller wants further pages.
  return decode_answer<FileList>("files.list", *body, "files");
}

base::Result<std::unique_ptr<http::BodyStream>> Client::download(const std::string& id, bool all_drives) const {
  // The query is started by hand, so add_query finds the '?' and continues with
  // "&supportsAllDrives=true".
  std::string target = "files/" + http::escape_path_segment(id) + "?alt=media";
  if (all_drives) add_query(target, "supportsAllDrives", "true");
  return stream(target);
}

base::Result<std::unique_ptr<http::BodyStream>> Client::export_file(const std::string& id,
                                                                    const std::string& mime) const {
  std::string target = "files/" + http::escape_path_segment(id) + "/export";
  add_query(target, "mimeType", mime);
  return stream(target);
}

base::Result<DriveList> Client::drives_list(const std::string& page_token) const {
  std::string target = "drives";
  // The largest page the service gives: its default is 10.
  add_query(target, "pageSize", "100");
  // An empty token is left out, which asks for the first page.
  add_query(target, "pageToken", page_token);
  auto body = get(target);
  if (!body) return std::unexpected(body.error());
  return decode_answer<DriveList>("drives.list", *body, "drives");
}

}  // namespace gdrive
