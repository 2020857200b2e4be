/*
 * Checks apiclient::match_base_url twice: against a table of fixed URLs, and against a regular
 * expression run over generated strings. The second test compares whether both accept an input
 * and, if so, the scheme and host they extract.
 */
#include "apiclient/base_url.h"

#include <gtest/gtest.h>

#include <random>

#include "apiclient/client.h"
#include "pattern.h"

namespace {

struct BaseUrlCase {
  std::string url;
  bool matches;
  std::string scheme;
  std::string host;
};

TEST(BaseURL, Table) {
  // The accepted rows show that the host may hold anything but a slash, even a space or line feed.
  // One trailing slash is dropped, two are refused, and the scheme must be lower case.
  const BaseUrlCase cases[] = {
      {"https://example.com", true, "https", "example.com"},
      {"https://example.com/", true, "https", "example.com"},
      {"http://127.0.0.1:8080", true, "http", "127.0.0.1:8080"},
      {"http://[::1]:80/", true, "http", "[::1]:80"},
      {"https://u:p@h?x#y", true, "https", "u:p@h?x#y"},
      {"https://a b\n", true, "https", "a b\n"},
      {"https://example.com//", false, "", ""},
      {"https://example.com/api", false, "", ""},
      {"https://", false, "", ""},
      {"https:///", false, "", ""},
      {"HTTPS://example.com", false, "", ""},
      {"ftp://example.com", false, "", ""},
      {"https:/example.com", false, "", ""},
      {" https://example.com", false, "", ""},
      {"", false, "", ""},
  };
  for (const BaseUrlCase& c : cases) {
    SCOPED_TRACE(c.url);
    auto m = apiclient::match_base_url(c.url);
    ASSERT_EQ(m.has_value(), c.matches);
    // Refused inputs have no scheme or host to compare.
    if (!m) continue;
    EXPECT_EQ(m->scheme, c.scheme);
    EXPECT_EQ(m->host, c.host);
  }
}

// The hand-written matcher and the C library's regexec agree on the documented expression, over inputs
// built from the pieces that matter (scheme letters, ":", "/", a NUL and a line feed among
// them) so that near-misses are common.
TEST(BaseURL, AgreesWithTheRegularExpression) {
  const std::string re(apiclient::kBaseURLRegex);
  const std::string pieces[] = {"http", "https", "s", "://", ":", "/", "//", "h", "x.y", "H", "?", "#",
                                "@", "[", "]", " ", "\n", std::string(1, '\0'), "\xff", "8080"};
  // The fixed seed repeats the same inputs on every run with a given standard library, so a
  // failure can be reproduced.
  std::mt19937 rng(20261215);
  std::uniform_int_distribution<std::size_t> pick(0, std::size(pieces) - 1);
  std::uniform_int_distribution<int> length(0, 7);
  int matched = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string url = i % 2 == 0 ? (i % 4 == 0 ? "https://" : "http://") : "";
    for (int n = length(rng); n > 0; --n) url += pieces[pick(rng)];
    auto want = test_support::regex_groups(url, re, true);
    auto got = apiclient::match_base_url(url);
    ASSERT_EQ(got.has_value(), want.has_value()) << testing::PrintToString(url);
    if (!got) continue;
    ++matched;
    EXPECT_EQ(got->scheme, (*want)[1]) << testing::PrintToString(url);
    EXPECT_EQ(got->host, (*want)[2]) << testing::PrintToString(url);
  }
  // Guards against a run that passes merely because nearly every input was refused by both sides.
  EXPECT_GT(matched, 1000) << "the inputs should match often enough to compare the groups";
}

}  // namespace
