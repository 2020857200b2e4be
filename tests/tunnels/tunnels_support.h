// Fixtures for the tunnel tests: TLS material from tests/tools/test-ca, connected TLS pairs on
// loopback, a raw peer that reads and writes hand-made frames, an echo server, and captured
// log lines.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support.h"
#include "base/hex.h"
#include "base/log.h"
#include "crypto/tls_stream.h"
#include "tunnels/logger.h"
#include "tunnels/tcp.h"

namespace tunnels_test {

using test_support::eventually;
using test_support::read_file;

// The test CA's files, made once per test program in a folder removed at exit.
struct Certs {
  std::string ca, server_cert, server_key, client_cert, client_key, other_ca, other_key;
};

inline const Certs& certs() {
  static const Certs c = [] {
    const test_support::TempDir temp("tunnels-ca");
    const std::filesystem::path& dir = temp.path();
    std::string cmd = "'" VARNIC_SOURCE_DIR "/tests/tools/test-ca' '" + dir.string() + "'";
    if (std::system(cmd.c_str()) != 0) std::abort();
    Certs out{read_file(dir / "ca.pem"),          read_file(dir / "server.pem"), read_file(dir / "server.key"),
              read_file(dir / "client.pem"),      read_file(dir / "client.key"), read_file(dir / "other-ca.pem"),
              read_file(dir / "other-ca.key")};
    return out;
  }();
  return c;
}

inline crypto::TlsOptions server_tls() {
  crypto::TlsOptions o;
  o.certificate_pem = certs().server_cert;
  o.private_key_pem = certs().server_key;
  o.trusted_pems = {certs().ca};
  return o;
}

inline crypto::TlsOptions client_tls() {
  crypto::TlsOptions o;
  o.certificate_pem = certs().client_cert;
  o.private_key_pem = certs().client_key;
  o.trusted_pems = {certs().ca};
  o.server_name = "127.0.0.1";
  return o;
}

// A TLS client connection to 127.0.0.1:`port`.
inline base::Result<std::unique_ptr<crypto::TlsStream>> dial_tls(std::uint16_t port,
                                                                 const crypto::TlsOptions& o = client_tls()) {
  auto tcp = tunnels::dial_tcp("127.0.0.1", port, std::chrono::seconds(10));
  if (!tcp) return base::fail(tcp.error());
  return crypto::TlsStream::client((*tcp)->release(), o);
}

struct TlsPair {
  std::shared_ptr<crypto::TlsStream> client;
  std::shared_ptr<crypto::TlsStream> server;
};

// Both ends of one loopback TLS connection, handshakes done.
inline TlsPair tls_pair(const crypto::TlsOptions& client = client_tls(), const crypto::TlsOptions& server = server_tls()) {
  auto listener = tunnels::TcpListener::listen(tunnels::ltcp_addr(0));
  if (!listener) std::abort();
  TlsPair pair;
  std::thread accept([&] {
    auto conn = (*listener)->accept();
    if (!conn) return;
    auto s = crypto::TlsStream::server((*conn)->release(), server);
    if (s) pair.server = std::move(*s);
  });
  auto c = dial_tls((*listener)->port(), client);
  accept.join();
  if (c) pair.client = std::move(*c);
  return pair;
}

inline std::string hex(const base::Bytes& b) { return base::to_hex(b); }

inline base::Bytes unhex(std::string_view h) {
  base::Bytes out;
  std::string clean;
  for (char c : h) {
    if (c != ' ') clean += c;
  }
  for (std::size_t i = 0; i + 1 < clean.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(clean.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// One end of a TLS connection that speaks the framing by hand.
class RawPeer {
 public:
  explicit RawPeer(std::shared_ptr<crypto::TlsStream> s) : s_(std::move(s)) {}
  // Exactly n bytes, or fewer when the stream ends first.
  base::Bytes read(std::size_t n) {
    base::Bytes out(n);
    std::size_t got = 0;
    while (got < n) {
      auto r = s_->read(std::span(out).subspan(got));
      if (!r || *r == 0) break;
      got += *r;
    }
    out.resize(got);
    return out;
  }
  std::string read_hex(std::size_t n) { return hex(read(n)); }
  void write(const base::Bytes& b) { ASSERT_TRUE(s_->write(b)); }
  void write_hex(std::string_view h) { write(unhex(h)); }
  // True when the stream has ended (nothing more arrives).
  bool at_end() {
    std::uint8_t b;
    auto r = s_->read(std::span(&b, 1));
    return !r || *r == 0;
  }
  crypto::TlsStream& stream() { return *s_; }

 private:
  std::shared_ptr<crypto::TlsStream> s_;
};

// Lines written through a tunnel logger.
class LineLog {
 public:
  tunnels::logger at(tunnels::LogLevel level) {
    return tunnels::logger{level, [this](std::string_view line) {
                             std::lock_guard lock(mu_);
                             lines_.emplace_back(line);
                           }};
  }
  bool contains(std::string_view text) const {
    std::lock_guard lock(mu_);
    for (const auto& l : lines_) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }
  std::string all() const {
    std::lock_guard lock(mu_);
    std::string out;
    for (const auto& l : lines_) out += l + "\n";
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// The process log sent to a scratch file while this object lives.
class ProcessLog {
 public:
  ProcessLog() {
    path_ = std::filesystem::temp_directory_path() / ("tunnels-log-" + std::to_string(::getpid()) + "-" +
                                                      std::to_string(counter()++) + ".log");
    if (!base::set_log_file(path_.string())) std::abort();
  }
  ~ProcessLog() {
    base::reset_log_to_stderr();
    std::filesystem::remove(path_);
  }
  std::string text() const { return read_file(path_); }
  bool contains(std::string_view s) const { return text().find(s) != std::string::npos; }

 private:
  static std::atomic<int>& counter() {
    static std::atomic<int> c{0};
    return c;
  }
  std::filesystem::path path_;
};

// Reads until the end of the peer's data (or an error).
inline std::string read_all(tunnels::TcpConn& c) {
  std::string out;
  std::vector<std::uint8_t> buf(65536);
  for (;;) {
    auto n = c.read(buf);
    if (!n || *n == 0) return out;
    out.append(buf.begin(), buf.begin() + static_cast<long>(*n));
  }
}

// Up to `n` bytes from the socket `fd`: fewer when its data ends or a receive fails first (a
// reset, a receive time limit set on it).
inline std::string receive(int fd, std::size_t n) {
  std::string got;
  char buf[65536];
  while (got.size() < n) {
    const ssize_t r = ::recv(fd, buf, std::min(sizeof buf, n - got.size()), 0);
    if (r <= 0) break;
    got.append(buf, static_cast<std::size_t>(r));
  }
  return got;
}

// One round trip of `text` over `fd`, a connection to an echo service, which is then closed:
// how long it took since `start`, or nothing when the answer was not `text` or any step took
// longer than `bound`.
inline std::optional<std::chrono::milliseconds> echo_round_trip(int fd, const std::string& text,
                                                                std::chrono::milliseconds bound,
                                                                std::chrono::steady_clock::time_point start) {
  timeval tv{static_cast<time_t>(bound.count() / 1000), static_cast<suseconds_t>(bound.count() % 1000 * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  std::string got;
  if (::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size())) {
    got = receive(fd, text.size());
  }
  ::close(fd);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  if (got != text || took > bound) return std::nullopt;
  return took;
}

// A loopback server that echoes every connection and, at the end of the client's data, shuts
// its own writing side down.
class EchoServer {
 public:
  EchoServer() {
    auto l = tunnels::TcpListener::listen(tunnels::ltcp_addr(0));
    if (!l) std::abort();
    listener_ = std::move(*l);
    thread_ = std::thread([this] {
      for (;;) {
        auto c = listener_->accept();
        if (!c) return;
        ++accepted_;
        std::shared_ptr<tunnels::TcpConn> conn = std::move(*c);
        std::lock_guard lock(mu_);
        workers_.emplace_back([conn] {
          std::vector<std::uint8_t> buf(65536);
          for (;;) {
            auto n = conn->read(buf);
            if (!n || *n == 0) break;
            if (!conn->write_all(std::span(buf).first(*n))) break;
          }
          (void)conn->shutdown_write();
        });
      }
    });
  }
  ~EchoServer() {
    (void)listener_->close();
    thread_.join();
    std::lock_guard lock(mu_);
    for (auto& w : workers_) w.join();
  }
  std::uint16_t port() const { return listener_->port(); }
  int accepted() const { return accepted_; }

 private:
  std::unique_ptr<tunnels::TcpListener> listener_;
  std::atomic<int> accepted_{0};
  std::mutex mu_;
  std::vector<std::thread> workers_;
  std::thread thread_;
};

}  // namespace tunnels_test
