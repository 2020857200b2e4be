// The tunnel's yardstick: about the least a pair of relay ends with the tunnel's cipher can be,
// written apart from the program's code. The sealing end accepts local connections and, for each,
// connects to the opening end, which connects on to the target port: three loopback connections
// in series, as through the tunnel. Per connection and direction one thread receives up to
// 512 KiB, seals it as records of 16 KiB of content with AES-256-GCM (a 5-byte header as the
// additional data, the nonce a counter) and sends them with one send; the opening end receives,
// opens each whole record and sends what it opened with one send. The way back only copies (it
// carries nothing but the end). Each forwarded connection has its own connection between the
// ends and its own threads: no multiplexing, no handshake, no flow of its own, so the yardstick
// is kinder to itself than the tunnel can be. With --no-cipher each record is copied instead of
// sealed (the same copies), which leaves the relays' own cost.
//
//   minimal-relay seal|open NEXT-PORT KEY-HEX [--no-cipher]
//       prints "PORT n" and serves until its standard input ends
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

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

constexpr std::size_t kContent = 16384, kHeader = 5, kTag = 16, kBatch = 32;
constexpr std::size_t kRecord = kHeader + kContent + kTag;

unsigned char key[32];
bool cipher = true;

void nonce(std::uint64_t seq, unsigned char out[12]) {
  std::memset(out, 0, 12);
  for (int i = 0; i < 8; ++i) out[11 - i] = static_cast<unsigned char>(seq >> (8 * i));
}

struct Cipher {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::uint64_t seq = 0;
  explicit Cipher(bool encrypt) {
    if (encrypt) EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, nullptr);
    else EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, nullptr);
  }
  ~Cipher() { EVP_CIPHER_CTX_free(ctx); }
};

// One record of `n` content bytes from `in` at `rec` (header, sealed content, tag).
void seal_record(Cipher& c, const unsigned char* in, std::size_t n, unsigned char* rec) {
  const std::size_t len = n + kTag;
  const unsigned char header[kHeader] = {23, 3, 3, static_cast<unsigned char>(len >> 8),
                                         static_cast<unsigned char>(len)};
  std::memcpy(rec, header, kHeader);
  if (!cipher) {
    std::memcpy(rec + kHeader, in, n);
    std::memset(rec + kHeader + n, 0, kTag);
    return;
  }
  unsigned char iv[12];
  nonce(c.seq++, iv);
  int out = 0;
  if (EVP_EncryptInit_ex(c.ctx, nullptr, nullptr, nullptr, iv) != 1 ||
      EVP_EncryptUpdate(c.ctx, nullptr, &out, rec, kHeader) != 1 ||
      EVP_EncryptUpdate(c.ctx, rec + kHeader, &out, in, static_cast<int>(n)) != 1 ||
      EVP_EncryptFinal_ex(c.ctx, rec + kHeader + n, &out) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, kTag, rec + kHeader + n) != 1)
    die("seal");
}

void open_record(Cipher& c, unsigned char* rec, std::size_t n, unsigned char* out_bytes) {
  if (!cipher) {
    std::memcpy(out_bytes, rec + kHeader, n);
    return;
  }
  unsigned char iv[12];
  nonce(c.seq++, iv);
  int out = 0;
  if (EVP_DecryptInit_ex(c.ctx, nullptr, nullptr, nullptr, iv) != 1 ||
      EVP_DecryptUpdate(c.ctx, nullptr, &out, rec, kHeader) != 1 ||
      EVP_DecryptUpdate(c.ctx, out_bytes, &out, rec + kHeader, static_cast<int>(n)) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, kTag, rec + kHeader + n) != 1 ||
      EVP_DecryptFinal_ex(c.ctx, out_bytes + n, &out) != 1) {
    std::fprintf(stderr, "minimal-relay: a record did not open\n");
    std::exit(1);
  }
}

void seal_forward(int in, int out) {
  Cipher c(true);
  std::vector<unsigned char> plain(kContent * kBatch), sealed(kRecord * kBatch);
  for (;;) {
    ssize_t got = ::recv(in, plain.data(), plain.size(), 0);
    if (got <= 0) break;
    std::size_t at = 0;
    for (std::size_t off = 0; off < static_cast<std::size_t>(got); off += kContent) {
      const std::size_t n = std::min(kContent, static_cast<std::size_t>(got) - off);
      seal_record(c, plain.data() + off, n, sealed.data() + at);
      at += kHeader + n + kTag;
    }
    if (!send_all(out, sealed.data(), at)) break;
  }
  ::shutdown(out, SHUT_WR);
}

void open_forward(int in, int out) {
  Cipher c(false);
  std::vector<unsigned char> sealed(kRecord * kBatch * 2), plain(kContent * kBatch * 2);
  std::size_t have = 0;
  for (;;) {
    ssize_t got = ::recv(in, sealed.data() + have, sealed.size() - have, 0);
    if (got <= 0) break;
    have += static_cast<std::size_t>(got);
    std::size_t at = 0, opened = 0;
    while (have - at >= kHeader) {
      const std::size_t len = (std::size_t{sealed[at + 3]} << 8) | sealed[at + 4];
      if (len < kTag || len > kContent + kTag) die("record length");
      if (have - at < kHeader + len) break;
      open_record(c, sealed.data() + at, len - kTag, plain.data() + opened);
      opened += len - kTag;
      at += kHeader + len;
    }
    std::memmove(sealed.data(), sealed.data() + at, have - at);
    have -= at;
    if (opened > 0 && !send_all(out, plain.data(), opened)) break;
  }
  ::shutdown(out, SHUT_WR);
}

void copy_back(int from, int to) {
  unsigned char buf[4096];
  ssize_t n;
  while ((n = ::recv(from, buf, sizeof buf, 0)) > 0)
    if (!send_all(to, buf, static_cast<std::size_t>(n))) break;
  ::shutdown(to, SHUT_WR);
}

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  return a;
}

bool read_key(const char* hex) {
  if (std::strlen(hex) != 64) return false;
  for (int i = 0; i < 32; ++i) {
    unsigned v = 0;
    if (std::sscanf(hex + 2 * i, "%2x", &v) != 1) return false;
    key[i] = static_cast<unsigned char>(v);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4 || (std::strcmp(argv[1], "seal") != 0 && std::strcmp(argv[1], "open") != 0) || !read_key(argv[3])) {
    std::fprintf(stderr, "usage: minimal-relay seal|open NEXT-PORT KEY-HEX [--no-cipher]\n");
    return 2;
  }
  const bool sealing = std::strcmp(argv[1], "seal") == 0;
  const int next = std::atoi(argv[2]);
  cipher = !(argc > 4 && std::strcmp(argv[4], "--no-cipher") == 0);

  int ls = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = loopback(0);
  socklen_t alen = sizeof a;
  if (ls < 0 || ::bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(ls, 64) != 0 ||
      ::getsockname(ls, reinterpret_cast<sockaddr*>(&a), &alen) != 0)
    die("listen");
  std::printf("PORT %d\n", ntohs(a.sin_port));
  std::fflush(stdout);
  std::thread([] {
    char b[64];
    while (::read(0, b, sizeof b) > 0) {
    }
    std::_Exit(0);
  }).detach();

  for (;;) {
    int in = ::accept(ls, nullptr, nullptr);
    if (in < 0) die("accept");
    int out = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to = loopback(next);
    if (out < 0 || ::connect(out, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) die("connect");
    int one = 1;
    ::setsockopt(out, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::thread([=] { sealing ? seal_forward(in, out) : open_forward(in, out); }).detach();
    std::thread([=] { copy_back(out, in); }).detach();
  }
}
