// The wire of the relay yardsticks (minimal_relay.cpp, pipe_relay.cpp), written apart from the
// program's code: records of up to 16 KiB of content sealed with AES-256-GCM, a 5-byte header as
// the additional data and a counter as the nonce, and the one way both ends serve.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "../common/yardstick.h"

namespace relay_wire {

using yardstick::die;
using yardstick::send_all;

// A full record takes 5 + 16384 + 16 = 16405 bytes (kRecord), and a shorter one of n content bytes
// takes n + 21. A batch is 32 records, so 32 * 16384 = 524288 bytes of content.
constexpr std::size_t kContent = 16384, kHeader = 5, kTag = 16, kBatch = 32;
constexpr std::size_t kRecord = kHeader + kContent + kTag;

// `key` and `cipher` are shared by the whole process. serve sets both before it starts a thread
// and they are only read after that, so the relay threads take no lock.
inline unsigned char key[32];
inline bool cipher = true;

// The counter fills the last eight bytes, highest byte first, and the first four stay zero: seq
// 258 gives out[10] = 1 and out[11] = 2.
inline void nonce(std::uint64_t seq, unsigned char out[12]) {
  std::memset(out, 0, 12);
  for (int i = 0; i < 8; ++i) out[11 - i] = static_cast<unsigned char>(seq >> (8 * i));
}

// The state of one direction of one connection. The counter does not travel in the record: both
// ends start at 0 and add one per record, so records must be opened in the order they were sealed.
// The struct owns `ctx` and must not be copied, or it would be freed twice.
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
inline void seal_record(Cipher& c, const unsigned char* in, std::size_t n, unsigned char* rec) {
  // The length in the header counts content and tag but not the header itself: a full record has
  // 16384 + 16 = 16400, bytes 0x40 and 0x10.
  const std::size_t len = n + kTag;
  const unsigned char header[kHeader] = {23, 3, 3, static_cast<unsigned char>(len >> 8),
                                         static_cast<unsigned char>(len)};
  std::memcpy(rec, header, kHeader);
  // The tag's place is still filled, with zeros, so records keep the same size and framing with or
  // without the cipher.
  if (!cipher) {
    std::memcpy(rec + kHeader, in, n);
    std::memset(rec + kHeader + n, 0, kTag);
    return;
  }
  unsigned char iv[12];
  nonce(c.seq++, iv);
  int out = 0;
  // The order is fixed by GCM: nonce, then the header (a null output marks it as additional data),
  // then the content. The tag can be fetched only after the final call, which itself writes no
  // bytes in this mode.
  if (EVP_EncryptInit_ex(c.ctx, nullptr, nullptr, nullptr, iv) != 1 ||
      EVP_EncryptUpdate(c.ctx, nullptr, &out, rec, kHeader) != 1 ||
      EVP_EncryptUpdate(c.ctx, rec + kHeader, &out, in, static_cast<int>(n)) != 1 ||
      EVP_EncryptFinal_ex(c.ctx, rec + kHeader + n, &out) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, kTag, rec + kHeader + n) != 1)
    die("seal");
}

// `n` is the content's length without the tag. The caller must hold the whole record at `rec` and
// have room for `n` bytes at `out_bytes`.
inline void open_record(Cipher& c, unsigned char* rec, std::size_t n, unsigned char* out_bytes) {
  if (!cipher) {
    std::memcpy(out_bytes, rec + kHeader, n);
    return;
  }
  unsigned char iv[12];
  nonce(c.seq++, iv);
  int out = 0;
  // Content is written to `out_bytes` before the final call checks the tag, so a failure ends the
  // process here and the caller never sends those bytes on.
  if (EVP_DecryptInit_ex(c.ctx, nullptr, nullptr, nullptr, iv) != 1 ||
      EVP_DecryptUpdate(c.ctx, nullptr, &out, rec, kHeader) != 1 ||
      EVP_DecryptUpdate(c.ctx, out_bytes, &out, rec + kHeader, static_cast<int>(n)) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, kTag, rec + kHeader + n) != 1 ||
      EVP_DecryptFinal_ex(c.ctx, out_bytes + n, &out) != 1) {
    std::fprintf(stderr, "relay: a record did not open\n");
    std::exit(1);
  }
}

inline void copy_back(int from, int to) {
  unsigned char buf[4096];
  ssize_t n;
  while ((n = ::recv(from, buf, sizeof buf, 0)) > 0)
    if (!send_all(to, buf, static_cast<std::size_t>(n))) break;
  ::shutdown(to, SHUT_WR);
}

inline sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  return a;
}

// The length check comes first, so that each two-digit read stays inside the string.
inline bool read_key(const char* hex) {
  if (std::strlen(hex) != 64) return false;
  for (int i = 0; i < 32; ++i) {
    unsigned v = 0;
    if (std::sscanf(hex + 2 * i, "%2x", &v) != 1) return false;
    key[i] = static_cast<unsigned char>(v);
  }
  return true;
}


// Serves as one end: "PORT n" printed, then for every accepted connection a connection to the
// next port and `forward(in, out, sealing)` for the way out (the way back only copies), until
// standard input ends.
template <typename Forward>
int serve(const char* name, int argc, char** argv, Forward forward) {
  // read_key stands last so that argv[3] is touched only once argc covers it; when it succeeds it
  // has also filled `key`.
  if (argc < 4 || (std::strcmp(argv[1], "seal") != 0 && std::strcmp(argv[1], "open") != 0) || !read_key(argv[3])) {
    std::fprintf(stderr, "usage: %s seal|open NEXT-PORT KEY-HEX [--no-cipher]\n", name);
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
  // Without the flush the line could sit in the buffer when stdout is a pipe, and whoever waits
  // for the port would go on waiting.
  std::fflush(stdout);
  std::thread([] {
    char b[64];
    while (::read(0, b, sizeof b) > 0) {
    }
    // Ends the process at once, without running static destructors under the detached threads.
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
    // Both threads use the two sockets, but each shuts for writing only the one it sends to, so
    // one direction can end while the other goes on. The descriptors are captured by value because
    // they are locals of this pass of the loop.
    std::thread([=] { forward(in, out, sealing); }).detach();
    std::thread([=] { copy_back(out, in); }).detach();
  }
}

}  // namespace relay_wire
