/*
 * Decodes JSON text into records, free-form values and raw text, and checks both what lands in the
 * target and how failures are worded. Settings is the ordinary target; Widths adds numbers of
 * several widths, bytes, a hook type and a nested Settings, which shows how the key path in an
 * error grows. Text that is not valid JSON must leave the target alone, while a value of the wrong
 * type is reported with its key and the type wanted. The last test feeds the writer's output back
 * to the reader.
 */
#include <gtest/gtest.h>

#include "base/json/json.h"

namespace {

namespace json = base::json;

struct Settings {
  std::int64_t application_port = 0;
  std::string preferred_browser;
  bool sort_deps = false;
  std::optional<std::string> maybe;
  std::vector<std::string> list;
  std::map<std::string, int> counts;
  // The strings are the JSON keys and the pointers say where each value goes. Error messages name
  // the key, not the member, so changing a string changes both the accepted input and the expected
  // texts below.
  static constexpr auto json_fields() {
    return base::Fields{json::field("applicationPort", &Settings::application_port),
                        json::field("preferredBrowser", &Settings::preferred_browser),
                        json::field("sortDeps", &Settings::sort_deps), json::field("maybe", &Settings::maybe),
                        json::field("list", &Settings::list), json::field("counts", &Settings::counts)};
  }
};

struct Tagged {
  std::string text;
  Tagged() = default;
  // The decoder hands this hook the parsed value and the hook alone decides whether to take it.
  // The member is assigned after both checks, so a refused value leaves the previous text in
  // place.
  base::Result<void> json_read(const json::Value& v) {
    if (!v.is_string()) return base::fail("Tagged wants a string");
    if (v.as_string().empty()) return base::fail("Invalid tag: ");
    text = v.as_string();
    return {};
  }
};

struct Widths {
  std::uint8_t u8 = 0;
  std::int32_t i32 = 0;
  std::uint64_t u64 = 0;
  std::int64_t i64 = 0;
  double d = 0;
  float f = 0;
  base::Bytes bytes;
  json::Value any;
  json::Raw raw;
  Tagged tag;
  std::optional<Settings> nested;
  static constexpr auto json_fields() {
    return base::Fields{json::field("u8", &Widths::u8),       json::field("i32", &Widths::i32),
                        json::field("u64", &Widths::u64),     json::field("i64", &Widths::i64),
                        json::field("d", &Widths::d),         json::field("f", &Widths::f),
                        json::field("bytes", &Widths::bytes), json::field("any", &Widths::any),
                        json::field("raw", &Widths::raw),     json::field("tag", &Widths::tag),
                        json::field("nested", &Widths::nested)};
  }
};

TEST(JsonReader, KeysMatchWhateverTheCaseExactWins) {
  Settings s;
  // The exact key stands between two other spellings, so neither a first-wins nor a last-wins rule
  // could produce the expected 2. The unknown key with nested content is skipped without an error.
  ASSERT_TRUE(json::decode(R"({"APPLICATIONPORT":1,"applicationPort":2,"Applicationport":3,"PreferredBrowser":"x",
                               "unknown":{"deep":[1,2]}})", s));
  EXPECT_EQ(s.application_port, 2);
  EXPECT_EQ(s.preferred_browser, "x");
  Settings t;
  json::DecodeOptions exact;
  exact.case_insensitive = false;
  // With case folding off, APPLICATIONPORT is just an unknown key: decoding succeeds and the field
  // keeps its 0.
  ASSERT_TRUE(json::decode(R"({"APPLICATIONPORT":1,"sortDeps":true})", t, exact));
  EXPECT_EQ(t.application_port, 0);
  EXPECT_TRUE(t.sort_deps);
}

TEST(JsonReader, MissingKeysAndNullLeaveFieldsOrClearReferences) {
  Settings s;
  s.application_port = 9;
  s.preferred_browser = "keep";
  s.maybe = "gone";
  s.list = {"gone"};
  s.counts = {{"old", 1}};
  // What null does depends on the field: the integer keeps its 9, while the optional and the list
  // are emptied. The absent preferredBrowser keeps its value.
  ASSERT_TRUE(json::decode(R"({"applicationPort":null,"maybe":null,"list":null,"counts":{"new":2}})", s));
  EXPECT_EQ(s.application_port, 9);
  EXPECT_EQ(s.preferred_browser, "keep");
  EXPECT_FALSE(s.maybe);
  EXPECT_TRUE(s.list.empty());
  // An object is merged into the map, so the entry that was there before survives next to the new
  // one.
  EXPECT_EQ(s.counts, (std::map<std::string, int>{{"new", 2}, {"old", 1}}));
  ASSERT_TRUE(json::decode(R"({"list":["a","b"]})", s));
  EXPECT_EQ(s.list, (std::vector<std::string>{"a", "b"}));
}

TEST(JsonReader, WrongTypesNameTheKeyAndType) {
  // An integer field refuses 1e2 although it equals 100, because the literal has an exponent. The
  // message quotes the number for a numeric field but says just "number" for a string field. A bad
  // list element is reported under the list's key without an index, a bad map entry with its key
  // added, as in counts.k.
  const struct {
    std::string_view in;
    std::string_view err;
  } cases[] = {
      {R"({"applicationPort":"80"})", R"(json: cannot unmarshal string into field "applicationPort" of type integer)"},
      {R"({"applicationPort":1.5})", R"(json: cannot unmarshal number 1.5 into field "applicationPort" of type integer)"},
      {R"({"applicationPort":1e2})", R"(json: cannot unmarshal number 1e2 into field "applicationPort" of type integer)"},
      {R"({"sortDeps":"true"})", R"(json: cannot unmarshal string into field "sortDeps" of type boolean)"},
      {R"({"preferredBrowser":7})", R"(json: cannot unmarshal number into field "preferredBrowser" of type string)"},
      {R"({"list":{}})", R"(json: cannot unmarshal object into field "list" of type array)"},
      {R"({"list":["a",1]})", R"(json: cannot unmarshal number into field "list" of type string)"},
      {R"({"counts":{"k":"v"}})", R"(json: cannot unmarshal string into field "counts.k" of type 32-bit integer)"},
      {R"([])", R"(json: cannot unmarshal array into value of type object)"},
  };
  for (const auto& c : cases) {
    Settings s;
    auto r = json::decode(c.in, s);
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().text(), c.err);
  }
}

TEST(JsonReader, IntegerRangesAndPrecision) {
  Widths w;
  ASSERT_TRUE(json::decode(R"({"u8":255,"i32":-2147483648,"u64":18446744073709551615,
                               "i64":-9223372036854775808,"d":0.1,"f":1.5})", w));
  EXPECT_EQ(w.u8, 255);
  EXPECT_EQ(w.i32, INT32_MIN);
  EXPECT_EQ(w.u64, UINT64_MAX);
  EXPECT_EQ(w.i64, INT64_MIN);
  EXPECT_EQ(w.d, 0.1);
  EXPECT_EQ(w.f, 1.5f);
  // This is 2^53 + 1, which a double cannot hold; a detour through double would yield
  // 9007199254740992.
  ASSERT_TRUE(json::decode(R"({"i64":9007199254740993})", w));
  EXPECT_EQ(w.i64, 9007199254740993);
  // The refused integers lie one step outside their range, such as 256 and -1 for u8. 1e39 would
  // fit a double but exceeds the largest float, about 3.4e38. The last row checks the dotted path
  // of a nested record.
  const struct {
    std::string_view in;
    std::string_view err;
  } cases[] = {
      {R"({"u8":256})", R"(json: cannot unmarshal number 256 into field "u8" of type unsigned 8-bit integer)"},
      {R"({"u8":-1})", R"(json: cannot unmarshal number -1 into field "u8" of type unsigned 8-bit integer)"},
      {R"({"i32":2147483648})", R"(json: cannot unmarshal number 2147483648 into field "i32" of type 32-bit integer)"},
      {R"({"i64":9223372036854775808})", R"(json: cannot unmarshal number 9223372036854775808 into field "i64" of type integer)"},
      {R"({"u64":18446744073709551616})", R"(json: cannot unmarshal number 18446744073709551616 into field "u64" of type unsigned integer)"},
      {R"({"f":1e39})", R"(json: cannot unmarshal number 1e39 into field "f" of type 32-bit number)"},
      {R"({"nested":{"applicationPort":true}})", R"(json: cannot unmarshal boolean into field "nested.applicationPort" of type integer)"},
  };
  for (const auto& c : cases) {
    Widths x;
    auto r = json::decode(c.in, x);
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().text(), c.err);
  }
}

TEST(JsonReader, BytesValuesRawAndHooks) {
  Widths w;
  ASSERT_TRUE(json::decode(R"({"bytes":"+/8=","any":{"b":[1,"x"],"a":null},"raw":{"z": 1, "a": "<"},
                               "tag":"v1","nested":{"sortdeps":true}})", w));
  // The characters +, / and 8 stand for 62, 63 and 60, or 111110 111111 111100 in bits; the first
  // sixteen bits are FB FF and the = fills the group.
  EXPECT_EQ(w.bytes, (base::Bytes{0xfb, 0xff}));
  ASSERT_TRUE(w.any.is_object());
  EXPECT_EQ(w.any.find("b")->as_array()[1].as_string(), "x");
  EXPECT_TRUE(w.any.find("a")->is_null());
  // Raw text is not kept as typed: the spaces are gone and the keys are sorted, but "<" stays
  // unescaped.
  EXPECT_EQ(w.raw.text, R"({"a":"<","z":1})");
  EXPECT_EQ(w.tag.text, "v1");
  ASSERT_TRUE(w.nested);
  EXPECT_TRUE(w.nested->sort_deps);

  // Leaving out the padding is an error. The offset is 0, where the incomplete group of four
  // begins.
  auto bad = json::decode(R"({"bytes":"+/8"})", w);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), R"(json: cannot read base64 into field "bytes": illegal base64 data at input byte 0)");
  // A hook's own error comes back unchanged.
  auto hook = json::decode(R"({"tag":""})", w);
  ASSERT_FALSE(hook);
  EXPECT_EQ(hook.error().text(), "Invalid tag: ");
  EXPECT_EQ(w.tag.text, "v1");
}

TEST(JsonReader, SyntaxErrorsGiveOffsetAndLeaveTargetAlone) {
  for (std::string_view bad : {"", "{", R"({"a":1,})", "[1 2]", "tru", R"({"a":1} x)", "\"\x01\""}) {
    Settings s;
    s.application_port = 5;
    auto r = json::decode(bad, s);
    ASSERT_FALSE(r) << bad;
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(r.error().text().rfind("json: syntax error at offset ", 0), 0u) << r.error().text();
    EXPECT_EQ(s.application_port, 5);
  }
  // The nine characters up to the u are still good; the brace after them breaks the word.
  auto r = json::parse(R"({"a": tru})");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("offset 9"), std::string::npos) << r.error().text();
  // Both texts are balanced, so depth alone decides: 500 levels must pass and 20000 must be
  // refused.
  EXPECT_FALSE(json::parse(std::string(20000, '[') + std::string(20000, ']')));
  EXPECT_TRUE(json::parse(std::string(500, '[') + std::string(500, ']')));
  // 1e400 is beyond the range of a double and is refused while parsing instead of turning into
  // infinity.
  auto huge = json::parse(R"({"d":1e400})");
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().text(), "json: syntax error at offset 9: number overflow parsing '1e400'");
}

TEST(JsonReader, ParseValueDetails) {
  // A byte that is not UTF-8 does not fail the parse; it is replaced by U+FFFD, the bytes EF BF
  // BD.
  auto v = json::parse("\"a\xffz\"");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->as_string(), "a\xEF\xBF\xBDz");
  auto d = json::parse(R"({"k":1,"k":2})");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->find("k")->as_int64(), 2);
  auto n = json::parse("-12");
  ASSERT_TRUE(n);
  EXPECT_EQ(n->as_int64(), -12);
  // A negative number yields no value as unsigned instead of wrapping round.
  EXPECT_EQ(n->as_uint64(), std::nullopt);
  EXPECT_EQ(*json::parse("[1, 2.0]"), json::Value(json::Array{1, 2.0}));
}

TEST(JsonReader, RoundTripThroughWriter) {
  Settings s;
  s.application_port = 8080;
  s.preferred_browser = "Firefox <esr>";
  s.maybe = "m";
  s.list = {"x"};
  s.counts = {{"a", 1}};
  auto text = json::encode(s);
  ASSERT_TRUE(text);
  Settings back;
  ASSERT_TRUE(json::decode(*text, back));
  EXPECT_EQ(*json::encode(back), *text);
}

}  // namespace
