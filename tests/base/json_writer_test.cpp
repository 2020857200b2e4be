/*
 * Encodes values to JSON and checks the resulting text: which fields are dropped, how strings and
 * numbers are written, and in what order keys appear. A record comes out in the order of its
 * json_fields, while a type with json_write writes itself through the Writer. Successful cases
 * mostly go through enc, which reports an encoding error itself, so tests that expect a failure
 * call json::encode directly. The last test drives the Writer by hand and collects the text with
 * finish.
 */
#include <cmath>
#include <gtest/gtest.h>

#include "base/format.h"
#include "base/json/json.h"

namespace {

namespace json = base::json;

// Written as a text, like a version.
struct Version {
  int major = 0, minor = 0;
  // The hook writes exactly one value, as a field needs after its key: {4, 1} becomes the string
  // "4.1".
  void json_write(json::Writer& w) const { w.string(std::to_string(major) + "." + std::to_string(minor)); }
};

struct Address {
  std::string host;
  int port = 0;
  static constexpr auto json_fields() {
    return base::Fields{json::field("host", &Address::host, json::omit_empty),
                        json::field("port", &Address::port, json::omit_empty)};
  }
};

struct Everything {
  std::string name;
  std::int64_t count = 0;
  bool on = false;
  double ratio = 0;
  // Emptiness here means holding no value. An optional that holds an empty string is still
  // written, as "note":"".
  std::optional<std::string> note;
  std::vector<int> list;
  std::map<std::string, int> table;
  base::Bytes data;
  Address addr;    // a record: written even when empty and marked
  Version version; // a hook: written even when marked
  static constexpr auto json_fields() {
    return base::Fields{json::field("name", &Everything::name, json::omit_empty),
                        json::field("count", &Everything::count, json::omit_empty),
                        json::field("on", &Everything::on, json::omit_empty),
                        json::field("ratio", &Everything::ratio, json::omit_empty),
                        json::field("note", &Everything::note, json::omit_empty),
                        json::field("list", &Everything::list, json::omit_empty),
                        json::field("table", &Everything::table, json::omit_empty),
                        json::field("data", &Everything::data, json::omit_empty),
                        json::field("addr", &Everything::addr, json::omit_empty),
                        json::field("version", &Everything::version, json::omit_empty)};
  }
};

struct Plain {
  std::string zed;
  std::optional<int> absent;
  std::vector<std::string> empty_list;
  // The optional keeps a list that is absent, written as null, apart from one that is present but
  // empty, written as [].
  std::optional<std::vector<int>> null_list;
  std::map<std::string, std::string> empty_map;
  std::shared_ptr<Address> ptr;
  std::uint64_t big = 0;
  static constexpr auto json_fields() {
    return base::Fields{json::field("zed", &Plain::zed), json::field("absent", &Plain::absent),
                        json::field("emptyList", &Plain::empty_list), json::field("nullList", &Plain::null_list),
                        json::field("emptyMap", &Plain::empty_map), json::field("ptr", &Plain::ptr),
                        json::field("big", &Plain::big)};
  }
};

// On failure it records the error and returns an empty string, so the caller's comparison goes on
// without reading a result that is not there.
std::string enc(const auto& v, json::EncodeOptions o = {}) {
  auto r = json::encode(v, o);
  EXPECT_TRUE(r) << r.error().text();
  return r ? *r : std::string();
}

TEST(JsonWriter, OmitEmptyDropsZeroValuesButNotRecordsOrHooks) {
  EXPECT_EQ(enc(Everything{}), R"({"addr":{},"version":"0.0"})");
  Everything e;
  e.name = "n";
  e.count = -3;
  e.on = true;
  e.ratio = 0.5;
  e.note = "";
  e.list = {1, 2};
  e.table = {{"b", 2}, {"a", 1}};
  e.data = {0xfb, 0xff};
  e.addr = {"h", 80};
  e.version = {4, 1};
  EXPECT_EQ(enc(e), R"({"name":"n","count":-3,"on":true,"ratio":0.5,"note":"","list":[1,2],)"
                    R"("table":{"a":1,"b":2},"data":"+/8=","addr":{"host":"h","port":80},"version":"4.1"})");
}

TEST(JsonWriter, FieldsInListedOrderAndNullsWhenNotOmitted) {
  Plain p;
  // The largest 64-bit value shows that the number passes through neither a signed integer nor a
  // double.
  p.big = UINT64_MAX;
  EXPECT_EQ(enc(p), R"({"zed":"","absent":null,"emptyList":[],"nullList":null,"emptyMap":{},"ptr":null,)"
                    R"("big":18446744073709551615})");
  p.ptr = std::make_shared<Address>(Address{"x", 0});
  p.null_list = std::vector<int>{};
  EXPECT_NE(enc(p).find(R"("nullList":[],"emptyMap":{},"ptr":{"host":"x"})"), std::string::npos);
}

TEST(JsonWriter, StringEscapes) {
  const struct {
    std::string_view in;
    std::string_view want;
  } cases[] = {
      {"a<b>&c", R"("a\u003cb\u003e\u0026c")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string_view("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
      {"ok\xff" "x\xC3", R"("ok\ufffdx\ufffd")"},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xF0\x9F\x98\x80\""},
  };
  for (const auto& c : cases) EXPECT_EQ(enc(std::string(c.in)), c.want);
  json::EncodeOptions plain;
  // This frees only <, > and &; U+2028 is still escaped.
  plain.escape_html = false;
  EXPECT_EQ(enc(std::string("<a&b>\xE2\x80\xA8"), plain), R"("<a&b>\u2028")");
  // Keys are escaped the same way.
  EXPECT_EQ(enc(std::map<std::string, int>{{"<k>", 1}}), R"({"\u003ck\u003e":1})");
}

TEST(JsonWriter, Numbers) {
  // Plain digits run from 0.000001 up to below 1e21, and exponents carry no leading zero, so 1e-7
  // here is not the 1e-07 style of base::float_text. The last row's literal is rounded to
  // 9007199254740992 before the writer sees it.
  const struct {
    double in;
    std::string_view want;
  } cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {123456789.123, "123456789.123"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {1.25e-10, "1.25e-10"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {9007199254740993.0, "9007199254740992"},
  };
  for (const auto& c : cases) EXPECT_EQ(enc(c.in), c.want);
  EXPECT_EQ(enc(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808");
  EXPECT_EQ(enc(0.1f), "0.1");
  EXPECT_EQ(enc(1e-7f), "1e-7");
  // Durations are written as a count of nanoseconds: 3 ms is 3 * 1000000.
  EXPECT_EQ(enc(std::chrono::milliseconds(3)), "3000000");
  // JSON has no spelling for NaN or the infinities, so one such element fails the whole list even
  // though the 1 before it is fine.
  for (double bad : {std::nan(""), HUGE_VAL, -HUGE_VAL}) {
    auto r = json::encode(std::vector<double>{1, bad});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text().rfind("json: unsupported value: ", 0), 0u);
  }
}

TEST(JsonWriter, MapsSortByBytes) {
  // An unordered_map has no order of its own, so the writer must sort: B is 0x42, a is 0x61, b is
  // 0x62 and the accented letter starts with 0xC3.
  std::unordered_map<std::string, int> m{{"b", 1}, {"B", 2}, {"a", 3}, {"\xC3\xA9", 4}, {"aa", 5}};
  EXPECT_EQ(enc(m), "{\"B\":2,\"a\":3,\"aa\":5,\"b\":1,\"\xC3\xA9\":4}");
  // Integer keys are sorted as text, so "10" comes before "9" although the map itself iterates 9
  // first.
  EXPECT_EQ(enc(std::map<int, bool>{{10, true}, {9, false}}), R"({"10":true,"9":false})");
}

TEST(JsonWriter, TrailingNewline) {
  json::EncodeOptions o;
  o.trailing_newline = true;
  EXPECT_EQ(enc(Address{"h", 1}, o), "{\"host\":\"h\",\"port\":1}\n");
}

TEST(JsonWriter, RawIsCompactedAndChecked) {
  EXPECT_EQ(enc(json::Raw{" { \"b\" : [ 1 , 2.50 ] ,\n \"a\":\"<x> \\u0041\" } "}),
            R"({"b":[1,2.50],"a":"\u003cx\u003e \u0041"})");
  EXPECT_EQ(enc(json::Raw{}), "null");
  for (std::string_view bad : {"{", "[1,]", "01", "\"a", "tru", "1 2", "{\"a\" 1}", "\"\\x\""}) {
    auto r = json::encode(json::Raw{std::string(bad)});
    EXPECT_FALSE(r) << bad;
  }
}

TEST(JsonWriter, ValuesKeepLiteralsAndSortKeys) {
  auto v = json::parse(R"({"z":1.0,"a":[true,null,"s"],"big":12345678901234567890,"m":{"y":1e2,"x":-0}})");
  ASSERT_TRUE(v) << v.error().text();
  // Number literals such as 1.0 and 1e2 survive parsing and writing, but -0 comes out as 0.
  EXPECT_EQ(enc(*v), R"({"a":[true,null,"s"],"big":12345678901234567890,"m":{"x":0,"y":1e2},"z":1.0})");
  json::EncodeOptions o;
  // With this option numbers are written as doubles: 1e2 becomes 100, 1.0 becomes 1, and the big
  // integer keeps just the digits that identify its nearest double, followed by zeros.
  o.float64_numbers = true;
  EXPECT_EQ(enc(*v, o), R"({"a":[true,null,"s"],"big":12345678901234567000,"m":{"x":0,"y":100},"z":1})");
  json::Value made;
  made["n"] = std::int64_t{9007199254740993};
  made["d"] = 0.5;
  made["s"] = "<";
  EXPECT_EQ(enc(made), R"({"d":0.5,"n":9007199254740993,"s":"\u003c"})");
  // The text form does not escape "<", unlike the default encoding above.
  EXPECT_EQ(base::vtext(made), R"({"d":0.5,"n":9007199254740993,"s":"<"})");
}

TEST(JsonWriter, HandWrittenStructure) {
  // The Writer puts in the commas and colons itself; the caller gives a key before each value
  // inside an object and closes what it opened.
  json::Writer w;
  w.begin_object();
  w.key("errorCode");
  w.string("unknown");
  w.key("list");
  w.begin_array();
  w.integer(1);
  w.begin_object();
  w.end_object();
  w.null();
  w.end_array();
  w.key("_");
  w.value(std::optional<int>(7));
  w.end_object();
  // finish is called on an rvalue, so the Writer is given up here and not used again.
  auto r = std::move(w).finish();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, R"({"errorCode":"unknown","list":[1,{},null],"_":7})");
}

}  // namespace
