// Throughput of the encrypted-chunk wrappers (random IV ‖ AES-256-CBC of the padded chunk),
// to hold against `openssl speed -evp aes-256-cbc` (see compare.sh).
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "crypto/aes_cbc.h"
#include "crypto/pkcs7.h"
#include "crypto/random.h"

namespace {

crypto::Bytes random_or_die(std::size_t n) {
  auto b = crypto::random_bytes(n);
  if (!b) std::abort();
  return *b;
}

// Inputs are made once per size and kept, so that the timed loops measure the wrappers in the
// steady state of a long transfer rather than the allocator's first growth of the heap.
const crypto::Bytes& key() {
  static const crypto::Bytes k = random_or_die(32);
  return k;
}

const crypto::Bytes& plaintext(std::int64_t size) {
  static const crypto::Bytes one = random_or_die(1 << 20);
  static const crypto::Bytes eight = random_or_die(8 << 20);
  return size == (1 << 20) ? one : eight;
}

const crypto::Bytes& chunk(std::int64_t size) {
  static const crypto::Bytes one = *crypto::encrypt_aes_cbc_with_rand_iv(plaintext(1 << 20), key());
  static const crypto::Bytes eight = *crypto::encrypt_aes_cbc_with_rand_iv(plaintext(8 << 20), key());
  return size == (1 << 20) ? one : eight;
}

constexpr int kWarmUpCalls = 3;

void BM_EncryptChunk(benchmark::State& state) {
  const crypto::Bytes& plain = plaintext(state.range(0));
  for (int i = 0; i < kWarmUpCalls; ++i) (void)crypto::encrypt_aes_cbc_with_rand_iv(plain, key());
  for (auto _ : state) {
    auto out = crypto::encrypt_aes_cbc_with_rand_iv(plain, key());
    if (!out) state.SkipWithError(out.error().text().c_str());
    benchmark::DoNotOptimize(out->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_DecryptChunk(benchmark::State& state) {
  const crypto::Bytes& encrypted = chunk(state.range(0));
  for (int i = 0; i < kWarmUpCalls; ++i) (void)crypto::decrypt_aes_cbc(encrypted, key());
  for (auto _ : state) {
    auto out = crypto::decrypt_aes_cbc(encrypted, key());
    if (!out) state.SkipWithError(out.error().text().c_str());
    benchmark::DoNotOptimize(out->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

// The cipher chain into a kept buffer, as openssl speed works: the difference to
// BM_EncryptChunk is the cost of a new buffer per chunk.
void BM_EncryptInto(benchmark::State& state) {
  const crypto::Bytes iv = random_or_die(16);
  const crypto::Bytes& plain = plaintext(state.range(0));
  crypto::Bytes out(crypto::pkcs7_padded_len(plain.size()));
  for (auto _ : state) {
    if (!crypto::encrypt_aes_cbc(out, plain, key(), iv)) state.SkipWithError("encrypt failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

// Decryption into a kept buffer, the form a transfer that reuses its chunk buffers takes.
void BM_DecryptChunkInto(benchmark::State& state) {
  const crypto::Bytes& encrypted = chunk(state.range(0));
  crypto::Bytes out(encrypted.size() - 16);
  for (auto _ : state) {
    if (!crypto::decrypt_aes_cbc_into(out, encrypted, key())) state.SkipWithError("decrypt failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

constexpr std::int64_t kMiB = 1 << 20;

BENCHMARK(BM_EncryptChunk)->Arg(1 * kMiB)->Arg(8 * kMiB)->UseRealTime();
BENCHMARK(BM_DecryptChunk)->Arg(1 * kMiB)->Arg(8 * kMiB)->UseRealTime();
BENCHMARK(BM_EncryptInto)->Arg(1 * kMiB)->Arg(8 * kMiB)->UseRealTime();
BENCHMARK(BM_DecryptChunkInto)->Arg(1 * kMiB)->Arg(8 * kMiB)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
