// Identities: their certificates read back by the openssl command, the trusted list, and dials
// against the VM-side test end and against raw loopback peers.
#include "pattern.h"
#include "tunnels/identity.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <ctime>
#include <future>

#include "crypto/keys.h"
#include "tunnels_support.h"
#include "test_end.h"

namespace tunnels_test {
namespace {

using tunnels::ClientConfig;
using tunnels::Identity;

// Passes `opts` straight through, so a caller's struct receives the defaults that generation fills
// in. A failure is recorded as a test failure and comes back as null, which is why a caller that
// uses the result at once asserts it first.
std::shared_ptr<Identity> make_identity(tunnels::CertificateOpts* opts = nullptr) {
  auto id = tunnels::gen_rsa_identity(opts);
  EXPECT_TRUE(id) << id.error().text();
  return id ? *id : nullptr;
}

// Identities shared by the tests of this file: key generation is the slow part.
struct Ids {
  std::shared_ptr<Identity> client = make_identity();
  std::shared_ptr<Identity> vm = make_identity();
  std::shared_ptr<Identity> other_vm = make_identity();
};
// Built on the first call and kept for the rest of the process. The const covers the three
// pointers, not the identities behind them, so a test clones an identity before it calls
// trust_certificate(); otherwise the added trust would leak into the tests that run later.
const Ids& ids() {
  static const Ids i;
  return i;
}

// The standard output of a shell command.
std::string run(const std::string& cmd) { return test_support::run_command_stdout(cmd).output; }

// Puts a text into a file of its own for as long as the object lives, for commands and loaders
// that take a path. The object must outlive the use of that path.
class TempFile {
 public:
  explicit TempFile(const std::string& content) {
    std::string pattern = (std::filesystem::temp_directory_path() / "identity-XXXXXX").string();
    // mkstemp overwrites the six X's in place, so it needs the writable buffer, and `pattern`
    // holds the real name only after this call.
    int fd = ::mkstemp(pattern.data());
    if (fd < 0) std::abort();
    // A constructor has no result to return, and a partly written certificate would give
    // misleading openssl output, so a short write ends the run.
    if (::write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) std::abort();
    ::close(fd);
    path_ = pattern;
  }
  ~TempFile() { std::filesystem::remove(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::string x509_text(const std::string& pem) {
  TempFile f(pem);
  return run("openssl x509 -noout -text -in '" + f.path() + "'");
}

// `which` is an openssl option name, "startdate" or "enddate". The command answers with one line
// of the form label=date, and what follows the equals sign is parsed. Unreadable output records a
// test failure with the line itself and yields 0.
std::time_t openssl_date(const std::string& pem, const std::string& which) {
  TempFile f(pem);
  std::string line = run("openssl x509 -noout -" + which + " -in '" + f.path() + "'");
  std::tm tm{};
  auto eq = line.find('=');
  if (eq == std::string::npos || ::strptime(line.c_str() + eq + 1, "%b %d %H:%M:%S %Y GMT", &tm) == nullptr) {
    ADD_FAILURE() << line;
    return 0;
  }
  // The printed time is GMT, so timegm is needed; mktime would shift it by the machine's own time
  // zone.
  return ::timegm(&tm);
}

// Matches a subject made of exactly C, O and CN with the default values for the first two. Another
// country or an added locality gives an empty string, as does a name with anything but lower-case
// hex digits.
std::string common_name(const std::string& text) {
  auto m = test_support::regex_groups(text, "Subject: C = US, O = unspecified, CN = ([0-9a-f]+)\n", false);
  return m ? (*m)[1] : "";
}

// The whole output line is returned, label included, which is enough to compare two keys for
// equality.
std::string modulus(const std::string& pem) {
  TempFile f(pem);
  return run("openssl x509 -noout -modulus -in '" + f.path() + "'");
}

// A VM end whose server identity is `vm`, trusting `client_cert`.
std::unique_ptr<TestEnd> vm_end(std::shared_ptr<Identity> vm, const std::string& client_cert) {
  // The client certificate goes into a clone, so the shared identity's trusted list stays as it
  // was.
  auto trusting = vm->clone();
  EXPECT_TRUE(trusting->trust_certificate(client_cert));
  TestEndOptions o;
  o.identity = trusting;
  auto e = TestEnd::start(std::move(o));
  if (!e) std::abort();
  return std::move(*e);
}

// The delay decides which error texts a dial gives: with zero, connection and handshake failures
// share the prefix "failed to establish TLS connection: ", while a positive delay reports the TCP
// connection and the TLS handshake as separate steps.
ClientConfig config(tunnels::DialFlags flags, std::chrono::nanoseconds timeout = std::chrono::seconds(20),
                    std::chrono::nanoseconds delay = {}) {
  ClientConfig c;
  c.flags = flags;
  c.dial_timeout = timeout;
  c.dial_delay = delay;
  return c;
}

std::string addr(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

// The tunnel client of a dial, or the dial's error text.
std::string dial_result(Identity& id, const std::string& to, const ClientConfig& c) {
  // Success and failure both become a string, so a test can compare the outcome or search for an
  // error prefix. A client that did connect is closed at once, and the result of that close does
  // not count.
  auto client = id.dial(to, c);
  if (!client) return client.error().text();
  (void)(*client)->close();
  return "ok";
}

TEST(Identity, DefaultCertificateAsOpensslReadsIt) {
  const std::string pem = ids().client->certificate();
  EXPECT_TRUE(pem.starts_with("-----BEGIN CERTIFICATE-----\n")) << pem;
  // The BEGIN and END lines have five dashes on either side, 4 x 5 = 20, and base64 has no dash. A
  // second block would make it 40.
  EXPECT_EQ(std::count(pem.begin(), pem.end(), '-'), 20) << "one block";
  const std::string text = x509_text(pem);
  // These are fragments of openssl's own layout, so the line breaks and indentation inside them
  // must match exactly. The salt length 0x20 is 32 bytes, the size of a SHA-256 digest.
  for (const char* want : {"Version: 3 (0x2)", "Serial Number: 1 (0x1)", "Public-Key: (2048 bit)",
                           "Exponent: 65537 (0x10001)", "X509v3 Key Usage: critical\n                Digital Signature, Certificate Sign\n",
                           "X509v3 Extended Key Usage: \n                TLS Web Server Authentication, TLS Web Client Authentication\n",
                           "X509v3 Basic Constraints: critical\n                CA:TRUE\n",
                           "Signature Algorithm: rsassaPss", "Hash Algorithm: sha256", "Mask Algorithm: mgf1 with sha256",
                           "Salt Length: 0x20"}) {
    EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
  }
  // Without alternative names no host name can match this certificate, which the dial tests rely
  // on when they leave out InsecureSkipVerify.
  EXPECT_EQ(text.find("Subject Alternative Name"), std::string::npos) << text;
  EXPECT_EQ(text.find("pathlen"), std::string::npos) << text;
  // The issuer repeats the subject's own common name, as in a self-issued certificate. An empty
  // common_name() is caught by the length check that follows.
  EXPECT_NE(text.find("Issuer: C = US, O = unspecified, CN = " + common_name(text) + "\n"), std::string::npos);
  EXPECT_EQ(common_name(text).size(), 32u) << text;
  EXPECT_EQ(openssl_date(pem, "enddate") - openssl_date(pem, "startdate"), 365 * 86400);

  // Two identities differ in name and key.
  const std::string other = ids().vm->certificate();
  EXPECT_NE(common_name(x509_text(other)), common_name(text));
  EXPECT_NE(modulus(other), modulus(pem));
}

TEST(Identity, UnsetOptionsTakeDefaultsWrittenBackAndTheExponentIsAlways65537) {
  tunnels::CertificateOpts opts;
  opts.country = "DE";
  // The requested 3 stays in the struct, yet the generated key has 65537: the two checks on the
  // exponent below differ on purpose.
  opts.exponent = 3;
  opts.locality = "Berlin";
  auto id = make_identity(&opts);
  ASSERT_TRUE(id);
  EXPECT_EQ(opts.country, "DE");
  EXPECT_EQ(opts.organization, "unspecified");
  EXPECT_EQ(opts.duration, std::chrono::hours(24 * 365));
  EXPECT_EQ(opts.key_size, 2048);
  EXPECT_EQ(opts.exponent, 3);
  EXPECT_TRUE(test_support::full_match(opts.common_name, "[0-9a-f]{32}")) << opts.common_name;
  EXPECT_TRUE(opts.organizational_unit.empty());
  const std::string text = x509_text(id->certificate());
  EXPECT_NE(text.find("Subject: C = DE, O = unspecified, L = Berlin, CN = " + opts.common_name + "\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("Exponent: 65537 (0x10001)"), std::string::npos);
}

TEST(Identity, TheProcessWideProviderIsTheStandardOneUntilReplaced) {
  class Refusing final : public tunnels::Provider {
   public:
    base::Result<std::shared_ptr<Identity>> gen_rsa_identity(tunnels::CertificateOpts*) override {
      return base::fail("no keys here");
    }
    base::Result<std::shared_ptr<Identity>> load_identity(const std::string&, const std::string&) override {
      return base::fail("no files here");
    }
  };
  // Kept so that it can be put back: the provider is shared by the whole process, and the other
  // tests generate their identities through it.
  auto standard = tunnels::default_provider();
  ASSERT_NE(dynamic_cast<tunnels::StandardProvider*>(standard.get()), nullptr);
  tunnels::set_default_provider(std::make_shared<Refusing>());
  auto refused = tunnels::gen_rsa_identity();
  // Restored before the first assertion on the outcome, because a failing ASSERT leaves the test
  // at once and would leave the refusing provider in place.
  tunnels::set_default_provider(standard);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "no keys here");
  EXPECT_EQ(tunnels::default_provider(), standard);
}

TEST(Identity, TrustCertificateTakesTheFirstBlockAndFailsWithoutChange) {
  // Both ends accept the client's certificate, so whether a dial succeeds depends on the client's
  // trusted list alone.
  auto vm = vm_end(ids().vm, ids().client->certificate());
  auto other = vm_end(ids().other_vm, ids().client->certificate());
  const auto skip = config(tunnels::InsecureSkipVerify);

  auto id = ids().client->clone();
  EXPECT_EQ(dial_result(*id, addr(vm->port()), skip).find("failed to establish TLS connection: "), 0u)
      << "an identity that trusts nothing reaches no server";

  // Of two certificates only the first is trusted.
  ASSERT_TRUE(id->trust_certificate(ids().vm->certificate() + ids().other_vm->certificate()));
  EXPECT_EQ(dial_result(*id, addr(vm->port()), skip), "ok");
  EXPECT_NE(dial_result(*id, addr(other->port()), skip), "ok");

  auto no_pem = id->trust_certificate("just some text\n");
  ASSERT_FALSE(no_pem);
  EXPECT_EQ(no_pem.error().text(), "failed to decode PEM block");
  // A private key is a well-formed PEM block that holds no certificate. It gets past the PEM
  // decoding and must fail later, with some other non-empty error text.
  auto key = crypto::private_key_from_pem(certs().client_key);
  ASSERT_TRUE(key);
  auto key_pem = crypto::private_key_to_pkcs8_pem(*key);
  ASSERT_TRUE(key_pem);
  auto not_cert = id->trust_certificate(*key_pem);
  ASSERT_FALSE(not_cert);
  EXPECT_NE(not_cert.error().text(), "failed to decode PEM block");
  EXPECT_FALSE(not_cert.error().text().empty());

  // The list is as it was.
  EXPECT_EQ(dial_result(*id, addr(vm->port()), skip), "ok");
  EXPECT_NE(dial_result(*id, addr(other->port()), skip), "ok");
}

TEST(Identity, AClonesTrustedListIsItsOwn) {
  auto vm = vm_end(ids().vm, ids().client->certificate());
  auto other = vm_end(ids().other_vm, ids().client->certificate());
  const auto skip = config(tunnels::InsecureSkipVerify);
  auto source = ids().client->clone();
  // Cloned before either side trusts anything. Each then adds a different server, so a shared list
  // would let one of the two refused dials below succeed.
  auto copy = source->clone();
  EXPECT_EQ(copy->certificate(), source->certificate());
  ASSERT_TRUE(source->trust_certificate(ids().vm->certificate()));
  ASSERT_TRUE(copy->trust_certificate(ids().other_vm->certificate()));
  EXPECT_EQ(dial_result(*source, addr(vm->port()), skip), "ok");
  EXPECT_NE(dial_result(*source, addr(other->port()), skip), "ok");
  EXPECT_EQ(dial_result(*copy, addr(other->port()), skip), "ok");
  EXPECT_NE(dial_result(*copy, addr(vm->port()), skip), "ok");
}

TEST(Identity, DialAcceptsOnlyThePinnedCertificateAndMatchesNamesUnlessSkipped) {
  auto vm = vm_end(ids().vm, ids().client->certificate());
  auto other = vm_end(ids().other_vm, ids().client->certificate());
  auto id = ids().client->clone();
  ASSERT_TRUE(id->trust_certificate(ids().vm->certificate()));

  // Zero and one millisecond take the two dial paths, which must enforce the same checks and
  // differ only in the prefix of the error.
  for (auto delay : {std::chrono::nanoseconds(0), std::chrono::nanoseconds(std::chrono::milliseconds(1))}) {
    SCOPED_TRACE(delay.count());
    const std::string context = delay.count() == 0 ? "failed to establish TLS connection: " : "TLS handshake failed: ";
    EXPECT_EQ(dial_result(*id, addr(vm->port()), config(tunnels::InsecureSkipVerify, std::chrono::seconds(20), delay)),
              "ok");
    // The certificate holds no host name.
    std::string named = dial_result(*id, addr(vm->port()), config(0, std::chrono::seconds(20), delay));
    EXPECT_EQ(named.find(context + "certificate verification failed: "), 0u) << named;
    // Another certificate is refused with or without the flag.
    for (tunnels::DialFlags flags : {tunnels::DialFlags{0}, tunnels::InsecureSkipVerify}) {
      std::string foreign = dial_result(*id, addr(other->port()), config(flags, std::chrono::seconds(20), delay));
      EXPECT_EQ(foreign.find(context + "certificate verification failed: "), 0u) << foreign;
    }
  }
}

TEST(Identity, DialRefusesAPinnedCertificateNotMadeForServers) {
  // The test CA's client certificate allows client authentication only.
  TestEndOptions o;
  // The end serves with a certificate meant for clients, and the dialling identity pins that very
  // certificate below. The refusal can therefore come only from the certificate's permitted use,
  // not from a missing pin.
  o.tls.certificate_pem = certs().client_cert;
  o.tls.private_key_pem = certs().client_key;
  o.tls.trusted_pems = {ids().client->certificate()};
  auto end = TestEnd::start(std::move(o));
  ASSERT_TRUE(end);
  auto id = ids().client->clone();
  ASSERT_TRUE(id->trust_certificate(certs().client_cert));
  std::string r = dial_result(*id, addr((*end)->port()), config(tunnels::InsecureSkipVerify));
  EXPECT_EQ(r.find("failed to establish TLS connection: certificate verification failed: "), 0u) << r;
}

TEST(Identity, ATunnelDialledByAnIdentityCarriesData) {
  EchoServer echo;
  auto vm_identity = ids().vm->clone();
  ASSERT_TRUE(vm_identity->trust_certificate(ids().client->certificate()));
  TestEndOptions o;
  o.identity = vm_identity;
  o.allowed.set(echo.port());
  auto end = TestEnd::start(std::move(o));
  ASSERT_TRUE(end);
  auto id = ids().client->clone();
  ASSERT_TRUE(id->trust_certificate(ids().vm->certificate()));
  auto client = id->dial(addr((*end)->port()), config(tunnels::InsecureSkipVerify));
  ASSERT_TRUE(client) << client.error().text();
  // serve() runs on a thread of its own while the test uses the tunnel. The lambda refers to
  // `client`, so the close and the wait at the end come before `client` goes out of scope.
  auto served = std::async(std::launch::async, [&] { return (*client)->serve(); });
  // The result is the local port that the next step dials; what is written there travels through
  // the tunnel to the echo server.
  auto local = (*client)->forward(0, echo.port(), 0);
  ASSERT_TRUE(local);
  auto conn = tunnels::dial_tcp("127.0.0.1", *local, std::chrono::seconds(10));
  ASSERT_TRUE(conn);
  std::string text = "through the identity's tunnel";
  ASSERT_TRUE((*conn)->write_all(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
  // Closing only the sending half marks the end of the text and leaves the other direction open
  // for the echo.
  ASSERT_TRUE((*conn)->shutdown_write());
  EXPECT_EQ(read_all(**conn), text);
  (void)(*client)->close();
  served.wait();
}

// A loopback peer that takes one connection, keeps the client's first TLS record and then
// waits for the client to hang up.
class RawTlsPeer {
 public:
  // The listener is open before the thread starts, so port() can be dialled as soon as the
  // constructor returns, even if accept() has not been reached yet.
  RawTlsPeer() {
    auto l = tunnels::TcpListener::listen(tunnels::ltcp_addr(0));
    if (!l) std::abort();
    listener_ = std::move(*l);
    result_ = std::async(std::launch::async, [this] {
      Seen seen;
      auto conn = listener_->accept();
      if (!conn) return seen;
      std::vector<std::uint8_t> buf(65536);
      // A TLS record starts with five bytes, the last two being the body length, high byte first.
      // With 2 and 0 there, the loop runs until 5 + 512 = 517 bytes have arrived. The first
      // condition keeps the second from reading those bytes too early.
      while (seen.hello.size() < 5 ||
             seen.hello.size() < 5 + (std::size_t(seen.hello[3]) << 8 | seen.hello[4])) {
        auto n = (*conn)->read(buf);
        // A client that leaves before its record is complete yields a result with `hung_up` still
        // false.
        if (!n || *n == 0) return seen;
        seen.hello.insert(seen.hello.end(), buf.begin(), buf.begin() + static_cast<long>(*n));
      }
      // Nothing is ever sent back, so the client's handshake stalls until its own time limit.
      // Further bytes are read and dropped, and both an end of stream and a read error count as
      // hanging up.
      for (;;) {
        auto n = (*conn)->read(buf);
        if (!n || *n == 0) break;
      }
      seen.hung_up = true;
      return seen;
    });
  }
  std::uint16_t port() const { return listener_->port(); }

  struct Seen {
    std::vector<std::uint8_t> hello;
    bool hung_up = false;
  };
  // Blocks until the client has hung up, so a dial must be running or finished. The future gives
  // its value once, so this may be called once per peer.
  Seen seen() { return result_.get(); }

  // The server name of a ClientHello record, empty when it sends none.
  static std::string server_name(const std::vector<std::uint8_t>& r) {
    // Reads two bytes, high byte first, and gives 0 where they would lie beyond the record.
    auto u16 = [&](std::size_t at) { return at + 1 < r.size() ? std::size_t(r[at]) << 8 | r[at + 1] : 0; };
    // Type 22 is a handshake record and message type 1 a ClientHello. The fixed part before the
    // session id takes 5 + 4 + 2 + 32 = 43 bytes.
    if (r.size() < 43 || r[0] != 22 || r[5] != 1) return "";
    std::size_t p = 5 + 4 + 2 + 32;  // record and handshake headers, version, random
    // Variable fields are skipped by their own length prefix, of one or two bytes. A session id of
    // 32 bytes moves p from 43 to 43 + 1 + 32 = 76.
    p += 1 + r[p];                   // session id
    p += 2 + u16(p);                 // cipher suites
    p += 1 + r[p];                   // compression methods
    std::size_t end = p + 2 + u16(p);
    // Extensions follow their two-byte total length, each with a four-byte header of type and
    // length. The step below is at least 4, so the walk ends even on zero lengths.
    for (p += 2; p + 4 <= end && p + 4 <= r.size();) {
      std::size_t type = u16(p), len = u16(p + 2);
      // Extension type 0 is the server name. After its header come a list length of two bytes, a
      // name type of one and a name length of two, so that length is at p + 7 and the text at p +
      // 9. For "localhost" the length is 9.
      if (type == 0 && p + 9 <= r.size()) {
        std::size_t name_len = u16(p + 7);
        if (p + 9 + name_len <= r.size()) return std::string(r.begin() + long(p + 9), r.begin() + long(p + 9 + name_len));
      }
      p += 4 + len;
    }
    return "";
  }

 private:
  // Declared before `result_`, and so destroyed after it: the future's destructor waits for the
  // thread, which still uses the listener.
  std::unique_ptr<tunnels::TcpListener> listener_;
  std::future<Seen> result_;
};

TEST(Identity, DialSendsTheHostPartAsServerName) {
  auto id = ids().client->clone();
  ASSERT_TRUE(id->trust_certificate(ids().vm->certificate()));
  RawTlsPeer peer;
  auto dial = std::async(std::launch::async, [&] {
    return dial_result(*id, "localhost:" + std::to_string(peer.port()),
                       config(tunnels::InsecureSkipVerify, std::chrono::milliseconds(500)));
  });
  // Returns once the dial has given up after its 500 ms, since the peer never answers. The name
  // must have been sent although InsecureSkipVerify turns its check off.
  auto seen = peer.seen();
  EXPECT_EQ(RawTlsPeer::server_name(seen.hello), "localhost");
  EXPECT_NE(dial.get(), "ok");
}

TEST(Identity, AStalledHandshakeEndsAtTheTimeLimitAndClosesTheSocket) {
  auto id = ids().client->clone();
  ASSERT_TRUE(id->trust_certificate(ids().vm->certificate()));
  RawTlsPeer peer;
  std::string r = dial_result(*id, addr(peer.port()),
                              config(tunnels::InsecureSkipVerify, std::chrono::milliseconds(300),
                                     std::chrono::milliseconds(50)));
  EXPECT_EQ(r, "TLS handshake failed: timeout exceeded");
  // Returns only when the peer's connection has ended, so a socket left open by the failed dial
  // would hold the test here.
  auto seen = peer.seen();
  EXPECT_FALSE(seen.hello.empty());
  EXPECT_TRUE(seen.hung_up);
}

TEST(Identity, DialFailuresNameTheirStep) {
  auto id = ids().client->clone();
  auto closed = tunnels::TcpListener::listen(tunnels::ltcp_addr(0));
  ASSERT_TRUE(closed);
  // The port was just assigned by the system and is released again, so a dial to it finds no
  // listener and fails at the connection step.
  std::uint16_t port = (*closed)->port();
  ASSERT_TRUE((*closed)->close());
  closed->reset();
  EXPECT_EQ(dial_result(*id, addr(port), config(0)).find("failed to establish TLS connection: "), 0u);
  EXPECT_EQ(dial_result(*id, addr(port), config(0, std::chrono::seconds(5), std::chrono::milliseconds(1)))
                .find("failed to establish TCP connection: "),
            0u);
  EXPECT_EQ(dial_result(*id, "127.0.0.1", config(0)),
            "failed to establish TLS connection: address 127.0.0.1: missing port in address");
}

TEST(Identity, ServerRequiresATrustedClientCertificate) {
  auto listener = tunnels::TcpListener::listen(tunnels::ltcp_addr(0));
  ASSERT_TRUE(listener);
  auto vm = ids().vm->clone();
  ASSERT_TRUE(vm->trust_certificate(ids().client->certificate()));
  // The verdict is taken on the server's side, because the output of the openssl client is
  // discarded.
  auto handshake = std::async(std::launch::async, [&]() -> std::string {
    auto conn = (*listener)->accept();
    if (!conn) return conn.error().text();
    auto tls = vm->server(std::move(*conn), std::chrono::steady_clock::now() + std::chrono::seconds(20));
    return tls ? "ok" : tls.error().text();
  });
  // The openssl command as a client that presents no certificate.
  TempFile ca(ids().vm->certificate());
  // The CA file lets openssl check the server's certificate, and the empty input makes the client
  // end by itself rather than wait for typing.
  run("openssl s_client -connect 127.0.0.1:" + std::to_string((*listener)->port()) + " -CAfile '" + ca.path() +
      "' </dev/null >/dev/null 2>&1");
  std::string r = handshake.get();
  EXPECT_EQ(r.find("TLS handshake failed: "), 0u) << r;
}

// Sixteen random bytes become 32 digits, two for each byte, and zero bytes give an empty string.
TEST(Identity, RandomHexIsFreshLowerCaseHex) {
  std::string a = tunnels::random_hex(16), b = tunnels::random_hex(16);
  EXPECT_TRUE(test_support::full_match(a, "[0-9a-f]{32}")) << a;
  EXPECT_NE(a, b);
  EXPECT_EQ(tunnels::random_hex(0), "");
}

TEST(Identity, LoadIdentityPairsAKeyWithItsCertificate) {
  TempFile cert(certs().client_cert), key(certs().client_key), other_key(certs().server_key);
  tunnels::StandardProvider provider;
  auto loaded = provider.load_identity(key.path(), cert.path());
  ASSERT_TRUE(loaded) << loaded.error().text();
  EXPECT_EQ((*loaded)->certificate(), certs().client_cert);
  // Both files are readable and valid by themselves; the key simply belongs to another
  // certificate, so the pair must be refused.
  auto mismatched = provider.load_identity(other_key.path(), cert.path());
  ASSERT_FALSE(mismatched);
  EXPECT_EQ(mismatched.error().text().find("failed to parse certificate or key: "), 0u);
  // One path at a time is wrong here and below, so each error text can be traced to the file it
  // names.
  auto missing = provider.load_identity("/nonexistent/key.pem", cert.path());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text().find("failed to read private key file: "), 0u);
  auto no_cert = provider.load_identity(key.path(), "/nonexistent/cert.pem");
  ASSERT_FALSE(no_cert);
  EXPECT_EQ(no_cert.error().text().find("failed to read certificate file: "), 0u);
}

}  // namespace
}  // namespace tunnels_test
