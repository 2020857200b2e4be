// Absolute URLs cut into scheme, authority, host, port and target.
#include "base/url.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Url, SplitUrlTakesHostPortAndTarget) {
  struct Case {
    std::string_view url, scheme, authority, host, port, target;
  } cases[] = {
      {"http://127.0.0.1:8080/connect?x=1", "http", "127.0.0.1:8080", "127.0.0.1", "8080", "/connect?x=1"},
      {"HTTPS://user:pw@example.com/a#f", "https", "example.com", "example.com", "", "/a#f"},
      {"wss://[::1]:9/ws", "wss", "[::1]:9", "[::1]", "9", "/ws"},
      {"http://h?q", "http", "h", "h", "", "?q"},
  };
  for (const auto& c : cases) {
    auto parts = split_url(c.url);
    ASSERT_TRUE(parts) << c.url;
    EXPECT_EQ(parts->scheme, c.scheme) << c.url;
    EXPECT_EQ(parts->authority, c.authority) << c.url;
    EXPECT_EQ(parts->host, c.host) << c.url;
    EXPECT_EQ(parts->port, c.port) << c.url;
    EXPECT_EQ(parts->target, c.target) << c.url;
  }
  // In turn: no scheme, no host, an unclosed bracket, text between the bracket and the path, and
  // an empty scheme.
  for (std::string_view bad : {"example.com/x", "http://", "http://[::1/", "http://[::1]x/", "://h"}) {
    EXPECT_FALSE(split_url(bad)) << bad;
  }
}

// The whole host must match, so a name that only begins like a loopback address is refused. IPv6
// counts only in brackets, as split_url returns it, and "0177.0.0.1" is not read as octal.
TEST(Url, LoopbackMeansAnAddress) {
  struct Case {
    std::string_view host;
    bool loopback;
  } cases[] = {
      {"127.0.0.1", true},           {"127.5.6.7", true},        {"localhost", true},
      {"LocalHost", true},           {"[::1]", true},            {"127.attacker.example", false},
      {"127.0.0.1.example", false},  {"128.0.0.1", false},       {"localhost.example", false},
      {"::1", false},                {"", false},                {"0177.0.0.1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_loopback_host(c.host), c.loopback) << c.host;
}

// The NUL case gives its length, since a plain literal would end at its first byte.
TEST(Url, PercentEncodingKeepsTheUnreservedAndTheGivenBytes) {
  struct Case {
    std::string_view text, kept, encoded;
  } cases[] = {
      {"aZ09-._~", "", "aZ09-._~"},
      {"a b/c?d#e%f", "", "a%20b%2Fc%3Fd%23e%25f"},
      {"a b/c?d", "/", "a%20b/c%3Fd"},
      {std::string_view("\0\x7f\xc3\xa9", 4), "", "%00%7F%C3%A9"},
      {"", "/", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(percent_encode_except(c.text, c.kept), c.encoded) << c.text;
  // Any rule of what stays, in either case of hex digits.
  auto ascii = [](unsigned char c) { return c < 0x80; };
  // Here the predicate alone decides, so the space, "/" and "?" stay and only the two bytes from
  // 0x80 up are escaped.
  EXPECT_EQ(percent_encode("/a b?\xc3\xa9", ascii, HexCase::lower), "/a b?%c3%a9");
  EXPECT_EQ(percent_encode("/a b?\xc3\xa9", ascii), "/a b?%C3%A9");
  std::string out = "x";
  // This appends the escape for whatever byte it is given and keeps what the string held. Upper
  // case is the default.
  append_percent_encoded(out, 0xab, HexCase::lower);
  append_percent_encoded(out, 0xab);
  EXPECT_EQ(out, "x%ab%AB");
}

}  // namespace
}  // namespace base
