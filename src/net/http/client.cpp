// Making a client, its TLS material checked once, and send(), which runs one request through
// the stages of `Sending` (client_sending.cpp). detail/client_state.h holds what the client's
// files share: the connection pool, the cookie jar's share, one exchange's state.
#include "net/http/client.h"

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "crypto/x509.h"
#include "net/http/detail/client_state.h"

namespace http {

using client_detail::load_curl;
using client_detail::Sending;

namespace {

// Keeps the CERTIFICATE blocks that parse; everything else is dropped.
std::string usable_roots(std::string_view pem) { return crypto::usable_certificates_pem(pem); }

base::Result<void> check_client_identity(const std::string& cert_pem, const std::string& key_pem) {
  if (cert_pem.empty() && key_pem.empty()) return {};
  if (cert_pem.empty() || key_pem.empty()) {
    return base::fail_code("tls", "client certificate and key must be given together");
  }
  switch (crypto::check_pem_identity(cert_pem, key_pem)) {
    case crypto::PemIdentity::ok: return {};
    case crypto::PemIdentity::no_certificate:
      return base::fail_code("tls", "client certificate: no PEM certificate found");
    case crypto::PemIdentity::no_key: return base::fail_code("tls", "client key: no PEM private key found");
    case crypto::PemIdentity::key_mismatch:
      return base::fail_code("tls", "client key does not match the client certificate");
  }
  return {};
}

}  // namespace

base::Result<std::unique_ptr<Client>> Client::create(ClientOptions options) {
  if (auto loaded = load_curl(); !loaded) return std::unexpected(loaded.error());
  if (auto ok = check_client_identity(options.client_certificate_pem, options.client_key_pem); !ok) {
    return std::unexpected(ok.error());
  }
  auto impl = std::make_unique<Impl>();
  if (options.trusted_roots_pem) impl->roots = usable_roots(*options.trusted_roots_pem);
  return std::unique_ptr<Client>(new Client(std::move(options), std::move(impl)));
}

Client::Client(ClientOptions options, std::unique_ptr<Impl> impl)
    : options_(std::move(options)), impl_(std::move(impl)) {}

Client::~Client() = default;

base::Result<ClientResponse> Client::send(const ClientRequest& req) const {
  CURLSH* share = options_.cookie_jar ? options_.cookie_jar->impl_->share : nullptr;
  Sending sending(req, options_, *impl_, share);
  if (auto ready = sending.set_up(); !ready) return std::unexpected(ready.error());
  if (auto ran = sending.transfer(); !ran) return std::unexpected(ran.error());
  return sending.reply();
}

}  // namespace http
