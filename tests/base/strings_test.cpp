#include "base/strings.h"

#include <gtest/gtest.h>

TEST(Strings, CaseInsensitiveCompareIsAsciiOnly) {
  EXPECT_TRUE(base::iequals("Content-Length", "content-LENGTH"));
  EXPECT_FALSE(base::iequals("Host", "Hosts"));
  EXPECT_FALSE(base::iequals("\xC3\x84", "\xC3\xA4"));  // not folded: bytes above ASCII stay as they are
  EXPECT_TRUE(base::istarts_with("WSS://x", "wss://"));
  EXPECT_FALSE(base::istarts_with("ws", "wss://"));
  EXPECT_EQ(base::to_lower("AbC-\xC3\x84"), "abc-\xC3\x84");
}
