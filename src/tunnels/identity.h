// Tunnel identities: an RSA key with its self-signed certificate, the peer certificates this end
// trusts and the logger handed to the tunnels it dials. Both ends of a tunnel authenticate with
// certificates; a peer is recognised by presenting a certificate that this identity has been
// given beforehand, since the certificates made here carry no host name.
//
// An Identity is safe for concurrent use from many threads: several dial() calls may run at once,
// and trust_certificate(), clone() and the logger setters may be called meanwhile. Its key and
// certificate never change after it is made.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "crypto/tls_stream.h"
#include "tunnels/client.h"
#include "tunnels/client_config.h"
#include "tunnels/logger.h"
#include "tunnels/tcp.h"

namespace tunnels {

// The options of a new certificate. A field that is 0 or empty is unset and takes its default,
// which gen_rsa_identity() writes back into the caller's record.
struct CertificateOpts {
  // The validity period; default 365 days.
  std::chrono::nanoseconds duration{0};
  std::string country;       // default "US"
  std::string organization;  // default "unspecified"
  // No default: an empty one is left out of the certificate.
  std::string organizational_unit;
  std::string locality;
  std::string province;
  // Default random_hex(16), new for every identity.
  std::string common_name;
  // RSA modulus size in bits; default 2048.
  int key_size = 0;
  // Default 65537. The key always gets the public exponent 65537, whatever this holds.
  int exponent = 0;
};

class Identity {
 public:
  virtual ~Identity() = default;

  // The certificate as PEM, the same bytes for the identity's whole life.
  virtual const std::string& certificate() const = 0;
  // The same key, certificate and logger with its own copy of the trusted list: a certificate
  // trusted later by either one does not reach the other.
  virtual std::shared_ptr<Identity> clone() const = 0;
  // A TLS connection to `addr` ("host:port") wrapped in a tunnel client that does nothing until
  // its serve() is called. The server's chain must verify against the trusted certificates
  // alone; with InsecureSkipVerify in `config` its host name is not matched. A failed dial
  // leaves no connection open.
  virtual base::Result<std::unique_ptr<Client>> dial(std::string_view addr, const ClientConfig& config) = 0;
  // The server handshake on an accepted connection: a client certificate is required and must
  // verify against the trusted certificates alone. The handshake is unbounded unless a deadline
  // is given.
  virtual base::Result<std::unique_ptr<crypto::TlsStream>> server(
      std::unique_ptr<TcpConn> conn,
      std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt) = 0;
  // Reach only tunnels made by later dial() calls.
  virtual void set_client_log_level(LogLevel level) = 0;
  virtual void set_client_logger(LineLogger dest) = 0;
  // Adds the certificate of the first PEM block of `pem` to the trusted list (its block type is
  // not looked at). A failure leaves the list as it was.
  virtual base::Result<void> trust_certificate(std::string_view pem) = 0;
};

// Makes identities.
class Provider {
 public:
  virtual ~Provider() = default;
  // A fresh key and self-signed certificate; with `opts`, the defaults are written into it.
  virtual base::Result<std::shared_ptr<Identity>> gen_rsa_identity(CertificateOpts* opts) = 0;
  // The key and certificate of two PEM files; the key must be the certificate's.
  virtual base::Result<std::shared_ptr<Identity>> load_identity(const std::string& key_path,
                                                                const std::string& cert_path) = 0;
};

// The provider of this library. It holds no state.
class StandardProvider final : public Provider {
 public:
  base::Result<std::shared_ptr<Identity>> gen_rsa_identity(CertificateOpts* opts) override;
  base::Result<std::shared_ptr<Identity>> load_identity(const std::string& key_path,
                                                        const std::string& cert_path) override;
};

// The process-wide provider: a StandardProvider until replaced. Replacing it is meant for
// start-up; a call already in progress keeps the provider it began with.
std::shared_ptr<Provider> default_provider();
void set_default_provider(std::shared_ptr<Provider> provider);

// default_provider()->gen_rsa_identity(opts).
base::Result<std::shared_ptr<Identity>> gen_rsa_identity(CertificateOpts* opts = nullptr);

// `n` bytes from the system's secure random source as 2n lower-case hexadecimal digits.
std::string random_hex(std::size_t n);

}  // namespace tunnels
