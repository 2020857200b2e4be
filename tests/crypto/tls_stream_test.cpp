// Mutual TLS over connected sockets: our two ends against each other, and against the openssl
// command as an independent peer.
#include "crypto/tls_stream.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <thread>

#include "openssl_cli.h"

namespace crypto {
namespace {

// tests/tools/test-ca output, made once for the whole program.
const crypto_test::ScratchDir& pki() {
  static crypto_test::ScratchDir dir;
  static const bool made = [] {
    std::string cmd = "'" VARNIC_SOURCE_DIR "/tests/tools/test-ca' '" + dir.file("") + "' >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
  }();
  if (!made) std::abort();
  return dir;
}

TlsOptions end_options(const char* cert, const char* trusted) {
  TlsOptions o;
  o.certificate_pem = pki().read_text(std::string(cert) + ".pem");
  o.private_key_pem = pki().read_text(std::string(cert) + ".key");
  o.trusted_pems = {pki().read_text(trusted)};
  return o;
}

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

TEST_P(TlsStreamBoth, WhatWasWrittenBeforeCloseArrivesBeforeTheEnd) {
  TlsOptions client = end_options("client", "ca.pem");
  client.verify_host_name = false;
  Ends e = handshake(client, end_options("server", "ca.pem"));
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
  TlsOptions client = end_options("client", "ca.pem");
  client.verify_host_name = false;
  Ends e = handshake(client, end_options("server", "ca.pem"));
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
  client.verify_host_name = false;
  client.write_stall_limit = std::chrono::milliseconds(200);
  Ends e = handshake(client, end_options("server", "ca.pem"));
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
  TlsOptions client = end_options("client", "ca.pem");
  client.verify_host_name = false;
  Ends e = handshake(client, end_options("server", "ca.pem"));
  ASSERT_TRUE(e.client && e.server);
  pump(e);
  auto& c = **e.client;
  base::Bytes big(64 << 20, 'w');
  auto writer = std::async(std::launch::async, [&] { return c.write(big); });
  // Behind the blocked writer a write with a deadline gives up, and the connection stays.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto late = c.write(base::to_bytes("x"), std::chrono::steady_clock::now() + std::chrono::milliseconds(100));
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

// openssl s_server requiring a client certificate, answering each line reversed. It picks its
// own port and names it, so no other test's server can be reached by mistake.
TEST(TlsStream, TalksToOpensslAsAnIndependentPeer) {
  std::string cmd = "cd '" + pki().file("") +
                    "' && exec openssl s_server -accept 127.0.0.1:0 -cert server.pem -key server.key -CAfile ca.pem"
                    " -Verify 1 -verify_return_error -rev -naccept 1 2>/dev/null";
  FILE* server = ::popen(cmd.c_str(), "r");
  ASSERT_NE(server, nullptr);
  int port = 0;
  char line[256];
  while (port == 0 && std::fgets(line, sizeof line, server) != nullptr) {
    std::sscanf(line, "ACCEPT 127.0.0.1:%d", &port);
  }
  ASSERT_GT(port, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  TlsOptions o = end_options("client", "ca.pem");
  o.server_name = "127.0.0.1";
  auto stream = TlsStream::client(fd, o);
  ASSERT_TRUE(stream) << stream.error().text();
  ASSERT_TRUE((*stream)->write(base::to_bytes("tunnel\n")));
  EXPECT_EQ(read_some(**stream, 7), "lennut\n");
  (void)(*stream)->close();
  stream->reset();
  ::pclose(server);  // -naccept 1: the server ends with our connection
}

}  // namespace
}  // namespace crypto
