// One input through the MessagePack reader: into an Any and into the four wire records. Shared
// by the libFuzzer target and the ordinary test that replays the committed corpus, so every
// input the fuzzer kept is checked under the sanitizers of `make test` too. Whatever the input,
// reading must end in a value or an error; what decodes must encode again and read back the
// same.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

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

inline void read_one(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> in(data, size);
  round_trip<wire::Any>(in);
  round_trip<Request>(in);
  round_trip<Reply>(in);
  round_trip<StreamChunk>(in);
  round_trip<VMError>(in);
}

}  // namespace vmcontrol::fuzzing
