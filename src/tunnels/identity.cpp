/*
 * Makes or loads a key with its certificate and uses the pair for both sides of mutually
 * authenticated TLS. A provider, found through a process-wide slot, produces the identity; dial()
 * and server() then build their TLS options afresh from its PEM texts and trusted list. The PEM
 * texts never change and are shared between clones without a lock, while the trusted list and the
 * logger are guarded by each identity's own mutex. Network work is done outside that mutex, so a
 * slow handshake does not block other callers.
 */
#include "tunnels/identity.h"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>
#include <vector>

#include "base/hex.h"
#include "crypto/keys.h"
#include "crypto/random.h"
#include "crypto/rsa.h"
#include "crypto/x509.h"

namespace tunnels {
namespace {

constexpr std::chrono::nanoseconds kDefaultDuration = std::chrono::hours(24 * 365);
constexpr int kPublicExponent = 65537;

// Writes into the record it is given, which may be the caller's own. A record used for a second
// identity therefore keeps the random common name of the first, 32 hexadecimal digits from 16
// bytes, unless the caller empties the field.
void fill_defaults(CertificateOpts& o) {
  if (o.duration.count() == 0) o.duration = kDefaultDuration;
  if (o.country.empty()) o.country = "US";
  if (o.organization.empty()) o.organization = "unspecified";
  if (o.common_name.empty()) o.common_name = random_hex(16);
  if (o.key_size == 0) o.key_size = 2048;
  if (o.exponent == 0) o.exponent = kPublicExponent;
}

// The trust anchors of one handshake, taken under the identity's mutex.
std::vector<std::string> pems_of(const std::vector<crypto::Certificate>& certs) {
  std::vector<std::string> out;
  out.reserve(certs.size());
  for (const auto& c : certs) out.push_back(c.to_pem());
  return out;
}

// Host and port of "host:port"; the host loses the brackets of an IPv6 literal.
base::Result<std::pair<std::string, std::uint16_t>> split_host_port(std::string_view addr) {
  // The last colon separates the port, so "[::1]:443" gives "::1" and 443. Parsing into an
  // unsigned number refuses a minus sign, and the whole text must be digits: "443x" fails, as do
  // an empty port and 65536. Port 0 is accepted.
  std::size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) {
    return base::fail("address " + std::string(addr) + ": missing port in address");
  }
  std::string_view host = addr.substr(0, colon);
  std::string_view port_text = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  unsigned port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (port_text.empty() || ec != std::errc() || end != port_text.data() + port_text.size() || port > 65535) {
    return base::fail("address " + std::string(addr) + ": invalid port");
  }
  return std::pair{std::string(host), static_cast<std::uint16_t>(port)};
}

class identity final : public Identity {
 public:
  identity(std::shared_ptr<const std::string> key_pem, std::shared_ptr<const std::string> cert_pem)
      : key_pem_(std::move(key_pem)), cert_pem_(std::move(cert_pem)) {}

  const std::string& certificate() const override { return *cert_pem_; }

  // The PEM texts are shared by pointer; the trusted list and logger are copied under this
  // identity's mutex. The copy's own mutex is not needed, since no other thread can know the copy
  // yet.
  std::shared_ptr<Identity> clone() const override {
    auto copy = std::make_shared<identity>(key_pem_, cert_pem_);
    std::lock_guard lock(mu_);
    copy->trusted_ = trusted_;
    copy->logger_ = logger_;
    return copy;
  }

  base::Result<std::unique_ptr<Client>> dial(std::string_view addr, const ClientConfig& config) override {
    // The time limit runs from here, so it bounds the connection, the delay and the handshake.
    auto start = std::chrono::steady_clock::now();
    std::optional<std::chrono::steady_clock::time_point> deadline;
    // With no positive timeout the deadline stays unset and the handshake has no limit.
    if (config.dial_timeout.count() > 0) deadline = start + config.dial_timeout;

    crypto::TlsOptions tls = options();
    std::size_t colon = addr.rfind(':');
    // An address without a colon is taken whole here, but split_host_port() refuses it below
    // before any connection is made.
    tls.server_name = std::string(colon == std::string_view::npos ? addr : addr.substr(0, colon));
    tls.verify_host_name = (config.flags & InsecureSkipVerify) == 0;
    tls.handshake_deadline = deadline;
    tunnels::logger log;
    {
      // The logger is copied under the mutex because a setter may run at the same time; the client
      // gets this copy, which later setter calls do not change.
      std::lock_guard lock(mu_);
      log = logger_;
    }

    const bool delayed = config.dial_delay.count() > 0;
    // Without a delay, connecting and handshaking count as one step and their failures carry the
    // same text. With a delay the two are told apart.
    const char* tcp_context = delayed ? "failed to establish TCP connection" : "failed to establish TLS connection";
    auto where = split_host_port(addr);
    if (!where) return base::fail(base::Error::wrap(where.error(), tcp_context));
    auto tcp = dial_tcp(where->first, where->second, config.dial_timeout);
    if (!tcp) return base::fail(base::Error::wrap(tcp.error(), tcp_context));

    ClientConfig kept = config;
    if (delayed) {
      // The sleep uses up the time limit: with a 10 s timeout, 1 s to connect and a 3 s delay, 6 s
      // are left for the handshake. The sleep itself is not cut short at the deadline.
      std::this_thread::sleep_for(config.dial_delay);
    } else {
      // Clears a negative delay, so the client sees either a positive delay or zero.
      kept.dial_delay = {};
    }
    auto stream = crypto::TlsStream::client((*tcp)->release(), tls);
    if (!stream) {
      return base::fail(
          base::Error::wrap(stream.error(), delayed ? "TLS handshake failed" : "failed to establish TLS connection"));
    }
    return new_client(std::shared_ptr<crypto::TlsStream>(std::move(*stream)), std::move(log), kept);
  }

  base::Result<std::unique_ptr<crypto::TlsStream>> server(
      std::unique_ptr<TcpConn> conn, std::optional<std::chrono::steady_clock::time_point> deadline) override {
    // The trusted list is read once per handshake, so a certificate trusted after this point
    // counts only for later ones.
    crypto::TlsOptions tls = options();
    tls.handshake_deadline = deadline;
    auto stream = crypto::TlsStream::server(conn->release(), tls);
    if (!stream) return base::fail(base::Error::wrap(stream.error(), "TLS handshake failed"));
    return std::move(*stream);
  }

  void set_client_log_level(LogLevel level) override {
    std::lock_guard lock(mu_);
    logger_.level = level;
  }

  void set_client_logger(LineLogger dest) override {
    std::lock_guard lock(mu_);
    logger_.dest = std::move(dest);
  }

  base::Result<void> trust_certificate(std::string_view pem) override {
    // Decoding and parsing come before the lock, so a bad certificate changes nothing and other
    // callers are not held up. Trusting the same certificate twice lists it twice.
    auto block = crypto::pem_decode(pem);
    if (!block) return base::fail("failed to decode PEM block");
    auto cert = crypto::Certificate::parse_der(block->bytes);
    if (!cert) return base::fail(cert.error());
    std::lock_guard lock(mu_);
    trusted_.push_back(std::move(*cert));
    return {};
  }

 private:
  // Own certificate and key, and the trusted list as it is now.
  crypto::TlsOptions options() const {
    crypto::TlsOptions o;
    o.certificate_pem = *cert_pem_;
    o.private_key_pem = *key_pem_;
    // The mutex is not recursive, so options() must not be called by a method that already holds
    // it; dial() calls it before taking the lock for the logger. The PEM texts above need no lock.
    std::lock_guard lock(mu_);
    o.trusted_pems = pems_of(trusted_);
    return o;
  }

  // Shared by clones; never change.
  const std::shared_ptr<const std::string> key_pem_;
  const std::shared_ptr<const std::string> cert_pem_;
  mutable std::mutex mu_;  // guards trusted_ and logger_
  std::vector<crypto::Certificate> trusted_;
  tunnels::logger logger_;
};

base::Result<std::string> read_file(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return base::fail("open " + path + ": " + std::strerror(errno));
  std::string out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  // fread() returns 0 both at the end of the file and on an error. Only ferror() tells them apart,
  // and it must be asked before fclose().
  bool failed = std::ferror(f) != 0;
  std::fclose(f);
  if (failed) return base::fail("read " + path + ": read error");
  return out;
}

}  // namespace

base::Result<std::shared_ptr<Identity>> StandardProvider::gen_rsa_identity(CertificateOpts* opts) {
  CertificateOpts own;
  // Without a caller's record the defaults go into a local one, so the code below works with `o`
  // in both cases.
  CertificateOpts& o = opts != nullptr ? *opts : own;
  fill_defaults(o);
  auto key = crypto::gen_key_rsa(o.key_size);
  if (!key) return base::fail(base::Error::wrap(key.error(), "failed to generate RSA key"));
  // The subject as the identity format's table gives it.
  const crypto::SelfSignedSubject subject{o.country,  o.organization, o.organizational_unit,
                                          o.locality, o.province,     o.common_name};
  // The certificate's validity is counted in whole seconds, with any fraction cut off: 1.5 s
  // becomes 1 s.
  auto cert = crypto::Certificate::self_signed(
      subject, std::chrono::duration_cast<std::chrono::seconds>(o.duration), *key);
  if (!cert) return base::fail(cert.error());
  // The DER read back as a peer will read it; the identity is made of what it reads.
  auto parsed = crypto::Certificate::parse_der(cert->der());
  if (!parsed) return base::fail(base::Error::wrap(parsed.error(), "failed to parse generated certificate"));
  std::string pem = parsed->to_pem();
  auto key_pem = crypto::private_key_to_pkcs8_pem(*key);
  if (!key_pem) return base::fail(base::Error::wrap(key_pem.error(), "failed to generate RSA key"));
  return std::make_shared<identity>(std::make_shared<const std::string>(std::move(*key_pem)),
                                    std::make_shared<const std::string>(std::move(pem)));
}

// Reads both files, then checks that they belong together before an identity is made: the key must
// parse, the certificate file must hold a CERTIFICATE block, and that certificate's public key
// must equal the key's. A failure at any step returns an error and no identity.
base::Result<std::shared_ptr<Identity>> StandardProvider::load_identity(const std::string& key_path,
                                                                        const std::string& cert_path) {
  auto key_pem = read_file(key_path);
  if (!key_pem) return base::fail(base::Error::wrap(key_pem.error(), "failed to read private key file"));
  auto cert_pem = read_file(cert_path);
  if (!cert_pem) return base::fail(base::Error::wrap(cert_pem.error(), "failed to read certificate file"));

  auto pair_error = [](const base::Error& e) {
    return base::fail(base::Error::wrap(e, "failed to parse certificate or key"));
  };
  auto key = crypto::private_key_from_pem(*key_pem);
  if (!key) return pair_error(key.error());
  std::string_view rest = *cert_pem;
  std::optional<crypto::PemBlock> block;
  // Each call moves `rest` past the block it returns, so blocks of other types ahead of the
  // certificate are skipped. The loop ends at the first CERTIFICATE block or when no block is
  // left.
  while ((block = crypto::pem_decode(rest, &rest)) && block->type != "CERTIFICATE") {
  }
  if (!block || block->type != "CERTIFICATE") return pair_error(base::Error("no CERTIFICATE block"));
  auto cert = crypto::Certificate::parse_der(block->bytes);
  if (!cert) return pair_error(cert.error());
  auto pub = cert->public_key();
  if (!pub) return pair_error(pub.error());
  if (!pub->equals(key->public_key())) return pair_error(base::Error("private key does not match public key"));
  // The texts are kept as read from the files. certificate() therefore returns the whole
  // certificate file, including anything after the first certificate, which was the only one
  // checked above.
  return std::make_shared<identity>(std::make_shared<const std::string>(std::move(*key_pem)),
                                    std::make_shared<const std::string>(std::move(*cert_pem)));
}

namespace {

std::mutex provider_mutex;
std::shared_ptr<Provider> provider_slot = std::make_shared<StandardProvider>();  // guarded by provider_mutex

}  // namespace

std::shared_ptr<Provider> default_provider() {
  std::lock_guard lock(provider_mutex);
  // Returns a reference of the caller's own, so a provider that is replaced meanwhile lives until
  // its last user lets go.
  return provider_slot;
}

void set_default_provider(std::shared_ptr<Provider> provider) {
  std::lock_guard lock(provider_mutex);
  // The slot's reference to the old provider is dropped while the mutex is held. If it was the
  // last one, the destructor runs here and must not call default_provider(). The new provider must
  // not be null, since gen_rsa_identity() uses it without a test.
  provider_slot = std::move(provider);
}

base::Result<std::shared_ptr<Identity>> gen_rsa_identity(CertificateOpts* opts) {
  // The mutex is released before the key is generated, so slow key generation does not block other
  // users of the slot.
  return default_provider()->gen_rsa_identity(opts);
}

std::string random_hex(std::size_t n) {
  std::vector<std::uint8_t> bytes(n);
  (void)crypto::random_bytes(bytes);
  return base::to_hex(bytes);
}

}  // namespace tunnels
