// GET "/connect/bypass-cors-get-url": the front end's page may not read other origins, so the
// launcher fetches the address for it and relays the status and body (not the headers).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include "base/format.h"
#include "base/log.h"
#include "launcher/routes/handlers.h"
#include "net/http/client.h"
#include "net/http/url.h"

namespace launcher::routes {
namespace {

// An outside server that stalls or sends without end would otherwise hold a request thread
// (and, through the window's door, the memory of the whole body) for as long as it likes.
constexpr std::chrono::seconds kFetchLimit{15};
constexpr std::uint64_t kMaxRelayedBytes = std::uint64_t{64} << 20;

base::Result<std::shared_ptr<const http::Client>> relay_client() {
  static const base::Result<std::shared_ptr<const http::Client>> client =
      []() -> base::Result<std::shared_ptr<const http::Client>> {
    http::ClientOptions options;
    options.timeout = kFetchLimit;
    options.follow_redirects = true;
    auto c = http::Client::create(options);
    if (!c) return std::unexpected(c.error());
    return std::shared_ptr<const http::Client>(std::move(*c));
  }();
  return client;
}

}  // namespace

void get_url_bypass_cors(LauncherState&, Req& r, Writer& w) {
  // The relayed body is another site's, served at the launcher's own origin: opened as a page
  // it must run no script there, nor be taken for another type than the one judged here. The
  // front end reads it with fetch, which neither header affects.
  w.header().set("Content-Security-Policy", "sandbox");
  w.header().set("X-Content-Type-Options", "nosniff");
  const std::string url = r.query("url");
  auto no_reply = [&](const base::Error& err) {
    base::logf("Failed to GET '%s' on behalf of the frontend: %s", url.c_str(), err.text().c_str());
    w.write_header(500);
  };
  auto parts = http::split_url(url);
  if (!parts || (parts->scheme != "http" && parts->scheme != "https")) {
    no_reply(base::Error("unsupported address " + base::quote(url) + ": only http and https are fetched"));
    return;
  }
  auto client = relay_client();
  if (!client) {
    no_reply(client.error());
    return;
  }

  bool head_sent = false;
  std::uint64_t relayed = 0;
  std::optional<base::Error> relay_error;
  http::ClientRequest req;
  req.url = url;
  req.on_head = [&](const http::ClientResponse& head) {
    w.write_header(head.status);
    head_sent = true;
    return true;
  };
  req.body_sink = [&](std::string_view chunk) {
    relayed += chunk.size();
    if (relayed > kMaxRelayedBytes) {
      relay_error = base::Error("the body is longer than " + std::to_string(kMaxRelayedBytes >> 20) + " MiB");
      return false;
    }
    if (auto ok = w.write(chunk); !ok) {
      relay_error = ok.error();
      return false;
    }
    return true;
  };
  auto res = (*client)->send(req);
  if (!head_sent) {
    no_reply(res ? base::Error("no reply") : res.error());
    return;
  }
  if (relay_error || !res) {
    const base::Error& err = relay_error ? *relay_error : res.error();
    base::logf("Failed to forward response for GET '%s' on behalf of the frontend: %s", url.c_str(),
               err.text().c_str());
    w.abort();
  }
}

}  // namespace launcher::routes
