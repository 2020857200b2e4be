#include "base/bytes.h"

#include <gtest/gtest.h>

#include <array>

namespace {

// Each number beside its bytes in network order, with the high bit set in every position so
// that a sign extension or a lost byte shows.
TEST(Bytes, BigEndianRoundTrips) {
  struct Case16 {
    std::uint16_t v;
    std::array<std::uint8_t, 2> b;
  };
  for (const Case16& c : {Case16{0x0000, {0x00, 0x00}}, Case16{0x03e8, {0x03, 0xe8}}, Case16{0x80ff, {0x80, 0xff}},
                          Case16{0xffff, {0xff, 0xff}}}) {
    std::array<std::uint8_t, 2> out{};
    base::store_be16(out.data(), c.v);
    EXPECT_EQ(out, c.b) << c.v;
    EXPECT_EQ(base::load_be16(c.b.data()), c.v) << c.v;
  }
  struct Case32 {
    std::uint32_t v;
    std::array<std::uint8_t, 4> b;
  };
  for (const Case32& c : {Case32{0x00000000, {0x00, 0x00, 0x00, 0x00}}, Case32{0x01020304, {0x01, 0x02, 0x03, 0x04}},
                          Case32{0x80ff7f81, {0x80, 0xff, 0x7f, 0x81}}, Case32{0xffffffff, {0xff, 0xff, 0xff, 0xff}}}) {
    std::array<std::uint8_t, 4> out{};
    base::store_be32(out.data(), c.v);
    EXPECT_EQ(out, c.b) << c.v;
    EXPECT_EQ(base::load_be32(c.b.data()), c.v) << c.v;
  }
}

}  // namespace
