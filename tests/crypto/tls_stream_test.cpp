// Mutual TLS over connected sockets: our two ends against each other, and against the openssl
// command and the library itself as independent peers.
#include "crypto/tls_stream.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <future>
#include <thread>

#include "crypto/tls_records.h"
#include "openssl_cli.h"
#include "tls_pki.h"

namespace crypto {
namespace {

using crypto_test::end_options;
using crypto_test::pki;

struct Ends {
  base::Result<std::unique_ptr<TlsStream>> client = base::fail("not run");
  base::Result<std::unique_ptr<TlsStream>> server = base::fail("not run");
};

Ends handshake(const TlsOptions& client, const TlsOptions& server) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) std::abort();
  Ends e;
  auto s = std::async(std::launch::async, [&] { return TlsStream::server(fds[1], server); });
  e.client = TlsStream::client(fds[0], client);
  // A refused client closes its socket, which ends the server's handshake as well.
  e.server = s.get();
  return e;
}

// Our two ends, the client not checking the server's name.
Ends unchecked_ends(TlsOptions client = end_options("client", "ca.pem")) {
  client.verify_host_name = false;
  return handshake(client, end_options("server", "ca.pem"));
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

// Each case runs on streams as they come from the handshake and on streams whose socket is
// handed to their own receiving and sending threads.
class TlsStreamBoth : public ::testing::TestWithParam<bool> {
 protected:
  void pump(Ends& e) {
    if (!GetParam()) return;
    ASSERT_TRUE((*e.client)->start_pumps());
    ASSERT_TRUE((*e.server)->start_pumps());
    EXPECT_FALSE((*e.client)->start_pumps());
    // A TLS 1.3 connection that has carried nothing yet: both ends seal their own records.
    EXPECT_TRUE((*e.client)->own_records());
    EXPECT_TRUE((*e.server)->own_records());
  }
};

INSTANTIATE_TEST_SUITE_P(Pumps, TlsStreamBoth, ::testing::Bool(),
                         [](const auto& test) { return test.param ? "Pumped" : "Direct"; });

TEST_P(TlsStreamBoth, MutualHandshakeCarriesBytesBothWaysAndCloses) {
  TlsOptions client = end_options("client", "ca.pem");
  client.server_name = "127.0.0.1";
  Ends e = handshake(client, end_options("server", "ca.pem"));
  ASSERT_TRUE(e.client) << e.client.error().text();
  ASSERT_TRUE(e.server) << e.server.error().text();
  pump(e);
  auto& c = **e.client;
  auto& s = **e.server;

  std::string big(3 << 20, 'q');
  auto writer = std::async(std::launch::async, [&] { return c.write(base::to_bytes(big)); });
  // The server writes back while the client is still writing: reads and writes overlap.
  ASSERT_TRUE(s.write(base::to_bytes("hello")));
  EXPECT_EQ(read_some(c, 5), "hello");
  EXPECT_EQ(read_some(s, big.size()), big);
  EXPECT_TRUE(writer.get());

  ASSERT_TRUE(c.close());
  std::uint8_t b;
  auto end = s.read(std::span(&b, 1));
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, 0u);
  auto again = c.close();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), kClosedConnectionText);
  EXPECT_TRUE(base::has_code(again.error(), base::kErrClosed));
  EXPECT_FALSE(c.write(base::to_bytes("x")));
  EXPECT_FALSE(c.read(std::span(&b, 1)));
  EXPECT_FALSE(c.start_pumps());
}

TEST_P(TlsStreamBoth, WritesOfATunnelsBatchSizeAndSmallerOnesArriveInOrder) {
  Ends e = unchecked_ends();
  ASSERT_TRUE(e.client && e.server);
  pump(e);
  // Batches of a tunnel's size and smaller ones, in order behind one another.
  const std::size_t sizes[] = {32 * 16384, 1, 32 * 16384, 70000, 5, 32 * 16384, 32 * 16384, 16384};
  std::string all;
  for (std::size_t n : sizes) {
    for (std::size_t i = 0; i < n; ++i) all.push_back(static_cast<char>((all.size() * 7 + i / 977) & 0xff));
  }
  auto writer = std::async(std::launch::async, [&] {
    std::size_t at = 0;
    for (std::size_t i = 0; i < std::size(sizes); ++i) {
      auto part = base::to_bytes(std::string_view(all).substr(at, sizes[i]));
      if (!(*e.client)->write(part)) return false;
      at += sizes[i];
    }
    return true;
  });
  EXPECT_EQ(read_some(**e.server, all.size()), all);
  EXPECT_TRUE(writer.get());
}

TEST_P(TlsStreamBoth, WhatWasWrittenBeforeCloseArrivesBeforeTheEnd) {
  Ends e = unchecked_ends();
  ASSERT_TRUE(e.client && e.server);
  pump(e);
  auto& c = **e.client;
  auto& s = **e.server;
  // A pumped write may end with its records still queued: close() must send them first.
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(c.write(base::to_bytes("m" + std::to_string(i % 10))));
  ASSERT_TRUE(c.close());
  std::string want;
  for (int i = 0; i < 100; ++i) want += "m" + std::to_string(i % 10);
  EXPECT_EQ(read_some(s, want.size() + 1), want);
}

TEST_P(TlsStreamBoth, CloseWakesABlockedReader) {
  Ends e = unchecked_ends();
  ASSERT_TRUE(e.client && e.server);
  pump(e);
  auto reader = std::async(std::launch::async, [&] {
    std::uint8_t b;
    return (*e.client)->read(std::span(&b, 1));
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE((*e.client)->close());
  auto r = reader.get();
  EXPECT_FALSE(r && *r > 0);
}

TEST_P(TlsStreamBoth, AWriteThePeerTakesNothingOfFailsAndEndsTheConnection) {
  TlsOptions client = end_options("client", "ca.pem");
  client.write_stall_limit = std::chrono::milliseconds(200);
  Ends e = unchecked_ends(client);
  ASSERT_TRUE(e.client && e.server);
  pump(e);
  auto& c = **e.client;
  base::Bytes big(64 << 20, 'w');  // more than any socket buffer: the server never reads
  auto w = c.write(big);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().text(), "write: the peer took nothing for 200ms");
  // The connection is over for the reader too, with the same reason.
  std::uint8_t b;
  auto r = c.read(std::span(&b, 1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), w.error().text());
  EXPECT_FALSE(c.write(base::to_bytes("x")));
  EXPECT_TRUE(c.close());
}

TEST_P(TlsStreamBoth, CloseDoesNotWaitForAWriterThePeerHolds) {
  Ends e = unchecked_ends();
  ASSERT_TRUE(e.client && e.server);
  pump(e);
  auto& c = **e.client;
  base::Bytes big(64 << 20, 'w');
  auto writer = std::async(std::launch::async, [&] { return c.write(big); });
  // Behind the blocked writer a write with a deadline gives up, and the connection stays. On a
  // crowded machine the writer may take a while to start and block: until it has, a short write
  // still goes through.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto late = c.write(base::to_bytes("x"), std::chrono::steady_clock::now() + std::chrono::milliseconds(100));
  for (int i = 0; late && i < 300; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    late = c.write(base::to_bytes("x"), std::chrono::steady_clock::now() + std::chrono::milliseconds(100));
  }
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().text(), "write: timeout exceeded");
  EXPECT_EQ(writer.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

  ASSERT_TRUE(c.close());
  ASSERT_EQ(writer.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_FALSE(writer.get());
}

TEST(TlsStream, PeersOutsideTheTrustedListAreRefused) {
  struct Case {
    const char* name;
    const char* client_trusts;
    const char* server_trusts;
    const char* server_name;
    bool verify_host_name;
    bool ok;
  };
  const Case cases[] = {
      {"both trusted, IP matches", "ca.pem", "ca.pem", "127.0.0.1", true, true},
      {"host name does not match", "ca.pem", "ca.pem", "example.com", true, false},
      {"host name not checked", "ca.pem", "ca.pem", "example.com", false, true},
      {"server not trusted", "other-ca.pem", "ca.pem", "127.0.0.1", false, false},
      {"client not trusted", "ca.pem", "other-ca.pem", "127.0.0.1", false, false},
      // A certificate trusted directly is an anchor of its own.
      {"server certificate itself trusted", "server.pem", "ca.pem", "127.0.0.1", true, true},
  };
  for (const auto& c : cases) {
    TlsOptions client = end_options("client", c.client_trusts);
    client.server_name = c.server_name;
    client.verify_host_name = c.verify_host_name;
    Ends e = handshake(client, end_options("server", c.server_trusts));
    EXPECT_EQ(static_cast<bool>(e.client) && static_cast<bool>(e.server), c.ok) << c.name;
    if (!c.ok) {
      EXPECT_TRUE(!e.client || !e.server) << c.name;
    }
  }
}

TEST(TlsStream, BadMaterialFailsBeforeAnyHandshake) {
  TlsOptions mismatched = end_options("client", "ca.pem");
  mismatched.private_key_pem = pki().read_text("server.key");
  TlsOptions no_cert = end_options("client", "ca.pem");
  no_cert.certificate_pem = "not a certificate";
  for (const auto* o : {&mismatched, &no_cert}) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    auto r = TlsStream::client(fds[0], *o);
    EXPECT_FALSE(r);
    ::close(fds[1]);
  }
}

TEST(TlsStream, HandshakeDeadlineEndsASilentPeer) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  TlsOptions o = end_options("client", "ca.pem");
  o.handshake_deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
  auto r = TlsStream::client(fds[0], o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "timeout exceeded");
  ::close(fds[1]);
}

// openssl s_server requiring a client certificate, answering each line reversed, with `flags`
// added. It picks its own port and names it, so no other test's server can be reached by
// mistake; it ends with the one connection it takes.
struct OpensslServer {
  FILE* out = nullptr;
  int port = 0;

  explicit OpensslServer(const std::string& flags) {
    std::string cmd = "cd '" + pki().file("") +
                      "' && exec openssl s_server -accept 127.0.0.1:0 -cert server.pem -key server.key -CAfile ca.pem"
                      " -Verify 1 -verify_return_error -rev -naccept 1 " +
                      flags + " 2>/dev/null";
    out = ::popen(cmd.c_str(), "r");
    char line[256];
    while (out != nullptr && port == 0 && std::fgets(line, sizeof line, out) != nullptr) {
      std::sscanf(line, "ACCEPT 127.0.0.1:%d", &port);
    }
  }
  ~OpensslServer() {
    if (out != nullptr) ::pclose(out);
  }
  base::Result<std::unique_ptr<TlsStream>> connect() const {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(static_cast<std::uint16_t>(port));
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      ::close(fd);
      return base::fail("connect failed");
    }
    TlsOptions o = end_options("client", "ca.pem");
    o.server_name = "127.0.0.1";
    return TlsStream::client(fd, o);
  }
};

TEST(TlsStream, TalksToOpensslAsAnIndependentPeer) {
  OpensslServer server("");
  ASSERT_GT(server.port, 0);
  auto stream = server.connect();
  ASSERT_TRUE(stream) << stream.error().text();
  ASSERT_TRUE((*stream)->write(base::to_bytes("tunnel\n")));
  EXPECT_EQ(read_some(**stream, 7), "lennut\n");
  (void)(*stream)->close();
}

// The records this end seals and opens itself against the openssl command's, in each TLS 1.3
// suite, with the session tickets the command sends after its handshake; over TLS 1.2 the
// library keeps the records.
TEST(TlsStream, OwnRecordsTalkToOpensslInEverySuite) {
  struct Case {
    const char* flags;
    bool own;
  };
  const Case cases[] = {
      {"-ciphersuites TLS_AES_128_GCM_SHA256", true},
      {"-ciphersuites TLS_AES_256_GCM_SHA384", true},
      {"-ciphersuites TLS_CHACHA20_POLY1305_SHA256", true},
      {"-tls1_2", false},
  };
  for (const auto& c : cases) {
    OpensslServer server(c.flags);
    ASSERT_GT(server.port, 0) << c.flags;
    auto stream = server.connect();
    ASSERT_TRUE(stream) << c.flags << ": " << stream.error().text();
    auto& s = **stream;
    ASSERT_TRUE(s.start_pumps());
    EXPECT_EQ(s.own_records(), c.own) << c.flags;
    std::string lines, reversed;
    for (int i = 0; i < 40; ++i) {
      std::string line(100 + 37 * i, static_cast<char>('a' + i % 26));
      line[0] = static_cast<char>('A' + i % 26);
      lines += line + "\n";
      reversed += std::string(line.rbegin(), line.rend()) + "\n";
    }
    ASSERT_TRUE(s.write(base::to_bytes(lines))) << c.flags;
    EXPECT_EQ(read_some(s, reversed.size()), reversed) << c.flags;
    EXPECT_TRUE(s.close()) << c.flags;
  }
}

// Our server, its records its own, against the openssl command as the client: it reads a line
// and answers it reversed, then ends with its TLS close, which ends the command.
TEST(TlsStream, OwnRecordsServeOpensslAsAnIndependentClient) {
  int ls = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(ls, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  ASSERT_EQ(::bind(ls, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(ls, 1), 0);
  ASSERT_EQ(::getsockname(ls, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  std::string cmd = "cd '" + pki().file("") + "' && printf 'tunnel\\n' | exec openssl s_client -connect 127.0.0.1:" +
                    std::to_string(ntohs(sa.sin_port)) +
                    " -cert client.pem -key client.key -CAfile ca.pem -verify_return_error -ign_eof -quiet 2>/dev/null";
  FILE* client = ::popen(cmd.c_str(), "r");
  ASSERT_NE(client, nullptr);
  pollfd p{ls, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 20000), 1);  // only so that a client that never came cannot hang the test
  int fd = ::accept(ls, nullptr, nullptr);
  ::close(ls);
  ASSERT_GE(fd, 0);
  auto server = TlsStream::server(fd, end_options("server", "ca.pem"));
  ASSERT_TRUE(server) << server.error().text();
  auto& s = **server;
  ASSERT_TRUE(s.start_pumps());
  EXPECT_TRUE(s.own_records());
  EXPECT_EQ(read_some(s, 7), "tunnel\n");
  ASSERT_TRUE(s.write(base::to_bytes("lennut\n")));
  ASSERT_TRUE(s.close());
  std::string out;
  char buf[256];
  while (std::fgets(buf, sizeof buf, client) != nullptr) out += buf;
  EXPECT_EQ(::pclose(client), 0);
  EXPECT_EQ(out, "lennut\n");
}

// A TLS server made with the library's own calls, on the other end of a socket pair: it sends
// session tickets after its handshake, and the test asks it for key updates and writes raw
// bytes under it.
class LibraryServer {
 public:
  int fd = -1;
  SSL* ssl = nullptr;
  int key_updates_received = 0;  // from our end

  // Its traffic secrets, as the library's key log gives them: the test seals and opens records
  // of its own with them.
  Bytes client_secret, server_secret;

  LibraryServer(int socket_fd, bool tickets) : fd(socket_fd) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_set_min_proto_version(ctx_, TLS1_3_VERSION);
    if (!tickets) SSL_CTX_set_num_tickets(ctx_, 0);
    SSL_CTX_set_keylog_callback(ctx_, [](const SSL* session, const char* line) {
      auto* self = static_cast<LibraryServer*>(SSL_get_app_data(session));
      std::string_view text(line);
      Bytes* to = text.starts_with("CLIENT_TRAFFIC_SECRET_0 ")   ? &self->client_secret
                  : text.starts_with("SERVER_TRAFFIC_SECRET_0 ") ? &self->server_secret
                                                                 : nullptr;
      if (to != nullptr) *to = crypto_test::unhex(text.substr(text.rfind(' ') + 1));
    });
    SSL_CTX_use_certificate_chain_file(ctx_, pki().file("server.pem").c_str());
    SSL_CTX_use_PrivateKey_file(ctx_, pki().file("server.key").c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_load_verify_locations(ctx_, pki().file("ca.pem").c_str(), nullptr);
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    ssl = SSL_new(ctx_);
    SSL_set_app_data(ssl, this);
    SSL_set_fd(ssl, fd);
    SSL_set_msg_callback(ssl, [](int written, int, int type, const void* buf, std::size_t len, SSL*, void* self) {
      if (!written && type == SSL3_RT_HANDSHAKE && len > 0 && *static_cast<const std::uint8_t*>(buf) == SSL3_MT_KEY_UPDATE) {
        ++static_cast<LibraryServer*>(self)->key_updates_received;
      }
    });
    SSL_set_msg_callback_arg(ssl, this);
  }
  ~LibraryServer() {
    SSL_free(ssl);
    SSL_CTX_free(ctx_);
    ::close(fd);
  }
  bool write(std::string_view text) { return SSL_write(ssl, text.data(), static_cast<int>(text.size())) > 0; }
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
};

struct LibraryEnds {
  std::unique_ptr<LibraryServer> server;
  base::Result<std::unique_ptr<TlsStream>> client = base::fail("not run");
};

// Our client, its records its own, against a LibraryServer; `before_pumps` runs on the server
// between the handshake and the moment the client takes its records over.
LibraryEnds library_ends(const std::function<void(LibraryServer&)>& before_pumps = {}, bool tickets = true) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) std::abort();
  const int big = 4 << 20;  // as much as the system allows
  for (int fd : fds) {
    (void)::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  }
  LibraryEnds e;
  e.server = std::make_unique<LibraryServer>(fds[1], tickets);
  auto accepted = std::async(std::launch::async, [&] { return SSL_accept(e.server->ssl); });
  TlsOptions o = end_options("client", "ca.pem");
  o.verify_host_name = false;
  e.client = TlsStream::client(fds[0], o);
  if (accepted.get() != 1 || !e.client) {
    if (e.client) e.client = base::fail("the library server refused the handshake");
    return e;
  }
  if (before_pumps) before_pumps(*e.server);
  if (!(*e.client)->start_pumps() || !(*e.client)->own_records()) e.client = base::fail("no records of its own");
  return e;
}

TEST(TlsStream, OwnRecordsFollowThePeersKeyUpdatesAndAnswerThem) {
  LibraryEnds e = library_ends();
  ASSERT_TRUE(e.client) << e.client.error().text();
  auto& c = **e.client;
  auto& s = *e.server;
  ASSERT_TRUE(s.write("one"));
  EXPECT_EQ(read_some(c, 3), "one");  // after the session tickets, which are passed over
  // An update the peer asks this end to answer: its next records go under a new key too.
  ASSERT_EQ(SSL_key_update(s.ssl, SSL_KEY_UPDATE_REQUESTED), 1);
  ASSERT_TRUE(s.write("two"));
  EXPECT_EQ(read_some(c, 3), "two");
  ASSERT_TRUE(c.write(base::to_bytes("three")));
  EXPECT_EQ(s.read(5), "three");
  EXPECT_EQ(s.key_updates_received, 1);
  // One it does not have to answer, and then 1 MiB of records.
  ASSERT_EQ(SSL_key_update(s.ssl, SSL_KEY_UPDATE_NOT_REQUESTED), 1);
  ASSERT_TRUE(s.write("four"));
  EXPECT_EQ(read_some(c, 4), "four");
  std::string big(1 << 20, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 16384);
  auto writer = std::async(std::launch::async, [&] { return c.write(base::to_bytes(big)); });
  EXPECT_EQ(s.read(big.size()), big);
  EXPECT_TRUE(writer.get());
  EXPECT_EQ(s.key_updates_received, 1);
  // The peer's TLS close reads as the end.
  SSL_shutdown(s.ssl);
  std::uint8_t b;
  auto end = c.read(std::span(&b, 1));
  ASSERT_TRUE(end) << end.error().text();
  EXPECT_EQ(*end, 0u);
}

// Records that arrive together, opened one after another as one receive brought them: a key
// update anywhere among them changes the key of the records after it, and only of those.
TEST(TlsStream, OwnRecordsFollowAKeyUpdateAmongRecordsThatArriveTogether) {
  // Few enough to fit a socket's buffer as the system gives it by default (the writes must not
  // wait for a reader).
  constexpr std::size_t kRecords = 12;
  for (std::size_t before : {1, 3, 5, 6, 8, 11}) {
    std::string burst;
    for (std::size_t i = 0; i < kRecords * 16384; ++i) burst += static_cast<char>(i * 13 + i / 16384 + before);
    const std::string_view all(burst);
    // All of it waits in the socket when the client's receiving thread starts, which then
    // takes it in one go.
    LibraryEnds e = library_ends([&](LibraryServer& s) {
      for (std::size_t i = 0; i < before; ++i) ASSERT_TRUE(s.write(all.substr(i * 16384, 16384)));
      ASSERT_EQ(SSL_key_update(s.ssl, SSL_KEY_UPDATE_REQUESTED), 1);
      ASSERT_TRUE(s.write(all.substr(before * 16384)));
    });
    ASSERT_TRUE(e.client) << e.client.error().text();
    EXPECT_EQ(read_some(**e.client, burst.size()), burst) << before;
    ASSERT_TRUE((*e.client)->write(base::to_bytes("after")));
    EXPECT_EQ(e.server->read(5), "after") << before;
    EXPECT_EQ(e.server->key_updates_received, 1) << before;
  }
}

// Bytes that are no record of the peer's, arriving after its handshake: the read fails with a
// clear error, again on the next read, and nothing else breaks.
TEST(TlsStream, OwnRecordsRefuseWhatThePeerDidNotSeal) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* error;  // empty: reads as the end
  };
  auto record = [](std::string head, std::size_t body) { return head + std::string(body, 'A'); };
  const Case cases[] = {
      {"sealed under no key of the peer's", record(std::string("\x17\x03\x03\x00\x20", 5), 32),
       "read: bad TLS record: it does not authenticate"},
      {"not application data on the outside", record(std::string("\x16\x03\x03\x00\x20", 5), 32),
       "read: bad TLS record"},
      {"longer than a record can be", record(std::string("\x17\x03\x03\x41\x11", 5), 0), "read: bad TLS record"},
      {"too short to hold a tag", record(std::string("\x17\x03\x03\x00\x08", 5), 8), "read: bad TLS record"},
      {"cut off by the end of the connection", record(std::string("\x17\x03\x03\x00\x40", 5), 10), ""},
  };
  for (const auto& c : cases) {
    LibraryEnds e = library_ends();
    ASSERT_TRUE(e.client) << c.name << ": " << e.client.error().text();
    ASSERT_TRUE(e.server->write("ok"));
    EXPECT_EQ(read_some(**e.client, 2), "ok") << c.name;
    ASSERT_EQ(::send(e.server->fd, c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(c.bytes.size()));
    ::shutdown(e.server->fd, SHUT_WR);
    for (int again = 0; again < 2; ++again) {
      std::uint8_t b;
      auto r = (*e.client)->read(std::span(&b, 1));
      if (*c.error == '\0') {
        ASSERT_TRUE(r) << c.name << ": " << r.error().text();
        EXPECT_EQ(*r, 0u) << c.name;
      } else {
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().text(), c.error) << c.name;
      }
    }
    EXPECT_TRUE((*e.client)->close()) << c.name;
  }
}

// Records the peer did seal but that break the rules: the read fails with a clear error, a write
// after it fails too, and the peer gets the alert that says why before the connection ends (none
// when it sent a fatal alert itself).
TEST(TlsStream, OwnRecordsEndTheConnectionOnRecordsThatBreakTheRules) {
  using Record = std::pair<std::uint8_t, std::string>;
  const std::string key_update("\x18\x00\x00\x01\x00", 5);
  struct Case {
    const char* name;
    std::vector<Record> records;
    const char* error;  // empty: reads as the end
    std::uint8_t alert;
  };
  const Case cases[] = {
      {"a key update that does not end its record", {{22, key_update + std::string("\x04\x00\x00\x00", 4)}},
       "read: TLS key update not at the end of its record", kTlsUnexpectedMessage},
      {"a key update asking for more than one", {{22, std::string("\x18\x00\x00\x01\x02", 5)}},
       "read: bad TLS key update request 2", kTlsIllegalParameter},
      {"a handshake message a server may not send now", {{22, std::string("\x0d\x00\x00\x00", 4)}},
       "read: unexpected TLS handshake message 13", kTlsUnexpectedMessage},
      {"an empty handshake record", {{22, ""}}, "read: empty TLS handshake record", kTlsUnexpectedMessage},
      {"data between the pieces of a handshake message", {{22, std::string("\x04\x00\x00\x08\x01", 5)}, {23, "x"}},
       "read: TLS record inside a handshake message", kTlsUnexpectedMessage},
      {"an alert of the wrong length", {{21, std::string("\x02", 1)}}, "read: bad TLS alert", kTlsDecodeError},
      {"a record of no known type", {{24, "x"}}, "read: unexpected TLS record", kTlsUnexpectedMessage},
      // The test's sealer keeps the old key after the update: the next record is under it.
      {"a record under the key the peer gave up", {{22, key_update}, {23, "x"}},
       "read: bad TLS record: it does not authenticate", kTlsBadRecordMac},
      {"the peer's own fatal alert", {{21, std::string("\x02\x28", 2)}},
       "read: the peer ended the connection with TLS alert 40", 0},
      {"a cancel, then the close", {{21, std::string("\x01\x5a", 2)}, {21, std::string("\x01\x00", 2)}}, "", 0},
  };
  for (const auto& c : cases) {
    LibraryEnds e = library_ends({}, false);
    ASSERT_TRUE(e.client) << c.name << ": " << e.client.error().text();
    auto& server = *e.server;
    const auto suite = static_cast<std::uint16_t>(SSL_CIPHER_get_protocol_id(SSL_get_current_cipher(server.ssl)));
    auto sealing = TlsRecordKeys::make(suite, server.server_secret);
    ASSERT_TRUE(sealing) << c.name;
    std::string wire;
    for (const auto& [type, content] : std::vector<Record>{{23, "ok"}}) {
      std::uint8_t out[64];
      wire.append(reinterpret_cast<char*>(out), *sealing->seal(type, base::to_bytes(content), out));
    }
    for (const auto& [type, content] : c.records) {
      std::uint8_t out[64];
      auto n = sealing->seal(type, base::to_bytes(content), out);
      ASSERT_TRUE(n) << c.name;
      wire.append(reinterpret_cast<char*>(out), *n);
    }
    ASSERT_EQ(::send(server.fd, wire.data(), wire.size(), MSG_NOSIGNAL), static_cast<ssize_t>(wire.size()));
    auto& client = **e.client;
    EXPECT_EQ(read_some(client, 2), "ok") << c.name;
    std::uint8_t b;
    auto r = client.read(std::span(&b, 1));
    if (*c.error == '\0') {
      ASSERT_TRUE(r) << c.name << ": " << r.error().text();
      EXPECT_EQ(*r, 0u) << c.name;
      continue;
    }
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text(), c.error) << c.name;
    EXPECT_FALSE(client.write(base::to_bytes("late"))) << c.name;

    // What the client sent before the end: its alert, sealed with its first key, or nothing.
    std::string got;
    char buf[256];
    for (ssize_t n; (n = ::recv(server.fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<std::size_t>(n));
    if (c.alert == 0) {
      EXPECT_EQ(got.size(), 0u) << c.name;
      continue;
    }
    auto opening = TlsRecordKeys::make(suite, server.client_secret);
    ASSERT_TRUE(opening) << c.name;
    ASSERT_EQ(got.size(), kTlsRecordHeader + 2 + 1 + kTlsTagSize) << c.name;
    std::array<std::uint8_t, kTlsRecordHeader> header;
    std::memcpy(header.data(), got.data(), header.size());
    std::span<std::uint8_t> body(reinterpret_cast<std::uint8_t*>(got.data()) + kTlsRecordHeader,
                                 got.size() - kTlsRecordHeader);
    auto alert = opening->open(header, body);
    ASSERT_TRUE(alert) << c.name;
    EXPECT_EQ(alert->type, kTlsAlert) << c.name;
    ASSERT_EQ(alert->size, 2u) << c.name;
    EXPECT_EQ(body[0], 2) << c.name;
    EXPECT_EQ(body[1], c.alert) << c.name;
  }
}

// Writes of every size around a record and a batch, each sealed as the library would cut it:
// the peer gets every byte, in order.
TEST(TlsStream, OwnRecordsCarryWritesOfEverySize) {
  Ends e = unchecked_ends();
  ASSERT_TRUE(e.client && e.server);
  ASSERT_TRUE((*e.client)->start_pumps() && (*e.server)->start_pumps());
  ASSERT_TRUE((*e.client)->own_records());
  const std::size_t record = 16384;
  const std::size_t sizes[] = {0, 1, record - 1, record, record + 1, 7 * record, 8 * record, 8 * record + 1,
                               32 * record, 32 * record + 17, 97 * record + 5};
  std::string all;
  for (std::size_t n : sizes) {
    std::string w(n, '\0');
    for (std::size_t i = 0; i < n; ++i) w[i] = static_cast<char>((all.size() + i) * 31 + (all.size() + i) / 4093);
    all += w;
  }
  auto writer = std::async(std::launch::async, [&] {
    std::size_t at = 0;
    for (std::size_t n : sizes) {
      if (!(*e.client)->write(base::to_bytes(std::string_view(all).substr(at, n)))) return false;
      at += n;
    }
    return true;
  });
  EXPECT_EQ(read_some(**e.server, all.size()), all);
  EXPECT_TRUE(writer.get());
}

// A long run of writes, each right after the one before, with the sending thread taking the
// queue all the while as each write seals onto it: every byte arrives, once and in order. Each
// write starts with its number, so that one lost, repeated or swapped shows.
TEST(TlsStream, OwnRecordsCarryALongRunOfWritesWhole) {
  Ends e = unchecked_ends();
  ASSERT_TRUE(e.client && e.server);
  ASSERT_TRUE((*e.client)->start_pumps() && (*e.server)->start_pumps());
  ASSERT_TRUE((*e.client)->own_records());
  const std::size_t sizes[] = {9, 1000, 5000, 16384, 2 * 16384 + 1};
  constexpr std::size_t kWrites = 4000;
  std::string pattern(TlsSealer::kBatch, '\0');
  for (std::size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<char>((i * 2654435761u) >> 13);
  auto stamped = [&](std::size_t w) {
    std::string out = pattern.substr(0, sizes[w % std::size(sizes)]);
    for (std::size_t i = 0; i < 8 && i < out.size(); ++i) out[i] = static_cast<char>(w >> (8 * i));
    return out;
  };
  auto writer = std::async(std::launch::async, [&] {
    for (std::size_t w = 0; w < kWrites; ++w) {
      if (!(*e.client)->write(base::to_bytes(stamped(w)))) return false;
    }
    return true;
  });
  // What arrives, write by write.
  std::size_t w = 0, at = 0;
  std::string expected = stamped(0), buf(TlsSealer::kBatch, '\0');
  bool whole = true;
  while (w < kWrites && whole) {
    auto r = (*e.server)->read(std::span(reinterpret_cast<std::uint8_t*>(buf.data()), buf.size()));
    if (!r || *r == 0) break;
    for (std::size_t used = 0; used < *r && whole;) {
      const std::size_t n = std::min(*r - used, expected.size() - at);
      whole = std::memcmp(buf.data() + used, expected.data() + at, n) == 0;
      used += n;
      at += n;
      if (at == expected.size() && ++w < kWrites) {
        expected = stamped(w);
        at = 0;
      }
    }
  }
  EXPECT_TRUE(whole) << "write " << w << " differs at byte " << at;
  EXPECT_EQ(w, kWrites);
  EXPECT_TRUE(writer.get());
}

}  // namespace
}  // namespace crypto
