// The alerts our own record layer answers a peer's faulty records with (RFC 8446, sections 5
// and 6), against a peer made of the library's own calls, in either role. The peer takes its
// traffic secrets from the library's key log and seals the records itself, with the library's
// HKDF and AEAD and none of our code; it then reads our end's answer through the library, which
// reports the alert it received.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <functional>
#include <future>
#include <ostream>
#include <string>
#include <vector>

#include "crypto/tls_records.h"
#include "crypto/tls_stream.h"
#include "tls_pki.h"

namespace crypto {
namespace {

using crypto_test::pki;

// HKDF-Expand-Label (section 7.1) with an empty context.
Bytes expand_label(const char* digest, ByteView secret, const std::string& label, std::size_t length) {
  const std::string full = "tls13 " + label;
  Bytes info = {static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length),
                static_cast<std::uint8_t>(full.size())};
  info.insert(info.end(), full.begin(), full.end());
  info.push_back(0);
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  int mode = EVP_KDF_HKDF_MODE_EXPAND_ONLY;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>(digest), 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(secret.data()), secret.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info.data(), info.size()),
      OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode), OSSL_PARAM_construct_end()};
  Bytes out(length);
  if (EVP_KDF_derive(ctx, out.data(), out.size(), params) != 1) out.clear();
  EVP_KDF_CTX_free(ctx);
  EVP_KDF_free(kdf);
  return out;
}

// One direction's records as the peer seals them: the suite's key and IV from the traffic
// secret, records numbered from 0.
class PeerSealer {
 public:
  PeerSealer(std::uint16_t suite, ByteView secret) {
    const bool sha384 = suite == 0x1302;
    const char* digest = sha384 ? "SHA384" : "SHA256";
    cipher_ = suite == 0x1301 ? EVP_aes_128_gcm() : suite == 0x1302 ? EVP_aes_256_gcm() : EVP_chacha20_poly1305();
    key_ = expand_label(digest, secret, "key", suite == 0x1301 ? 16 : 32);
    iv_ = expand_label(digest, secret, "iv", 12);
  }
  bool ok() const { return key_.size() >= 16 && iv_.size() == 12; }

  // The record of `content` and its type, padded with `padding` zeros, with the header's
  // version `version`.
  std::string seal(std::uint8_t type, const std::string& content, std::size_t padding = 0,
                   std::uint16_t version = 0x0303) {
    std::string inner = content + static_cast<char>(type) + std::string(padding, '\0');
    const std::size_t body = inner.size() + kTlsTagSize;
    std::string record = {23, static_cast<char>(version >> 8), static_cast<char>(version),
                          static_cast<char>(body >> 8), static_cast<char>(body)};
    std::array<std::uint8_t, 12> nonce;
    for (std::size_t i = 0; i < nonce.size(); ++i) nonce[i] = iv_[i];
    for (int i = 0; i < 8; ++i) nonce[11 - i] ^= static_cast<std::uint8_t>(number_ >> (8 * i));
    ++number_;
    std::string sealed(inner.size() + kTlsTagSize, '\0');
    auto* out = reinterpret_cast<std::uint8_t*>(sealed.data());
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0;
    const bool done =
        EVP_EncryptInit_ex(ctx, cipher_, nullptr, key_.data(), nonce.data()) == 1 &&
        EVP_EncryptUpdate(ctx, nullptr, &len, reinterpret_cast<const std::uint8_t*>(record.data()), 5) == 1 &&
        EVP_EncryptUpdate(ctx, out, &len, reinterpret_cast<const std::uint8_t*>(inner.data()),
                          static_cast<int>(inner.size())) == 1 &&
        EVP_EncryptFinal_ex(ctx, out + inner.size(), &len) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, kTlsTagSize, out + inner.size()) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!done) ADD_FAILURE() << "the peer could not seal its record";
    return record + sealed;
  }

 private:
  const EVP_CIPHER* cipher_ = nullptr;
  Bytes key_, iv_;
  std::uint64_t number_ = 0;
};

// The library's end of a socket pair, server or client, TLS 1.3 with one suite. It sends
// nothing after its handshake (no session tickets), so the records it seals itself are
// numbered from 0.
class LibraryPeer {
 public:
  int fd;
  SSL* ssl = nullptr;
  int alert_received = -1;  // the description of the alert our end sent, once read
  Bytes client_secret, server_secret;

  LibraryPeer(int socket_fd, bool is_server, const char* suite) : fd(socket_fd) {
    ctx_ = SSL_CTX_new(is_server ? TLS_server_method() : TLS_client_method());
    SSL_CTX_set_min_proto_version(ctx_, TLS1_3_VERSION);
    SSL_CTX_set_ciphersuites(ctx_, suite);
    SSL_CTX_set_num_tickets(ctx_, 0);
    SSL_CTX_set_keylog_callback(ctx_, [](const SSL* session, const char* line) {
      auto* self = static_cast<LibraryPeer*>(SSL_get_app_data(session));
      std::string_view text(line);
      Bytes* to = text.starts_with("CLIENT_TRAFFIC_SECRET_0 ")   ? &self->client_secret
                  : text.starts_with("SERVER_TRAFFIC_SECRET_0 ") ? &self->server_secret
                                                                 : nullptr;
      if (to != nullptr) *to = crypto_test::unhex(text.substr(text.rfind(' ') + 1));
    });
    SSL_CTX_set_info_callback(ctx_, [](const SSL* session, int where, int value) {
      if ((where & SSL_CB_READ_ALERT) != 0) {
        static_cast<LibraryPeer*>(SSL_get_app_data(session))->alert_received = value & 0xff;
      }
    });
    const char* cert = is_server ? "server" : "client";
    SSL_CTX_use_certificate_chain_file(ctx_, pki().file(std::string(cert) + ".pem").c_str());
    SSL_CTX_use_PrivateKey_file(ctx_, pki().file(std::string(cert) + ".key").c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_load_verify_locations(ctx_, pki().file("ca.pem").c_str(), nullptr);
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    ssl = SSL_new(ctx_);
    SSL_set_app_data(ssl, this);
    SSL_set_fd(ssl, fd);
    is_server_ = is_server;
  }
  ~LibraryPeer() {
    SSL_free(ssl);
    SSL_CTX_free(ctx_);
    ::close(fd);
  }
  int handshake() { return is_server_ ? SSL_accept(ssl) : SSL_connect(ssl); }
  // The sealer of the records this end writes.
  PeerSealer sealer() const {
    return PeerSealer(static_cast<std::uint16_t>(SSL_CIPHER_get_protocol_id(SSL_get_current_cipher(ssl))),
                      is_server_ ? server_secret : client_secret);
  }
  bool send_raw(const std::string& bytes) const {
    return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  // Reads through the library until it has n bytes or the connection ends.
  std::string read(std::size_t n) {
    std::string out(n, '\0');
    std::size_t got = 0;
    while (got < n) {
      int r = SSL_read(ssl, out.data() + got, static_cast<int>(n - got));
      if (r <= 0) break;
      got += static_cast<std::size_t>(r);
    }
    out.resize(got);
    return out;
  }

 private:
  SSL_CTX* ctx_ = nullptr;
  bool is_server_ = false;
};

struct Pair {
  std::unique_ptr<LibraryPeer> peer;
  base::Result<std::unique_ptr<TlsStream>> ours = base::fail("not run");
};

// Our end, server or client, its records its own, against a library peer in the other role.
Pair connect(bool ours_is_server, const char* suite) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) std::abort();
  Pair p;
  p.peer = std::make_unique<LibraryPeer>(fds[1], !ours_is_server, suite);
  auto peer_done = std::async(std::launch::async, [&] { return p.peer->handshake(); });
  TlsOptions o = crypto_test::end_options(ours_is_server ? "server" : "client", "ca.pem");
  o.verify_host_name = false;
  p.ours = ours_is_server ? TlsStream::server(fds[0], o) : TlsStream::client(fds[0], o);
  if (peer_done.get() != 1 && p.ours) p.ours = base::fail("the library peer refused the handshake");
  if (p.ours && (!(*p.ours)->start_pumps() || !(*p.ours)->own_records())) p.ours = base::fail("no records of its own");
  return p;
}

std::string read_some(TlsStream& s, std::size_t n) {
  std::string out(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    auto r = s.read(std::span(reinterpret_cast<std::uint8_t*>(out.data()) + got, n - got));
    if (!r || *r == 0) break;
    got += *r;
  }
  out.resize(got);
  return out;
}

struct Setting {
  bool ours_is_server;
  const char* suite;
};

void PrintTo(const Setting& s, std::ostream* os) {
  *os << (s.ours_is_server ? "our server, " : "our client, ") << s.suite;
}

class TlsRecordAlerts : public ::testing::TestWithParam<Setting> {};

INSTANTIATE_TEST_SUITE_P(
    RolesAndSuites, TlsRecordAlerts,
    ::testing::Values(Setting{false, "TLS_AES_128_GCM_SHA256"}, Setting{true, "TLS_AES_128_GCM_SHA256"},
                      Setting{false, "TLS_AES_256_GCM_SHA384"}, Setting{true, "TLS_AES_256_GCM_SHA384"},
                      Setting{false, "TLS_CHACHA20_POLY1305_SHA256"}, Setting{true, "TLS_CHACHA20_POLY1305_SHA256"}),
    [](const auto& test) {
      std::string name = std::string(test.param.ours_is_server ? "OurServer_" : "OurClient_") + test.param.suite;
      return name;
    });

const std::string kKeyUpdate("\x18\x00\x00\x01\x00", 5);

// Each fault, sealed by the peer after a good record: our end's read fails with the reason, and
// the peer receives the alert that RFC 8446 names for it.
TEST_P(TlsRecordAlerts, EachFaultIsAnsweredWithTheAlertTheRfcNames) {
  struct Case {
    const char* name;
    std::function<std::string(PeerSealer&)> records;
    const char* error;
    std::uint8_t alert;
  };
  const Case cases[] = {
      {"inner plaintext one byte over 2^14 (5.4)",
       [](PeerSealer& s) { return s.seal(23, std::string(kTlsMaxPlaintext + 1, 'x')); },
       "read: bad TLS record: too long", kTlsRecordOverflow},
      {"a handshake record one byte over 2^14 (5.4)",
       [](PeerSealer& s) { return s.seal(22, std::string(kTlsMaxPlaintext + 1, '\0')); },
       "read: bad TLS record: too long", kTlsRecordOverflow},
      {"a body over 2^14 + 256 (5.2)",
       [](PeerSealer& s) { return s.seal(23, std::string(kTlsMaxPlaintext, 'x'), 256 - kTlsTagSize); },
       "read: bad TLS record", kTlsRecordOverflow},
      {"a key update that does not end its record (5.1)",
       [](PeerSealer& s) { return s.seal(22, kKeyUpdate + kKeyUpdate); },
       "read: TLS key update not at the end of its record", kTlsUnexpectedMessage},
      {"a key update followed by part of another message (5.1)",
       [](PeerSealer& s) { return s.seal(22, kKeyUpdate + std::string("\x18\x00", 2)); },
       "read: TLS key update not at the end of its record", kTlsUnexpectedMessage},
      {"request_update 2 (4.6.3)", [](PeerSealer& s) { return s.seal(22, std::string("\x18\x00\x00\x01\x02", 5)); },
       "read: bad TLS key update request 2", kTlsIllegalParameter},
      {"request_update 255 (4.6.3)",
       [](PeerSealer& s) { return s.seal(22, std::string("\x18\x00\x00\x01\xff", 5)); },
       "read: bad TLS key update request 255", kTlsIllegalParameter},
      {"a key update of the wrong length (4.6.3)",
       [](PeerSealer& s) { return s.seal(22, std::string("\x18\x00\x00\x02\x00\x00", 6)); },
       "read: bad TLS key update", kTlsDecodeError},
      {"a record that does not authenticate (5.2)",
       [](PeerSealer& s) {
         std::string r = s.seal(23, "tampered");
         r.back() = static_cast<char>(r.back() ^ 1);
         return r;
       },
       "read: bad TLS record: it does not authenticate", kTlsBadRecordMac},
      {"a record of no known type (5)", [](PeerSealer& s) { return s.seal(26, "x"); }, "read: unexpected TLS record",
       kTlsUnexpectedMessage},
  };
  for (const auto& c : cases) {
    Pair p = connect(GetParam().ours_is_server, GetParam().suite);
    ASSERT_TRUE(p.ours) << c.name << ": " << p.ours.error().text();
    PeerSealer sealer = p.peer->sealer();
    ASSERT_TRUE(sealer.ok()) << c.name;
    std::string wire = sealer.seal(23, "ok");
    wire += c.records(sealer);
    ASSERT_TRUE(p.peer->send_raw(wire)) << c.name;
    auto& ours = **p.ours;
    EXPECT_EQ(read_some(ours, 2), "ok") << c.name;
    std::uint8_t b;
    auto r = ours.read(std::span(&b, 1));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text(), c.error) << c.name;
    // The library reads our end's answer: the alert, then the end.
    EXPECT_EQ(p.peer->read(1), "") << c.name;
    EXPECT_EQ(p.peer->alert_received, c.alert) << c.name;
  }
}

// The version in a record's header is ignored (section 5.1): records that carry another one
// are read, and the connection goes on both ways; so is a record padded to the largest inner
// plaintext there may be.
TEST_P(TlsRecordAlerts, RecordsWithAnotherLegacyVersionAreRead) {
  Pair p = connect(GetParam().ours_is_server, GetParam().suite);
  ASSERT_TRUE(p.ours) << p.ours.error().text();
  PeerSealer sealer = p.peer->sealer();
  ASSERT_TRUE(sealer.ok());
  std::string wire, expected;
  for (std::uint16_t version : {0x0301, 0x0302, 0x0304, 0x0000, 0xfefd, 0x0303}) {
    const std::string content = "version " + std::to_string(version) + ";";
    wire += sealer.seal(23, content, 0, version);
    expected += content;
  }
  const std::string full(kTlsMaxPlaintext, 'f');
  wire += sealer.seal(23, full, 0, 0x0301);
  expected += full;
  ASSERT_TRUE(p.peer->send_raw(wire));
  auto& ours = **p.ours;
  EXPECT_EQ(read_some(ours, expected.size()), expected);
  ASSERT_TRUE(ours.write(base::to_bytes("back")));
  EXPECT_EQ(p.peer->read(4), "back");
  EXPECT_EQ(p.peer->alert_received, -1);
}

}  // namespace
}  // namespace crypto
