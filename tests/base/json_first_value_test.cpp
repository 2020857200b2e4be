/*
 * Checks that the first JSON value can be cut out of a text, with leading white space dropped and
 * whatever follows the value ignored.
 */
#include "base/json/reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

TEST(JsonFirstValue, TakesOneValueAndIgnoresTheRest) {
  struct Case {
    std::string in, want, err;
  };
  for (const auto& c : std::vector<Case>{
           {"", "", "EOF"},
           {" \n ", "", "EOF"},
           {"{\"a\":1} trailing", "{\"a\":1}", ""},
           {" [1,\"]\",{\"b\":[2]}]x", "[1,\"]\",{\"b\":[2]}]", ""},
           {"\"s\\\"\"x", "\"s\\\"\"", ""},
           {"123 456", "123", ""},
           {"true,", "true", ""},
           {"{\"a\":", "", "unexpected EOF"},
       }) {
    auto r = base::json::first_value(c.in);
    // An empty err marks a row that must succeed; blank input gives EOF, a value cut short gives
    // unexpected EOF.
    if (c.err.empty()) {
      ASSERT_TRUE(r) << c.in;
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().text(), c.err);
    }
  }
}
