// Replays the committed fuzzing corpus of the MessagePack reader.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "msgpack_reader_body.h"

namespace {

// read_one reports a broken round trip by aborting, so a bad corpus file ends the whole test
// process instead of failing one check.
TEST(FuzzCorpus, MsgpackReaderReplays) {
  const std::filesystem::path dir = VARNIC_SOURCE_DIR "/tests/vmcontrol/fuzz/corpus/msgpack_reader";
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    SCOPED_TRACE(entry.path().filename().string());
    vmcontrol::fuzzing::read_one(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    ++files;
  }
  // Without this count, an empty corpus folder would pass with nothing replayed.
  EXPECT_GT(files, 0);
}

}  // namespace
