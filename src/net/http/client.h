// Outgoing HTTP(S): http::Client sends one request at a time per call and may be called from
// any number of threads at once. Every status the server answers is a response, not an error;
// errors are failures to get a response (connection, TLS, time limit, cancellation, a body
// callback giving up).
//
// Error texts name the method and the URL, as `Get "https://host/path": <reason>`, and carry
// one of these codes:
//   "bad-request"  the request itself is unusable (URL, method, header bytes, two bodies)
//   "connect"      the host could not be resolved or reached (also a proxy's)
//   "tls"          the TLS handshake or certificate verification failed
//   "timeout"      the client's time limit, connect time limit or response-head limit passed
//   "canceled"     the request's context was done (the context's error is the cause)
//   "aborted"      the response head or body callback asked to stop
//   "request-body" the body source failed (its error is the cause)
//   "redirects"    more than 10 redirects
//   "too-large"    a reply body longer than the request's max_body_bytes
//   "transport"    anything else that broke the exchange
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "net/http/header.h"
#include "net/http/multipart.h"

namespace http {

// One cookie as the jar holds it.
struct Cookie {
  std::string name;
  std::string value;
  // The host the cookie belongs to. When setting, empty means the URL's host; any other value
  // must equal that host.
  std::string domain;
  bool host_only = true;      // false: also sent to subdomains of `domain` (only servers set these)
  std::string path = "/";
  bool secure = false;
  bool http_only = false;
  std::int64_t expires = 0;   // seconds since 1970; 0 for a cookie that lasts as long as the jar
};

// A cookie store shared by every request of the clients that hold it. Cookies that servers
// set are kept per host and sent back to that host only; a Domain attribute naming a public
// suffix (such as "co.uk") or a host that does not domain-match the server is refused.
// Safe for concurrent use from many threads without external synchronisation.
class CookieJar {
 public:
  static base::Result<std::shared_ptr<CookieJar>> create();
  ~CookieJar();
  CookieJar(const CookieJar&) = delete;
  CookieJar& operator=(const CookieJar&) = delete;

  // Stores `cookie` as a cookie of the host of `url` alone (host_only is ignored), replacing a
  // cookie of the same name, host and path.
  base::Result<void> set_cookie(std::string_view url, const Cookie& cookie);
  // The unexpired cookies a request to `url` would carry, longest path first.
  base::Result<std::vector<Cookie>> cookies(std::string_view url) const;

  struct Impl;

 private:
  explicit CookieJar(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  friend class Client;
};

struct ClientOptions {
  // Limit for a whole exchange: connecting, redirects and reading the reply body. 0: none.
  std::chrono::milliseconds timeout{0};
  // Limit for connecting, TLS handshake included. 0: libcurl's default.
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
  // Limit from the start of an exchange until the head of the final response has arrived
  // (redirects included); the body may take longer. 0: none.
  std::chrono::milliseconds head_timeout{0};
  // Speak HTTP/1.1 only, never offering HTTP/2.
  bool http1_only = false;
  // PEM text of the roots to trust for HTTPS, replacing the system's roots. Blocks that are not
  // certificates or do not parse are skipped; when none parses, every HTTPS handshake fails.
  std::optional<std::string> trusted_roots_pem;
  // Client certificate and its private key (both PEM) for servers that ask for one.
  std::string client_certificate_pem;
  std::string client_key_pem;
  // Redirects are followed (up to 10) unless this is false; then a 3xx is the response. A
  // redirect of a request sent elsewhere never leads to an address of this machine itself
  // (loopback), where the program's own door would take it for the user's: the exchange fails
  // with code "redirects".
  bool follow_redirects = true;
  // Sent as User-Agent unless the request has one; empty: no User-Agent header.
  std::string user_agent;
  // Cookies are taken from and stored into this jar; null: no cookies are kept or sent
  // (a "Cookie" header of the request itself is still sent).
  std::shared_ptr<CookieJar> cookie_jar;
};

struct ClientResponse {
  int status = 0;
  Header header;
  std::string body;  // empty when the request streamed the body to `body_sink`
  std::string url;   // the URL that answered, after redirects
};

struct ClientRequest {
  std::string method = "GET";
  std::string url;  // "http://" or "https://" only
  Header header;    // Content-Length and Transfer-Encoding here are ignored: the body decides them
  // At most one of the three bodies. With none, POST, PUT and PATCH send an empty body and the
  // other methods send no body.
  std::string body;
  BodySource body_source;       // streamed body
  std::int64_t body_size = -1;  // length of the streamed body; < 0 sends it chunked
  std::optional<MultipartForm> form;  // Content-Type (with its boundary) comes from the form

  // Called once with status, headers and URL of the final response before its first body byte
  // (the body of `ClientResponse` is still empty then). Returning false ends the request with
  // code "aborted".
  std::function<bool(const ClientResponse& head)> on_head;
  // When set, the response body goes here as it arrives instead of into ClientResponse::body.
  // Returning false ends the request with code "aborted".
  std::function<bool(std::string_view chunk)> body_sink;
  // A body kept in ClientResponse::body (no body_sink) that would grow past this many bytes,
  // or whose announced length is larger, ends the exchange with code "too-large" and is read
  // no further. 0: no bound.
  std::size_t max_body_bytes = 0;

  // A done context ends the exchange at once; its deadline also limits the exchange.
  base::Context context;

  // This exchange's limit in place of ClientOptions::timeout; 0 means none. Unset: the
  // client's own limit.
  std::optional<std::chrono::milliseconds> timeout;
  // Ends the exchange with code "timeout" once no byte has come or gone for this long (whole
  // seconds, at least one), waiting for the response included. Unset: no such limit.
  std::optional<std::chrono::seconds> stall_limit;
};

// Safe for concurrent use from many threads without external synchronisation. Connections
// are kept for reuse between requests.
class Client {
 public:
  // Fails when the client certificate or key does not parse.
  static base::Result<std::unique_ptr<Client>> create(ClientOptions options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  base::Result<ClientResponse> send(const ClientRequest& request) const;

  const ClientOptions& options() const { return options_; }

  struct Impl;

 private:
  Client(ClientOptions options, std::unique_ptr<Impl> impl);
  ClientOptions options_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace http
