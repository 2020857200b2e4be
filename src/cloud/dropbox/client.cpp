/*
 * Sends Dropbox API requests as POSTs and turns the answers into typed results or errors. The JSON
 * calls go through rpc, which returns the raw body of a 200 answer for decode_answer to read;
 * download talks to the content host and hands back a stream instead. Both paths take the token
 * through bearer and report refusals through status_error, so the token's locking and the form of
 * the errors are each settled in one place.
 */
#include "cloud/dropbox/client.h"

#include <cstdio>

#include "base/json/json.h"
#include "base/utf8.h"
#include "cloud/json_answer.h"
#include "net/http/client.h"

namespace dropbox {

namespace {

// How much of a refusal's body goes into its text when it is not Dropbox's error JSON.
constexpr std::size_t kBodyExcerpt = 200;

// error stays a raw JSON value because its shape differs by route; only its outer .tag is looked
// up.
struct ErrorBody {
  std::string error_summary;
  base::json::Value error;
  static constexpr auto json_fields() {
    using base::json::field;
    return base::Fields{field("error_summary", &ErrorBody::error_summary), field("error", &ErrorBody::error)};
  }
};

// A 409 whose error_summary is "path/not_found/" and whose error has the .tag "path" gives the
// text "dropbox: 409: path/not_found/" and the tag "path". A body that does not decode, or has no
// summary, is quoted instead.
base::Error status_error(int status, std::string_view body) {
  ApiError rec;
  rec.status = status;
  ErrorBody eb;
  if (base::json::decode(body, eb) && !eb.error_summary.empty()) {
    rec.summary = eb.error_summary;
    if (const base::json::Value* tag = eb.error.find(".tag"); tag != nullptr && tag->is_string()) {
      rec.tag = tag->as_string();
    }
  } else {
    // The cut is made in bytes and can split a character, so the text is sanitized after cutting,
    // not before.
    rec.summary = base::utf8::sanitize(body.substr(0, kBodyExcerpt));
  }
  std::string text = "dropbox: " + std::to_string(status) + ": " + rec.summary;
  // text has to be complete before this line, because rec, whose summary it uses, is moved into
  // the attachment.
  return base::Error::coded("dropbox-status", std::move(text))
      .with_attachment(std::make_shared<const ApiError>(std::move(rec)));
}

template <typename T>
base::Result<T> decode_answer(std::string_view route, std::string_view body, std::string_view required = {}) {
  return cloud::decode_answer<T>("dropbox", route, body, required);
}

// Building the object through the JSON types leaves the escaping of quotes and backslashes in a
// path to the writer.
std::string path_arg(const std::string& path) {
  base::json::Object o;
  o.emplace("path", base::json::Value(path));
  return base::json::Value(std::move(o)).to_string();
}

}  // namespace

std::optional<ApiError> api_error(const base::Error& err) { return cloud::attached_record<ApiError>(err); }

std::string ascii_json(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  auto escape = [&out](unsigned v) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "\\u%04x", v & 0xffffu);  // v is a UTF-16 unit: four digits
    out += buf;
  };
  for (std::size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    // 0x7F is below the non-ASCII range but is a control character that a header may not hold, so
    // it is escaped as well.
    if (c < 0x7F) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    base::utf8::Decoded d = base::utf8::decode(text, i);
    i += d.width;
    char32_t r = d.rune;
    if (r > 0xFFFF) {
      r -= 0x10000;
      escape(0xD800 + static_cast<unsigned>(r >> 10));
      escape(0xDC00 + static_cast<unsigned>(r & 0x3FF));
    } else {
      escape(static_cast<unsigned>(r));
    }
  }
  return out;
}

Client::Client(std::shared_ptr<const http::Client> http, Settings settings, std::string access_token)
    : http_(std::move(http)), settings_(std::move(settings)), token_(std::move(access_token)) {}

void Client::set_access_token(std::string token) {
  std::lock_guard lock(token_mu_);
  token_ = std::move(token);
}

// Returns a copy made under the lock, so a request keeps its token while set_access_token stores
// another, and the lock is not held during the network call.
std::string Client::bearer() const {
  std::lock_guard lock(token_mu_);
  return "Bearer " + token_;
}

base::Result<std::string> Client::rpc(std::string_view route, std::string body) const {
  if (!http_) return base::fail("dropbox: no HTTP client");
  http::ClientRequest req;
  req.method = "POST";
  req.url = settings_.api_root + std::string(route);
  req.header.set("Authorization", bearer());
  req.header.set("Content-Type", "application/json");
  req.body = std::move(body);
  auto res = http_->send(req);
  if (!res) return std::unexpected(res.error());
  if (res->status != 200) return std::unexpected(status_error(res->status, res->body));
  return std::move(res->body);
}

base::Result<FullAccount> Client::get_current_account() const {
  constexpr std::string_view route = "users/get_current_account";
  // The route takes no argument, which is sent as the JSON value null, not as an empty body.
  auto body = rpc(route, "null");
  if (!body) return std::unexpected(body.error());
  return decode_answer<FullAccount>(route, *body, "account_id");
}

base::Result<Metadata> Client::get_metadata(const std::string& path) const {
  constexpr std::string_view route = "files/get_metadata";
  auto body = rpc(route, path_arg(path));
  if (!body) return std::unexpected(body.error());
  return decode_answer<Metadata>(route, *body, ".tag");
}

base::Result<ListFolderResult> Client::list_folder(const std::string& path) const {
  constexpr std::string_view route = "files/list_folder";
  auto body = rpc(route, path_arg(path));
  if (!body) return std::unexpected(body.error());
  return decode_answer<ListFolderResult>(route, *body, "entries");
}

// cursor comes from the previous ListFolderResult. The caller repeats this while has_more is true,
// passing the newest cursor each time.
base::Result<ListFolderResult> Client::list_folder_continue(const std::string& cursor) const {
  constexpr std::string_view route = "files/list_folder/continue";
  base::json::Object o;
  o.emplace("cursor", base::json::Value(cursor));
  auto body = rpc(route, base::json::Value(std::move(o)).to_string());
  if (!body) return std::unexpected(body.error());
  return decode_answer<ListFolderResult>(route, *body, "entries");
}

base::Result<std::unique_ptr<http::BodyStream>> Client::download(const std::string& path) const {
  if (!http_) return base::fail("dropbox: no HTTP client");
  http::ClientRequest req;
  req.method = "POST";
  req.url = settings_.content_root + "files/download";
  req.header.set("Authorization", bearer());
  // The argument travels in a header, since the content host answers with the file itself;
  // ascii_json keeps names outside ASCII legal there.
  req.header.set("Dropbox-API-Arg", ascii_json(path_arg(path)));
  auto res = http::send_streamed(http_, std::move(req));
  if (!res) return std::unexpected(res.error());
  if (res->status != 200) {
    // The limit is 200 * 20 = 4000 bytes, not 200, because status_error needs the whole error JSON
    // to decode it; it shortens other text itself. A missing body counts as empty.
    std::string excerpt = res->body ? cloud::refusal_excerpt(*res->body, kBodyExcerpt * 20) : std::string();
    return std::unexpected(status_error(res->status, excerpt));
  }
  return std::move(res->body);
}

}  // namespace dropbox
