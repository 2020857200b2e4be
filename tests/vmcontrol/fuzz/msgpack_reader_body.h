// One input through the MessagePack reader: into an Any, into the four wire records and into
// the client's handshake record, the one read before the peer is known; and through the
// sealed-frame opener, which reads every later message before its tag is checked. Shared
// by the libFuzzer target and the ordinary test that replays the committed corpus, so every
// input the fuzzer kept is checked under the sanitizers of `make test` too. Whatever the input,
// reading must end in a value or an error; what decodes must encode again and read back the
// same.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "vmcontrol/secure/handshake.h"
#include "vmcontrol/wire/errors.h"
#include "vmcontrol/wire/msgpack.h"
#include "vmcontrol/wire/records.h"

namespace vmcontrol::fuzzing {

template <typename T>
inline void round_trip(std::span<const std::uint8_t> in) {
  T v{};
  if (!wire::decode(in, v)) return;
  auto bytes = wire::encode(v);
  if (!bytes) return;  // a value the writer refuses (a time whose year no text can hold)
  T again{};
  if (!wire::decode(*bytes, again)) std::abort();
  auto twice = wire::encode(again);
  if (!twice || *twice != *bytes) std::abort();
}

// A fixed key and counter: what is fuzzed is the reading of the frame, which comes before the
// tag is checked; the input as plaintext must come back out of its own sealed frame.
inline void open_and_seal(std::span<const std::uint8_t> in) {
  const base::Bytes key(32, 0x5a);
  const base::Bytes nonce(kNonceSize, 0);
  CipherHalf opener{key, nonce};
  base::Bytes frame(in.begin(), in.end());
  if (auto plain = opener.open_frame(frame)) {
    if (plain->data() < frame.data() || plain->data() + plain->size() > frame.data() + frame.size()) std::abort();
  }
  CipherHalf sealer{key, nonce};
  auto sealed = sealer.seal_frame(in);
  if (!sealed) std::abort();
  CipherHalf reader{key, nonce};
  auto opened = reader.open_frame(*sealed);
  if (!opened || !std::equal(opened->begin(), opened->end(), in.begin(), in.end())) std::abort();
}

inline void read_one(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> in(data, size);
  round_trip<wire::Any>(in);
  round_trip<Request>(in);
  round_trip<Reply>(in);
  round_trip<StreamChunk>(in);
  round_trip<VMError>(in);
  round_trip<ClientHandshake>(in);
  open_and_seal(in);
}

}  // namespace vmcontrol::fuzzing
