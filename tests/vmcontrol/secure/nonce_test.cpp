/*
 * Checks that increment_nonce adds one in place, last byte least significant, and fails on
 * wraparound.
 */
#include "vmcontrol/secure/nonce.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace vmcontrol {
namespace {

TEST(Nonce, IncrementNonce) {
  std::vector<std::uint8_t> n{0x00, 0x00, 0xff};
  ASSERT_TRUE(increment_nonce(n));
  EXPECT_EQ(n, (std::vector<std::uint8_t>{0x00, 0x01, 0x00}));
  std::vector<std::uint8_t> full(12, 0xff);
  auto r = increment_nonce(full);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "exhausted nonce of 12 bytes");
  // The failed call still leaves the buffer wrapped to zeros.
  EXPECT_EQ(full, std::vector<std::uint8_t>(12, 0));
  // An empty nonce has no value to advance to.
  std::vector<std::uint8_t> none;
  EXPECT_EQ(increment_nonce(none).error().text(), "exhausted nonce of 0 bytes");
}

}  // namespace
}  // namespace vmcontrol
