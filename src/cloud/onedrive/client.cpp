/*
 * Builds requests for Graph and the consumer API, sends them, and sorts each answer into a body to
 * decode, nothing to decode, or an error. new_client checks both roots and settles which transport
 * is used. The request builders resolve paths against base_url_ or match an address against
 * onedrive_api_root_. do_request passes the finished request to exchange, which picks the plain
 * client or the transport and judges the answer before anything reaches the caller's target.
 */
#include "cloud/onedrive/client.h"

#include <memory>
#include <span>

#include "base/format.h"
#include "cloud/onedrive/service_support.h"

namespace onedrive {

using detail::status_line;

namespace {

// The "code - message (date)" text of an error record.
std::string service_error_text(const Error& e) {
  std::string text = e.code + " - " + e.message;
  if (e.inner_error) text += " (" + e.inner_error->date + ")";
  return text;
}

// The error record of `body`, if the body is JSON with one.
base::Result<std::shared_ptr<Error>> error_record(std::string_view body) {
  auto value = base::json::first_value(body);
  if (!value) return std::unexpected(value.error());
  ErrorResponse response;
  auto decoded = base::json::decode(*value, response);
  if (!decoded) return std::unexpected(decoded.error());
  // A null record means the JSON held no service error; a body that is not JSON has already
  // returned as a failure above.
  return response.error;
}

// The HTTP client's failure with the address it names in its sanitized form, so that a client
// secret in the query never reaches a log.
base::Error sanitized_failure(const base::Error& err, const std::string& url) {
  auto parsed = http::Url::parse(url);
  if (!parsed) return err;
  auto clean = sanitize_url(*parsed);
  // The address is searched for in its quoted form; when the text does not contain that form, the
  // failure goes back unchanged.
  std::string shown = base::quote(url);
  std::size_t at = err.text().find(shown);
  if (!clean || at == std::string::npos) return err;
  std::string text = err.text();
  text.replace(at, shown.size(), base::quote(clean->request_url()));
  base::Error out(std::move(text));
  // The rewritten text needs a new error, so the code and cause are carried over for callers that
  // test them.
  out.with_code(err.code());
  if (err.cause() != nullptr) out.with_cause(*err.cause());
  return out;
}

}  // namespace

std::optional<http::Url> sanitize_url(const std::optional<http::Url>& url) {
  if (!url) return std::nullopt;
  if (!url->has_query) return url;
  auto pairs = http::parse_query(url->query);
  bool secret = false;
  std::vector<std::pair<std::string, std::string>> kept;
  for (auto& [key, value] : pairs) {
    if (key == "client_secret") {
      // An empty client_secret does not count, so a URL with no other one comes back as it was
      // although the pair was dropped from `kept`.
      secret = secret || !value.empty();
    } else {
      kept.emplace_back(std::move(key), std::move(value));
    }
  }
  if (!secret) return url;
  // Repeated secrets collapse into one pair: "a=1&client_secret=x&client_secret=y" becomes
  // "a=1&client_secret=REDACTED".
  kept.emplace_back("client_secret", "REDACTED");
  http::Url out = *url;
  out.query = http::form_encode(std::move(kept));
  return out;
}

// The service members hold references to this object, so it must stay at one address: it cannot be
// copied, and new_client hands it out behind a unique_ptr.
Client::Client(Transport transport, std::unique_ptr<http::Client> plain, http::Url base_url,
               std::string onedrive_api_root)
    : transport_(std::move(transport)),
      plain_(std::move(plain)),
      base_url_(std::move(base_url)),
      onedrive_api_root_(std::move(onedrive_api_root)) {}

base::Result<std::unique_ptr<Client>> new_client(Transport transport, ClientSettings settings) {
  auto base = http::Url::parse(settings.graph_root);
  if (!base) return std::unexpected(base::Error::wrap(base.error(), "invalid Graph root"));
  // Parsed only as a check; the root is kept as text because new_request_to_onedrive compares it
  // as a prefix.
  if (!http::Url::parse(settings.onedrive_api_root)) {
    return base::fail("invalid OneDrive API root " + base::quote(settings.onedrive_api_root));
  }
  // The plain client must never carry an account's cookies or token.
  settings.plain_client_options.cookie_jar = nullptr;
  auto plain = http::Client::create(std::move(settings.plain_client_options));
  if (!plain) return std::unexpected(plain.error());
  std::unique_ptr<Client> client(
      new Client(std::move(transport), std::move(*plain), std::move(*base), std::move(settings.onedrive_api_root)));
  if (!client->transport_) {
    // The raw pointer stays valid for the lambda because plain_ belongs to the same Client as
    // transport_ and is not replaced later.
    const http::Client* own = client->plain_.get();
    client->transport_ = [own](const http::ClientRequest& r) { return own->send(r); };
  }
  return client;
}

base::Result<http::Url> Client::resolve(std::string_view path) const {
  auto ref = http::Url::parse(path);
  if (!ref) return std::unexpected(ref.error());
  return base_url_.resolve(*ref);
}

base::Result<http::ClientRequest> Client::new_request(std::string_view method, std::string_view path) const {
  return new_request_with_body(method, path, std::nullopt);
}

base::Result<http::ClientRequest> Client::new_request_with_body(std::string_view method, std::string_view path,
                                                                std::optional<std::string> json_body) const {
  // Without the final slash, resolving would replace the last path segment: "me" against
  // ".../v1.0" would give ".../me" and lose the version.
  if (!base_url_.path.ends_with('/')) {
    return base::fail("BaseURL must have a trailing slash, but " + base::quote(base_url_.to_string()) + " does not.");
  }
  auto url = resolve(path);
  if (!url) return std::unexpected(url.error());
  http::ClientRequest req;
  req.method = std::string(method);
  req.url = url->request_url();
  // Only a missing body leaves out the content type; an empty string still counts as a body.
  if (json_body) {
    req.body = std::move(*json_body);
    req.header.set("Content-Type", "application/json");
  }
  return req;
}

base::Result<http::ClientRequest> Client::new_file_upload_request(std::string_view path, std::string_view content_type,
                                                                  std::optional<std::string> file_bytes) const {
  if (!base_url_.path.ends_with('/')) {
    return base::fail("BaseURL must have a trailing slash, but " + base::quote(base_url_.to_string()) + " does not.");
  }
  // Missing bytes are refused, but an empty string passes and uploads an empty file.
  if (!file_bytes) return base::fail("Please provide the file reader.");
  auto url = resolve(path);
  if (!url) return std::unexpected(url.error());
  http::ClientRequest req;
  req.method = "PUT";
  req.url = url->request_url();
  req.body = std::move(*file_bytes);
  req.header.set("Content-Type", std::string(content_type));
  return req;
}

base::Result<http::ClientRequest> Client::new_session_file_upload_request(std::string_view upload_url,
                                                                          std::int64_t offset, std::int64_t total_size,
                                                                          std::string_view chunk) const {
  auto url = resolve(upload_url);
  if (!url) return std::unexpected(url.error());
  const auto length = static_cast<std::int64_t>(chunk.size());
  // The end of a Content-Range is inclusive, hence the minus one: 327680 bytes at offset 0 of
  // 1000000 are sent as "bytes 0-327679/1000000".
  std::int64_t last = offset + length - 1;
  if (last >= total_size) last = total_size - 1;
  http::ClientRequest req;
  req.method = "PUT";
  req.url = url->request_url();
  req.header.set("Content-Length", std::to_string(length));
  req.header.set("Content-Range",
                 "bytes " + std::to_string(offset) + "-" + std::to_string(last) + "/" + std::to_string(total_size));
  // The chunk is streamed from the caller's buffer rather than copied into the request.
  auto sent = std::make_shared<std::size_t>(0);
  // The position is held by shared pointer, so copies of this callable advance together and the
  // request serves for one sending. Once the chunk is used up, n is 0, which ends the body.
  req.body_source = [chunk, sent](std::span<char> buf) -> base::Result<std::size_t> {
    std::size_t n = std::min(buf.size(), chunk.size() - *sent);
    std::copy_n(chunk.data() + *sent, n, buf.data());
    *sent += n;
    return n;
  };
  req.body_size = length;
  return req;
}

base::Result<http::ClientRequest> Client::new_request_to_onedrive(std::string_view method,
                                                                  std::string_view address) const {
  constexpr std::string_view kTestPrefix = "/test-onedrive-api";
  const bool test_route = address.starts_with(kTestPrefix);
  // The match is on text from the first character, so the address must begin with the root exactly
  // as it was configured.
  if (!test_route && !address.starts_with(onedrive_api_root_)) {
    return base::fail("The given URL " + base::quote(address) + " is not a OneDrive API URL.");
  }
  auto parsed = http::Url::parse(address);
  if (!parsed) return std::unexpected(parsed.error());
  http::ClientRequest req;
  req.method = std::string(method);
  req.url = (test_route ? base_url_.resolve(*parsed) : *parsed).request_url();
  return req;
}

// Gives back any status as it came; the caller has to check it and read the body itself.
base::Result<http::ClientResponse> Client::send_plain(const http::ClientRequest& request) const {
  return plain_->send(request);
}

base::Result<std::optional<std::string>> Client::exchange(const MaybeContext& ctx, http::ClientRequest req,
                                                          bool is_using_plain_http_client) const {
  if (!ctx) return base::fail("context must be non-nil");
  req.context = *ctx;
  auto res = is_using_plain_http_client ? plain_->send(req) : transport_(req);
  if (!res) {
    // When the context has ended, its own error is returned instead of the transport failure, so
    // callers can tell a cancellation from a network fault.
    if (auto done = ctx->err()) return std::unexpected(*done);
    return std::unexpected(sanitized_failure(res.error(), req.url));
  }
  std::string& body = res->body;
  // Has to come before the body is parsed, since an empty body is not JSON. The header is
  // rewritten as a {"Location": ...} object so that do_request decodes it like any other answer.
  if (res->status == 202 && res->header.has("Location") && body.empty()) {
    base::json::Writer w;
    w.begin_object();
    w.key("Location");
    w.string(res->header.get("Location"));
    w.end_object();
    auto text = std::move(w).finish();
    if (!text) return std::unexpected(text.error());
    return std::optional<std::string>(std::move(*text));
  }
  if (res->status == 204) return std::optional<std::string>();
  const bool success = res->status >= 200 && res->status <= 299;
  // The record is looked for before the status decides, because it makes a better message and
  // means failure even under a 200.
  auto record = error_record(body);
  if (!record) {
    // A body that is not JSON is a decoding error under a success status; under a 502, say, the
    // status line and the raw body are reported instead.
    if (success) return std::unexpected(record.error());
    return base::fail(status_line(res->status) + ": " + body);
  }
  if (*record) return base::fail(service_error_text(**record));
  // Any other status is a failure even when its body looks like an answer: a 5xx carrying
  // some JSON object must not pass for a decoded item.
  if (!success) return base::fail(status_line(res->status) + ": " + body);
  return std::optional<std::string>(std::move(body));
}

base::Result<User> UserService::get_current_user_details(const MaybeContext& ctx) const {
  auto req = client_.new_request("GET", "me");
  if (!req) return std::unexpected(req.error());
  User user;
  // The false sends this through the account's transport, not the plain client. A 204 would leave
  // `user` as default-built and still count as success.
  auto done = client_.do_request(ctx, std::move(*req), false, user);
  if (!done) return std::unexpected(done.error());
  return user;
}

}  // namespace onedrive
