#include "crypto/pkcs7.h"

#include <gtest/gtest.h>

#include "openssl_cli.h"

namespace {

using crypto::Bytes;

TEST(Pkcs7, PaddedLengthAndPadBytes) {
  struct Case {
    std::size_t length, padded;
  };
  for (Case c : {Case{0, 16}, Case{1, 16}, Case{15, 16}, Case{16, 32}, Case{17, 32}, Case{31, 32},
                 Case{32, 48}}) {
    EXPECT_EQ(crypto::pkcs7_padded_len(c.length), c.padded) << c.length;
    Bytes data(c.length, 0xAB);
    Bytes padded = crypto::pkcs7_pad(data);
    ASSERT_EQ(padded.size(), c.padded) << c.length;
    const std::uint8_t p = static_cast<std::uint8_t>(c.padded - c.length);
    for (std::size_t i = c.length; i < padded.size(); ++i) EXPECT_EQ(padded[i], p) << c.length;
    auto back = crypto::pkcs7_unpad(padded);
    ASSERT_TRUE(back.has_value()) << back.error().text();
    EXPECT_EQ(*back, data);
  }
}

TEST(Pkcs7, UnpadRefusesAnythingButExactPadding) {
  auto block = [](std::initializer_list<std::uint8_t> tail) {
    Bytes b(16 - tail.size(), 0x41);
    b.insert(b.end(), tail);
    return b;
  };
  struct Case {
    const char* what;
    Bytes data;
  };
  const Case bad[] = {
      {"empty", {}},
      {"last byte 3, bytes before it not 3", block({0x07, 0x09, 0x03})},
      {"one pad byte of a run differs", block({0x04, 0x04, 0x05, 0x04})},
      {"last byte 0", block({0x00})},
      {"last byte above the block size", block({0x11})},
      {"not a whole number of blocks", Bytes(15, 0x01)},
      {"full block of 16 with one byte off", [] {
         Bytes b(16, 0x10);
         b[0] = 0x0F;
         return b;
       }()},
  };
  for (const Case& c : bad) {
    auto r = crypto::pkcs7_unpad(c.data);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error().text(), "invalid padding") << c.what;
  }
  auto ok = crypto::pkcs7_unpad(block({0x03, 0x03, 0x03}));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->size(), 13u);
  auto full = crypto::pkcs7_unpad(Bytes(16, 0x10));
  ASSERT_TRUE(full.has_value());
  EXPECT_TRUE(full->empty());
}

}  // namespace
