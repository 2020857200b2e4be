// The HTTP transport of a client: libcurl behind http::Client, with proxies taken from the
// usual environment variables (libcurl reads them itself), a 30-second connect limit that
// includes the TLS handshake, kept-alive connections for reuse, and the roots to trust.
#include "apiclient/transport.h"

namespace apiclient {

base::Result<std::unique_ptr<http::Client>> get_round_tripper(const Options& options,
                                                              std::shared_ptr<http::CookieJar> jar) {
  http::ClientOptions o;
  o.connect_timeout = std::chrono::seconds(30);
  o.trusted_roots_pem = options.trusted_certificates_pem;
  o.cookie_jar = std::move(jar);
  if (options.timeout.count() > 0) {
    // Rounded up so that a positive limit never turns into "no limit".
    o.timeout = std::chrono::ceil<std::chrono::milliseconds>(options.timeout);
  }
  return http::Client::create(std::move(o));
}

}  // namespace apiclient
