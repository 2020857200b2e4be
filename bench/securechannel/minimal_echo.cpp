// The secure channel's yardstick: about the least a WebSocket echo can be, written apart from
// the program's code. Both ends batch: one read takes all that has arrived, and one write
// carries every answer to it. The server is blocking, one thread per connection: it answers all
// the whole frames of a read in one write. The client sends 64-byte masked binary frames, keeps
// a given number in flight and, for all the echoes one read brings, sends as many new frames in
// one write (as the secure channel's benchmark client does), and counts the echoes.
//
//   minimal-echo serve                    prints "PORT n", serves until its standard input ends
//   minimal-echo client PORT DEPTH SECS   prints "minimal-echo-DEPTH N round-trips/s"
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "../common/yardstick.h"

namespace {

using yardstick::die;
using yardstick::send_all;

// Reads up to the blank line that ends an HTTP head; returns the head, and leaves in `rest`
// whatever came after it.
bool read_head(int fd, std::string& head, std::string& rest) {
  char buf[4096];
  while (head.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0 || head.size() > 65536) return false;
    head.append(buf, static_cast<std::size_t>(n));
  }
  const std::size_t end = head.find("\r\n\r\n") + 4;
  rest = head.substr(end);
  head.resize(end);
  return true;
}

std::string accept_key(const std::string& key) {
  const std::string text = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  unsigned char out[64];
  const int n = EVP_EncodeBlock(out, digest, SHA_DIGEST_LENGTH);
  return std::string(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
}

// One whole frame at the start of `p[0..n)`: its total length, and where its payload starts;
// 0 when it has not all arrived.
std::size_t frame_at(const unsigned char* p, std::size_t n, std::size_t& payload_at, std::uint64_t& len) {
  if (n < 2) return 0;
  len = p[1] & 0x7f;
  std::size_t at = 2;
  if (len == 126) {
    if (n < 4) return 0;
    len = (std::uint64_t{p[2]} << 8) | p[3];
    at = 4;
  } else if (len == 127) {
    if (n < 10) return 0;
    len = 0;
    for (int i = 0; i < 8; ++i) len = (len << 8) | p[2 + i];
    at = 10;
  }
  if (p[1] & 0x80) at += 4;
  payload_at = at;
  if (n - at < len) return 0;
  return at + static_cast<std::size_t>(len);
}

void append_header(std::vector<unsigned char>& out, std::uint64_t len, bool masked) {
  out.push_back(0x82);  // final binary frame
  const unsigned char mask_bit = masked ? 0x80 : 0;
  if (len < 126) {
    out.push_back(static_cast<unsigned char>(len) | mask_bit);
  } else if (len < 65536) {
    out.push_back(126 | mask_bit);
    out.push_back(static_cast<unsigned char>(len >> 8));
    out.push_back(static_cast<unsigned char>(len));
  } else {
    out.push_back(127 | mask_bit);
    for (int i = 7; i >= 0; --i) out.push_back(static_cast<unsigned char>(len >> (8 * i)));
  }
}

void serve_one(int fd) {
  std::string head, rest;
  if (!read_head(fd, head, rest)) {
    ::close(fd);
    return;
  }
  std::string key;
  for (std::size_t at = 0; (at = head.find("\r\n", at)) != std::string::npos;) {
    at += 2;
    const std::size_t colon = head.find(':', at);
    const std::size_t eol = head.find("\r\n", at);
    if (colon == std::string::npos || eol == std::string::npos || colon > eol) continue;
    std::string name = head.substr(at, colon - at);
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name == "sec-websocket-key") {
      key = head.substr(colon + 1, eol - colon - 1);
      key.erase(0, key.find_first_not_of(' '));
      key.erase(key.find_last_not_of(' ') + 1);
    }
  }
  const std::string reply = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                            "Sec-WebSocket-Accept: " + accept_key(key) + "\r\n\r\n";
  if (!send_all(fd, reinterpret_cast<const unsigned char*>(reply.data()), reply.size())) {
    ::close(fd);
    return;
  }
  std::vector<unsigned char> in(rest.begin(), rest.end()), out;
  in.reserve(1 << 16);
  unsigned char buf[1 << 16];
  for (;;) {
    std::size_t used = 0, payload_at = 0;
    std::uint64_t len = 0;
    out.clear();
    while (std::size_t whole = frame_at(in.data() + used, in.size() - used, payload_at, len)) {
      unsigned char* f = in.data() + used;
      if ((f[0] & 0x0f) == 0x8) {  // close
        ::close(fd);
        return;
      }
      const unsigned char* mask = f + payload_at - 4;
      append_header(out, len, false);
      for (std::uint64_t i = 0; i < len; ++i) out.push_back(f[payload_at + i] ^ mask[i & 3]);
      used += whole;
    }
    if (!out.empty() && !send_all(fd, out.data(), out.size())) {
      ::close(fd);
      return;
    }
    in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(used));
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    in.insert(in.end(), buf, buf + n);
  }
  ::close(fd);
}

int listen_loopback(std::uint16_t& port) {
  int ls = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (ls < 0) die("socket");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(ls, 64) != 0) die("listen");
  socklen_t len = sizeof a;
  ::getsockname(ls, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return ls;
}

int serve() {
  std::uint16_t port = 0;
  const int ls = listen_loopback(port);
  std::printf("PORT %u\n", port);
  std::fflush(stdout);
  std::thread([ls] {
    for (;;) {
      const int fd = ::accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::thread(serve_one, fd).detach();
    }
  }).detach();
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  return 0;
}

int client(int port, int depth, double secs) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) die("connect");
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  const std::string hello = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  if (!send_all(fd, reinterpret_cast<const unsigned char*>(hello.data()), hello.size())) die("send");
  std::string head, rest;
  if (!read_head(fd, head, rest) || head.rfind("HTTP/1.1 101", 0) != 0) die("upgrade");
  std::vector<unsigned char> frame;
  append_header(frame, 64, true);
  const unsigned char mask[4] = {0x12, 0x34, 0x56, 0x78};
  frame.insert(frame.end(), mask, mask + 4);
  for (int i = 0; i < 64; ++i) frame.push_back(static_cast<unsigned char>('x') ^ mask[i & 3]);
  std::vector<unsigned char> burst;
  for (int i = 0; i < depth; ++i) burst.insert(burst.end(), frame.begin(), frame.end());
  if (!send_all(fd, burst.data(), burst.size())) die("send");
  std::vector<unsigned char> in(rest.begin(), rest.end());
  unsigned char buf[1 << 16];
  std::uint64_t done = 0;
  const auto start = std::chrono::steady_clock::now();
  const auto end = start + std::chrono::duration<double>(secs);
  for (;;) {
    std::size_t used = 0, payload_at = 0;
    std::uint64_t len = 0;
    int answered = 0;
    while (std::size_t whole = frame_at(in.data() + used, in.size() - used, payload_at, len)) {
      used += whole;
      ++answered;
    }
    in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(used));
    done += static_cast<std::uint64_t>(answered);
    if (std::chrono::steady_clock::now() >= end) break;
    if (answered > 0) {
      burst.clear();
      for (int i = 0; i < answered; ++i) burst.insert(burst.end(), frame.begin(), frame.end());
      if (!send_all(fd, burst.data(), burst.size())) die("send");
    }
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) die("recv");
    in.insert(in.end(), buf, buf + n);
  }
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("minimal-echo-%d %.0f round-trips/s\n", depth, static_cast<double>(done) / took);
  ::close(fd);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "serve") return serve();
  if (mode == "client" && argc > 4) return client(std::atoi(argv[2]), std::atoi(argv[3]), std::atof(argv[4]));
  std::fprintf(stderr, "usage: minimal-echo serve | minimal-echo client PORT DEPTH SECONDS\n");
  return 2;
}
