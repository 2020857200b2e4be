/*
 * Pins down the exact text that quoting, number formatting and generic value printing produce. The
 * table tests run rows of input and expected output through one function and pass the expected
 * text along as the failure message, so a broken row names itself. The small structs give the
 * value printer different shapes to work on: a flat record, a record that holds another one, and a
 * type that supplies its own text.
 */
#include "base/format.h"

#include <cmath>
#include <gtest/gtest.h>

#include "base/json/field.h"
#include "base/quote.h"

namespace {

TEST(Quote, Table) {
  const struct {
    std::string_view in;
    std::string_view want;
  } cases[] = {
      {"", R"("")"},
      {"abc", R"("abc")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"it's", R"("it's")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string_view("\x00\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\""},
      {"\xff", R"("\xff")"},
      {"a\xE2\x82" "b", R"("a\xe2\x82b")"},          // truncated sequence: each byte on its own
      {"\xED\xA0\x80", R"("\xed\xa0\x80")"},         // a surrogate is not valid UTF-8
      {"\xC2\x85", R"("\u0085")"},                   // C1 control
      {"\xC2\xA0", R"("\u00a0")"},                   // no-break space
      {"\xE2\x80\xA8", R"("\u2028")"},
      {"\xEF\xBB\xBF", R"("\ufeff")"},
      {"\xF3\xB0\x80\x80", R"("\U000f0000")"},       // private use, beyond the BMP
  };
  for (const auto& c : cases) EXPECT_EQ(base::quote(c.in), c.want) << c.want;
}

TEST(Quote, Styles) {
  const struct {
    std::string_view in;
    base::QuoteStyle style;
    std::string_view want;
  } cases[] = {
      {"a\"b\\c\n", base::QuoteStyle::text, R"("a\"b\\c\n")"},
      // Bytes: only printable ASCII stays, DEL included; every other byte on its own.
      {"a\"b\\c\n", base::QuoteStyle::bytes, R"("a\"b\\c\x0a")"},
      {"1\xC2\xB5s\x7f", base::QuoteStyle::bytes, "\"1\\xc2\\xb5s\x7f\""},
      // Script: what could end the string or the script element is escaped, other UTF-8 stays.
      {"https://h/p?q=1#f", base::QuoteStyle::script, R"("https://h/p?q=1#f")"},
      {"'\"\\</script> &", base::QuoteStyle::script, R"("\x27\x22\x5c\x3c/script\x3e\x20\x26")"},
      {"caf\xC3\xA9\xE2\x80\xA8\xE2\x80\xA9", base::QuoteStyle::script, "\"caf\xC3\xA9\\u2028\\u2029\""},
  };
  for (const auto& c : cases) EXPECT_EQ(base::quote(c.in, c.style), c.want) << c.want;
}

TEST(BoolText, Words) {
  EXPECT_EQ(base::bool_text(true), "true");
  EXPECT_EQ(base::bool_text(false), "false");
}

TEST(FloatText, Table) {
  const struct {
    double in;
    std::string_view want;
  } cases[] = {
      {0, "0"},           {-0.0, "-0"},          {1, "1"},
      {1.5, "1.5"},       {-2.25, "-2.25"},      {0.1, "0.1"},
      {123456, "123456"}, {1e6, "1e+06"},        {1234567, "1.234567e+06"},
      {0.0001, "0.0001"}, {0.00001, "1e-05"},    {1e21, "1e+21"},
      {1e100, "1e+100"},  {5e-324, "5e-324"},    {123456789.0, "1.23456789e+08"},
  };
  for (const auto& c : cases) EXPECT_EQ(base::float_text(c.in), c.want) << c.want;
  // A float has to be formatted at its own precision: widened to double first, 0.1f would print as
  // 0.10000000149011612.
  EXPECT_EQ(base::float_text(0.1f), "0.1");
  EXPECT_EQ(base::vtext(0.1f), "0.1");
  EXPECT_EQ(base::float_text(std::nan("")), "NaN");
  EXPECT_EQ(base::float_text(HUGE_VAL), "+Inf");
  EXPECT_EQ(base::float_text(-HUGE_VAL), "-Inf");
}

struct Inner {
  int n = 0;
  std::string s;
  static constexpr auto json_fields() {
    return base::Fields{base::json::field("n", &Inner::n), base::json::field("s", &Inner::s)};
  }
};

struct Outer {
  Inner inner;
  std::optional<int> maybe;
  bool flag = false;
  std::vector<std::string> list;
  static constexpr auto json_fields() {
    return base::Fields{base::json::field("inner", &Outer::inner), base::json::field("maybe", &Outer::maybe),
                        base::json::field("flag", &Outer::flag), base::json::field("list", &Outer::list)};
  }
};

struct Named {
  std::string to_string() const { return "named!"; }
};

TEST(VText, Values) {
  EXPECT_EQ(base::vtext(Inner{1, "abc"}), "{1 abc}");
  // The empty string prints as nothing but its separating space stays, hence "{2 }".
  EXPECT_EQ(base::vtext(Outer{{2, ""}, std::nullopt, true, {"a", "b"}}), "{{2 } <nil> true [a b]}");
  EXPECT_EQ(base::vtext(Outer{{}, 7, false, {}}), "{{0 } 7 false []}");
  EXPECT_EQ(base::vtext(base::Error("boom")), "boom");
  EXPECT_EQ(base::vtext(std::optional<std::string>{}), "<nil>");
  EXPECT_EQ(base::vtext(std::int64_t{-42}), "-42");
  // std::uint8_t is normally a character type, so this guards against printing the byte 200
  // instead of the number.
  EXPECT_EQ(base::vtext(std::uint8_t{200}), "200");
  EXPECT_EQ(base::vtext(2.5), "2.5");
  EXPECT_EQ(base::vtext(std::string("plain")), "plain");
  EXPECT_EQ(base::vtext(std::chrono::milliseconds(1500)), "1.5s");
  EXPECT_EQ(base::vtext(std::map<std::string, int>{{"b", 2}, {"a", 1}}), "map[a:1 b:2]");
  EXPECT_EQ(base::vtext(Named{}), "named!");
}

}  // namespace
