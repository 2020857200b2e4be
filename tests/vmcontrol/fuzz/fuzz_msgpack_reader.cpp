// libFuzzer over the MessagePack reader (`make fuzz`).
#include "msgpack_reader_body.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vmcontrol::fuzzing::read_one(data, size);
  return 0;
}
