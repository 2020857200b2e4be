// Construction and per-request options of the platform API client.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "apiclient/types/rsa.h"

namespace apiclient {

// The identity with which a client logs in again by itself (session keep-alive).
struct SessionKeepAliveCredentials {
  std::string uuid;        // the id of the VM as which the client logs in
  RSAPrivateKey priv_key;  // that VM's key
};

struct Options {
  // Platform host, optionally with ":port"; used when base_url is empty.
  std::string host;
  // With host: "http" and "ws" in place of "https" and "wss".
  bool no_tls = false;
  // "http" or "https", "://", the host with an optional port and at most one trailing "/";
  // takes precedence over host and no_tls.
  std::string base_url;
  // When positive, the limit for each whole exchange (connecting, redirects, reading the reply).
  std::chrono::nanoseconds timeout{0};
  // Name of the session cookie: session_cookie_name, else session_cookie, else "VN_AUTH".
  std::string session_cookie;
  std::string session_cookie_name;
  // PEM text of the roots to trust for HTTPS and WSS in place of the system's. Blocks that are
  // not certificates are skipped; when none parses, every TLS handshake fails.
  std::optional<std::string> trusted_certificates_pem;
  // Kept by the client (shared, not copied). With it the client keeps a session itself.
  std::shared_ptr<const SessionKeepAliveCredentials> ska_credentials;
};

// Per-request options; a default-constructed value is what "no options" means.
struct RequestOpts {
  // Session id sent as the session cookie's value. When non-empty it wins over the stored
  // session and no keep-alive renewal is made for the cookie.
  std::string session;
  // No keep-alive renewal before this request and no new login after a 401 reply.
  bool no_ska = false;
  // The WebSocket dial takes the HTTP base address instead of the WebSocket one.
  bool no_wss = false;
};

}  // namespace apiclient
