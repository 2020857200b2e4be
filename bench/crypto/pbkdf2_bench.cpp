// The secure channel's key derivation, PBKDF2-HMAC-SHA-256 with the handshake's 100,000
// iterations and 64 bytes of output, beside OpenSSL's own PKCS5_PBKDF2_HMAC on the same inputs
// in the same run.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdint>

#include "crypto/hash.h"

namespace {

constexpr int kIterations = 100000;
constexpr std::size_t kLength = 64;
const std::uint8_t kSecret[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                  17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
const std::uint8_t kSalt[16] = {7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7};

void BM_Pbkdf2Ours(benchmark::State& state) {
  for (auto _ : state) {
    auto key = crypto::pbkdf2_sha256(crypto::ByteView(kSecret), crypto::ByteView(kSalt), kIterations, kLength);
    benchmark::DoNotOptimize(key.data());
  }
}

void BM_Pbkdf2OpenSsl(benchmark::State& state) {
  std::uint8_t key[kLength];
  for (auto _ : state) {
    if (PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(kSecret), sizeof kSecret, kSalt, sizeof kSalt, kIterations,
                          EVP_sha256(), kLength, key) != 1) {
      state.SkipWithError("PKCS5_PBKDF2_HMAC failed");
    }
    benchmark::DoNotOptimize(key);
  }
}

BENCHMARK(BM_Pbkdf2Ours)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Pbkdf2OpenSsl)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
