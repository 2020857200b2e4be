/*
 * Checks of small text helpers used on header-like values: comparing without case, hex, trimming
 * and finding a token in a comma-separated list.
 */
#include "base/strings.h"

#include <cstdint>

#include <gtest/gtest.h>

#include "base/hex.h"

TEST(Strings, CaseInsensitiveCompareIsAsciiOnly) {
  EXPECT_TRUE(base::iequals("Content-Length", "content-LENGTH"));
  EXPECT_FALSE(base::iequals("Host", "Hosts"));
  EXPECT_FALSE(base::iequals("\xC3\x84", "\xC3\xA4"));  // not folded: bytes above ASCII stay as they are
  EXPECT_TRUE(base::istarts_with("WSS://x", "wss://"));
  // A text shorter than the prefix is no match, though all it has agrees.
  EXPECT_FALSE(base::istarts_with("ws", "wss://"));
  EXPECT_EQ(base::to_lower("AbC-\xC3\x84"), "abc-\xC3\x84");
}

TEST(Strings, HexIsTwoLowerCaseDigitsAByte) {
  const std::uint8_t bytes[] = {0x00, 0x0f, 0xa0, 0xff, 0x7e};
  // Each byte keeps its leading zero: 0x0f gives 0f.
  EXPECT_EQ(base::to_hex(bytes), "000fa0ff7e");
  EXPECT_EQ(base::to_hex({}), "");
}

TEST(Strings, TrimTakesTheGivenCharactersOffBothEnds) {
  struct Case {
    std::string_view in, chars, out;
  } cases[] = {
      {" \ta b\t ", " \t", "a b"}, {"   ", " \t", ""},          {"", " \t", ""},
      {"x", " \t", "x"},           {"v\r\n", " \t", "v\r\n"}, {"\t v \r\n", " \t\r\n", "v"},
  };
  // Only the characters given are taken: "v\r\n" stays whole when they are space and tab.
  for (const auto& c : cases) EXPECT_EQ(base::trim(c.in, c.chars), c.out) << c.in;
  EXPECT_EQ(base::trim("  1-2 "), "1-2");
}

TEST(Strings, ListHasTokenFindsWholeItemsInAnyCase) {
  struct Case {
    std::string_view list, token;
    bool has;
  } cases[] = {
      {"Upgrade", "upgrade", true},        {"keep-alive, Upgrade", "upgrade", true},
      {"keep-alive,\tupgrade ", "upgrade", true}, {"upgraded", "upgrade", false},
      {"x-upgrade, close", "upgrade", false}, {"", "upgrade", false},
      {" , ,", "upgrade", false},
  };
  // Items are split at commas and compared whole without the blanks around them, so neither
  // upgraded nor x-upgrade counts as upgrade.
  for (const auto& c : cases) EXPECT_EQ(base::list_has_token(c.list, c.token), c.has) << c.list;
}
