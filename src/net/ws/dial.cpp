// ws:// and wss:// URLs, and the ws:// dial.
#include <string>

#include "base/strings.h"
#include "net/http/url.h"
#include "net/ws/detail/client_open.h"

namespace ws {

namespace {

base::Result<detail::Target> parse_url(std::string_view url) {
  auto bad = [url](std::string_view what) {
    return base::fail("websocket: " + std::string(what) + " in \"" + std::string(url) + "\"");
  };
  detail::Target t;
  if (base::istarts_with(url, "wss://")) {
    t.tls = true;
  } else if (!base::istarts_with(url, "ws://")) {
    return bad("bad scheme");
  }
  // The Host header carries the authority as written, so it is cut out here rather than
  // rebuilt from the parts.
  std::string_view rest = url.substr(url.find("://") + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  auto parts = http::split_url(url);
  // split_url refuses an empty host and a malformed bracketed one.
  if (!parts) return bad(authority.starts_with('[') ? "bad host" : "no host");
  std::string_view host = parts->host;
  if (host.starts_with('[')) host = host.substr(1, host.size() - 2);
  if (host.empty()) return bad("no host");
  for (char c : parts->port) {
    if (c < '0' || c > '9') return bad("bad port");
  }
  t.host = std::string(host);
  t.host_header = std::string(authority);
  t.port = parts->port.empty() ? (t.tls ? "443" : "80") : parts->port;
  std::string_view tail = parts->target;
  if (std::size_t hash = tail.find('#'); hash != std::string_view::npos) tail = tail.substr(0, hash);
  t.path = tail.empty() ? "/" : tail.front() == '?' ? "/" + std::string(tail) : std::string(tail);
  return t;
}

}  // namespace

base::Result<std::unique_ptr<Connection>> dial(const base::Context& ctx, std::string_view url,
                                               const Headers& headers, const DialOptions& options) {
  auto target = parse_url(url);
  if (!target) return std::unexpected(target.error());
  if (target->tls) return detail::dial_tls(ctx, *target, headers, options);
  auto conn = std::make_unique<detail::PlainConnection>(options.max_message_size);
  if (auto r = detail::open_client(ctx, *conn, *target, headers, options); !r) return std::unexpected(r.error());
  return conn;
}

}  // namespace ws
