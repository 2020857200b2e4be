// The cost of one small frame's seal and open through crypto::GcmContext, as the secure
// channel makes them: one context per direction under a key kept across frames, the nonce a
// 12-byte big-endian counter moved on by one after each frame.
//
//   gcm_frames_bench PAIRS [SIZE]
//
// Seals and opens PAIRS frames of SIZE bytes (64 by default) and prints "gcm-frame-pair N ns".
// Deterministic in its instructions, so `valgrind --tool=callgrind` of two runs with different
// PAIRS gives the instructions of one pair without the start-up (bench/crypto/README.md).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "crypto/aes_gcm.h"

namespace {

void next_nonce(crypto::Bytes& nonce) {
  for (std::size_t i = nonce.size(); i-- > 0;) {
    if (++nonce[i] != 0) return;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: gcm_frames_bench PAIRS [SIZE]\n");
    return 2;
  }
  const long pairs = std::strtol(argv[1], nullptr, 10);
  const std::size_t size = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 64;
  const crypto::Bytes key(32, 0x42);
  crypto::Bytes seal_nonce(crypto::kGcmNonceSize, 0), open_nonce(crypto::kGcmNonceSize, 0);
  seal_nonce[3] = open_nonce[3] = 9;
  crypto::Bytes frame(size, 7), tag(crypto::kGcmTagSize);
  crypto::GcmContext sealer, opener;
  const auto start = std::chrono::steady_clock::now();
  for (long i = 0; i < pairs; ++i) {
    if (!sealer.encrypt_into(key, seal_nonce, frame, frame, tag)) return 1;
    if (!opener.decrypt_into(key, open_nonce, frame, tag, frame)) {
      std::fprintf(stderr, "gcm_frames_bench: frame %ld did not open\n", i);
      return 1;
    }
    next_nonce(seal_nonce);
    next_nonce(open_nonce);
  }
  const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
  if (frame != crypto::Bytes(size, 7)) {
    std::fprintf(stderr, "gcm_frames_bench: the frames did not come back as sealed\n");
    return 1;
  }
  std::printf("gcm-frame-pair %.1f ns\n", pairs > 0 ? ns / static_cast<double>(pairs) : 0.0);
  return 0;
}
