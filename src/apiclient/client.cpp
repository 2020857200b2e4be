/*
 * Builds a client from its options and carries the requests and WebSocket dials that its
 * operations share. A JSON exchange runs through round_trip: new_request checks the address,
 * renews the session where due and attaches the cookie, then exchange sends it. A dial takes its
 * cookie from get_session_cookie directly. The stored session is shared between threads and
 * touched under mut_session_, which must not be held across a login, because the login ends by
 * storing its session under the same mutex.
 */
#include <algorithm>
#include <cctype>
#include <mutex>

#include "apiclient/base_url.h"
#include "apiclient/client_impl.h"
#include "apiclient/transport.h"
#include "base/format.h"

namespace apiclient {

namespace {

std::string with_leading_slash(std::string_view path) {
  if (path.starts_with('/')) return std::string(path);
  return std::string("/").append(path);
}

// The checks a URL parser makes that matter for a path joined to a valid base address.
base::Result<void> check_url(const std::string& url) {
  for (std::size_t i = 0; i < url.size(); ++i) {
    // Unsigned, because where char is signed a byte from 0x80 up would be negative and pass for a
    // control character.
    auto b = static_cast<unsigned char>(url[i]);
    if (b < 0x20 || b == 0x7f) {
      return base::fail("parse " + base::quote(url) + ": net/url: invalid control character in URL");
    }
    if (url[i] == '%') {
      auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
      // The length test comes first, so the two digits are read only when they exist: in "a%4" the
      // "%" is at 1, and 1 + 2 >= 3 refuses it.
      if (i + 2 >= url.size() || !hex(url[i + 1]) || !hex(url[i + 2])) {
        std::string bad = url.substr(i, 3);
        return base::fail("parse " + base::quote(url) + ": invalid URL escape " + base::quote(bad));
      }
    }
  }
  return {};
}

// Blank and comma pass here; cookie_pair keeps them and quotes the value instead.
bool valid_cookie_value_byte(unsigned char b) { return b >= 0x20 && b < 0x7f && b != '"' && b != ';' && b != '\\'; }

// Only the certificate blocks of a PEM text, so the WebSocket dial trusts what the HTTP
// transport trusts (which skips other blocks). With none, a text that holds no certificate,
// so that every handshake fails rather than falling back to the system's roots.
std::string certificate_blocks(const std::string& pem) {
  static constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
  static constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
  std::string out;
  std::size_t pos = 0;
  while ((pos = pem.find(kBegin, pos)) != std::string::npos) {
    std::size_t end = pem.find(kEnd, pos);
    // A block without its end marker is left out, and the blocks before it are kept.
    if (end == std::string::npos) break;
    // Stepping past the end marker puts it into the copied block and starts the next search behind
    // it.
    end += kEnd.size();
    out.append(pem, pos, end - pos);
    out += '\n';
    pos = end;
  }
  return out.empty() ? std::string("no certificates\n") : out;
}

}  // namespace

// Quoting is decided on the bytes that are kept: the name "a\nb" with the value "x;y z" gives
// a-b="xy z", the ";" dropped and the blank causing the quotes.
std::string cookie_pair(std::string_view name, std::string_view value) {
  std::string n;
  for (char c : name) n += (c == '\r' || c == '\n') ? '-' : c;
  std::string v;
  bool quote = false;
  for (char c : value) {
    auto b = static_cast<unsigned char>(c);
    if (!valid_cookie_value_byte(b)) continue;
    if (c == ' ' || c == ',') quote = true;
    v += c;
  }
  if (quote) v = "\"" + v + "\"";
  return n + "=" + v;
}

base::Result<std::unique_ptr<Client>> new_client(const Options& options) {
  auto impl = clientImpl::create(options);
  if (!impl) return std::unexpected(impl.error());
  return std::unique_ptr<Client>(std::move(*impl));
}

base::Result<std::unique_ptr<clientImpl>> clientImpl::create(const Options& options) {
  if (options.host.empty() && options.base_url.empty()) {
    return base::fail_code("no-host", std::string(kErrNoHost));
  }
  auto jar = http::CookieJar::create();
  if (!jar) return std::unexpected(jar.error());
  auto http_cli = get_round_tripper(options, *jar);
  if (!http_cli) return base::fail(base::Error::wrap(http_cli.error(), "failed to create HTTP round-tripper"));

  // The constructor is private, which rules out std::make_unique here.
  std::unique_ptr<clientImpl> c(new clientImpl());
  c->cookie_jar_ = std::move(*jar);
  c->http_cli_ = std::move(*http_cli);

  // A base_url takes precedence: host and no_tls are not looked at when it is given.
  if (!options.base_url.empty()) {
    auto parts = match_base_url(options.base_url);
    if (!parts) return base::fail("Invalid BaseURL");
    c->use_tls_ = parts->scheme == "https";
    c->varnic_host_ = parts->host;
    c->varnic_base_url_ = parts->scheme + "://" + parts->host;
  } else {
    c->use_tls_ = !options.no_tls;
    c->varnic_host_ = options.host;
    c->varnic_base_url_ = std::string(options.no_tls ? "http" : "https") + "://" + options.host;
  }
  // The WebSocket address comes from the base address once more, which is where a host that
  // is not a bare host (one holding "/", say) is refused.
  auto ws_parts = match_base_url(c->varnic_base_url_);
  if (!ws_parts) return base::fail("Invalid BaseURL");
  c->varnic_base_ws_url_ = std::string(ws_parts->scheme == "https" ? "wss" : "ws") + "://" + ws_parts->host;

  if (!options.session_cookie_name.empty())
    c->session_cookie_name_ = options.session_cookie_name;
  else if (!options.session_cookie.empty())
    c->session_cookie_name_ = options.session_cookie;
  else
    c->session_cookie_name_ = std::string(kDefaultSessionCookieName);

  c->trusted_certificates_pem_ = options.trusted_certificates_pem;
  // Null when there is no keep-alive; may_renew tests for that before each renewal.
  c->ska_credentials_ = options.ska_credentials;
  return c;
}

std::optional<SessionInfo> clientImpl::stored_session() const {
  std::shared_lock lock(mut_session_);
  return session_info_;
}

void clientImpl::set_session(const SessionInfo& session) {
  std::unique_lock lock(mut_session_);
  session_info_ = session;
}

void clientImpl::clear_session() {
  std::unique_lock lock(mut_session_);
  session_info_.reset();
}

// Dereferences ska_credentials_, so callers check may_renew first. The login's own requests must
// run with no_ska, or they would come back here without end.
base::Result<void> clientImpl::request_session_with_credentials(const Ctx& ctx) {
  auto auth = simple_vm_authentication(ska_credentials_->uuid, ska_credentials_->priv_key, ctx);
  if (!auth) return base::fail(base::Error::wrap(auth.error(), "requestSession: failed to authenticate"));
  set_session(auth->session_info);
  return {};
}

base::Result<void> clientImpl::renew_session(const Ctx& ctx) {
  bool due = false;
  {
    // The block ends the shared lock before the login, since set_session locks the same mutex
    // exclusively and would otherwise wait on this thread.
    std::shared_lock lock(mut_session_);
    // With the 300 s margin, a session with 299 s left is due and one with exactly 300 s left is
    // not. An empty session_info_ is tested first, so it is never dereferenced.
    due = !session_info_ || session_info_->expires < Timestamp::now().add(kSessionRenewalMargin);
  }
  if (!due) return {};
  // No lock is held during the login: two threads that find the session due both log in,
  // and the session stored last wins.
  if (auto r = request_session_with_credentials(ctx); !r) {
    return base::fail(base::Error::wrap(r.error(), "renewSession: failed to renew session"));
  }
  return {};
}

std::optional<std::string> clientImpl::get_session_cookie(const Ctx& ctx, const RequestOpts& opts) {
  // The caller's session wins over the stored one and is returned before any renewal is tried
  // here.
  if (!opts.session.empty()) return opts.session;
  if (may_renew(opts)) {
    // The login's error is lost at this point. new_request reports it by renewing before it asks
    // for the cookie; dial_ws goes on without a session.
    if (!renew_session(ctx)) return std::nullopt;
  }
  std::shared_lock lock(mut_session_);
  if (session_info_ && !session_info_->id.empty()) return session_info_->id;
  return std::nullopt;
}

base::Result<http::ClientRequest> clientImpl::new_request(const Ctx& ctx, std::string_view method,
                                                          std::string_view path, const RequestOpts& opts) {
  http::ClientRequest req;
  req.method = std::string(method);
  req.url = varnic_base_url_ + with_leading_slash(path);
  // Checked ahead of the renewal, so a malformed path fails without causing a login.
  if (auto r = check_url(req.url); !r) return std::unexpected(r.error());
  if (may_renew(opts)) {
    if (auto r = renew_session(ctx); !r) return base::fail(base::Error::wrap(r.error(), "failed to renew session"));
  }
  // get_session_cookie checks for renewal again, which normally finds the session just stored and
  // sends nothing. With no session, the Cookie header is left out altogether.
  if (auto cookie = get_session_cookie(ctx, opts)) req.header.add("Cookie", cookie_pair(session_cookie_name_, *cookie));
  req.context = ctx;
  req.max_body_bytes = kMaxReplyBytes;
  return req;
}

base::Result<http::ClientResponse> clientImpl::exchange(const http::ClientRequest& req) {
  auto reply = http_cli_->send(req);
  // Only the size error is reworded, with the transport's error kept as its cause; other errors
  // pass through unchanged.
  if (!reply && base::has_code(reply.error(), "too-large")) {
    return base::fail(base::Error::coded("too-large", "the platform's reply is larger than " +
                                                          std::to_string(kMaxReplyBytes >> 20) + " MiB")
                          .with_cause(reply.error()));
  }
  return reply;
}

ErrorResponse clientImpl::extract_error(const http::ClientResponse& reply) {
  return ErrorResponse::from_reply(reply.status, reply.body);
}

base::Result<std::string> clientImpl::round_trip(const Ctx& ctx, std::string_view method, std::string_view path,
                                                 const std::optional<std::string>& body, const RequestOpts& opts,
                                                 bool no_time_limit) {
  // Two passes at most: `continue` sets repeated, and a second 401 then falls through to the
  // status check.
  for (bool repeated = false;; repeated = true) {
    // Built anew on each pass, so that the repeat carries the cookie of the session just obtained.
    auto req = new_request(ctx, method, path, opts);
    if (!req) return std::unexpected(req.error());
    if (body) {
      req->body = *body;
      req->header.set("Content-Type", "application/json; charset=utf-8");
    }
    if (no_time_limit) req->timeout = std::chrono::milliseconds(0);
    // The transport reads every reply body to its end, so the connection stays reusable (one
    // beyond the bound is not read, and its connection not kept).
    auto reply = exchange(*req);
    if (!reply) return std::unexpected(reply.error());
    if (reply->status == 401) {
      // Must come before renew_session, which would otherwise see an unexpired session, skip the
      // login and let the repeat send the refused cookie again. It also runs when no renewal
      // follows.
      clear_session();
      if (may_renew(opts) && !repeated) {
        if (auto r = renew_session(ctx); !r) {
          return base::fail(base::Error::wrap(r.error(), "failed to renew session"));
        }
        continue;
      }
    }
    if (reply->status < 200 || reply->status > 299) {
      ErrorResponse er = extract_error(*reply);
      return base::fail(base::Error::wrap(er.to_error(), "Request failed with url: " + req->url +
                                                             " and with status: " + std::to_string(reply->status)));
    }
    return std::move(reply->body);
  }
}

base::Result<WebSocket> clientImpl::dial_ws(const Ctx& ctx, std::string_view path, const RequestOpts& opts) {
  // With no_wss the address keeps its http or https scheme instead of ws or wss.
  const std::string url = (opts.no_wss ? varnic_base_url_ : varnic_base_ws_url_) + with_leading_slash(path);
  auto cookie = get_session_cookie(ctx, opts);
  ws::Headers headers{{"Cookie", cookie ? cookie_pair(session_cookie_name_, *cookie) : std::string()}};

  auto failed = [&url](const base::Error& cause) {
    return base::fail(base::Error("websocket connection to " + url + " failed: " + cause.text() + ", with body: <nil>")
                          .with_cause(cause));
  };
  // Comes after the cookie step, whose renewal may have failed because of this very context; the
  // cancellation that get_session_cookie swallowed is reported here.
  if (auto err = ctx.err()) return failed(*err);

  ws::DialOptions dial;
  if (trusted_certificates_pem_) dial.trusted_roots_pem = certificate_blocks(*trusted_certificates_pem_);
  dial.handshake_timeout = std::chrono::seconds(45);
  if (auto deadline = ctx.deadline()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - base::Context::Clock::now());
    // The deadline can only shorten the 45 s: 10 s left gives 10 s, two minutes left still gives
    // 45 s. A deadline already passed, or less than a millisecond away, gives 1 ms, so the timeout
    // is never zero or negative.
    dial.handshake_timeout = std::clamp(left, std::chrono::milliseconds(1), dial.handshake_timeout);
  }
  auto conn = ws::dial(ctx, url, headers, dial);
  if (!conn) return failed(conn.error());
  return std::move(*conn);
}

}  // namespace apiclient
