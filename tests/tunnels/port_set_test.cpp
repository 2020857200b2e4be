/*
 * Pins down how a port set stores, edits, prints and reads ports, and how a firewall built on one
 * answers access checks. Most tests start from an empty set, apply edits or feed one JSON or TOML
 * value, then compare the resulting ports, and on failure the exact error text. Unchecked edits
 * silently ignore ports outside 1 to 65535, while checked setters and the readers report them. The
 * firewall test edits its rules in sequence, so each expectation there depends on the calls before
 * it.
 */
#include "tunnels/port_set.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/json/reader.h"
#include "tunnels/firewall.h"

namespace tunnels {
namespace {

// Gives the ports in ascending order whatever order they were added in, so a plain vector
// comparison checks the whole set.
std::vector<std::uint16_t> members(const PortSet& s) { return s.as_slice_u16(); }

TEST(PortSet, RangeOperationsClampAndIgnoreOutOfDomainValues) {
  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas in the table cannot capture; each row builds all
    // its state on the set it is handed.
    void (*apply)(PortSet&);
    std::vector<std::uint16_t> want;
  };
  const Case cases[] = {
      {"inclusive clamps the low end", [](PortSet& s) { s.set_range_inclusive(0, 3); }, {1, 2, 3}},
      {"inclusive with max below min adds nothing", [](PortSet& s) { s.set_range_inclusive(10, 5); }, {}},
      {"half-open clamps the high end",
       [](PortSet& s) { s.set_range_half_open(65530, 70000); },
       {65530, 65531, 65532, 65533, 65534, 65535}},
      {"half-open excludes its bound", [](PortSet& s) { s.set_range_half_open(5, 7); }, {5, 6}},
      {"set of 0 and 70000 changes nothing",
       [](PortSet& s) {
         s.set(0);
         s.set(70000);
         s.set(-3);
       },
       {}},
      {"clear of a member, a non-member, 0 and a negative number",
       [](PortSet& s) {
         s.set(22);
         s.set(80);
         s.clear(22);
         s.clear(23);
         s.clear(0);
         s.clear(-1);
       },
       {80}},
      {"clear range inclusive clamps instead of failing",
       [](PortSet& s) {
         s.set_range_inclusive(1, 10);
         s.clear_range_inclusive(-100, 3);
         // 1 << 20 is 1048576, so the range is cut to 9 through 65535 and takes out 9 and 10. With
         // 1 to 3 already gone, 4 to 8 remain.
         s.clear_range_inclusive(9, 1 << 20);
       },
       {4, 5, 6, 7, 8}},
      {"clear range with min above max removes nothing",
       [](PortSet& s) {
         s.set(5);
         s.clear_range_inclusive(6, 4);
         // Half-open from 5 to 5 is empty, so 5 survives although it is the named bound.
         s.clear_range_half_open(5, 5);
       },
       {5}},
      {"clear range half-open", [](PortSet& s) {
         s.set_range_inclusive(1, 5);
         s.clear_range_half_open(2, 4);
       }, {1, 4, 5}},
  };
  for (const auto& c : cases) {
    PortSet s;
    c.apply(s);
    EXPECT_EQ(members(s), c.want) << c.name;
  }
}

TEST(PortSet, CheckedSetRefusesOutOfRangeWithTheWrappedText) {
  PortSet s;
  auto r = s.checked_set(70000);
  // An assertion that stops the test, because the next lines read the error, which only a failed
  // result has.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "invalid port (70000): port must be within range [1, 65535]");
  EXPECT_TRUE(base::has_code(r.error(), "port-out-of-range"));
  r = s.checked_set64(0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "invalid port (0): port must be within range [1, 65535]");
  EXPECT_TRUE(s.checked_set(65535));
  EXPECT_EQ(members(s), std::vector<std::uint16_t>{65535});
}

TEST(PortSet, WalkingAndTextForms) {
  PortSet s;
  s.set(80);
  s.set(22);
  // next() gives the smallest member strictly above its argument, and -1 when there is none. A
  // walk therefore starts at -1 and goes 22, 80, -1.
  EXPECT_EQ(s.next(-1), 22);
  EXPECT_EQ(s.next(0), 22);
  EXPECT_EQ(s.next(22), 80);
  EXPECT_EQ(s.next(80), -1);
  // len() is the highest member plus one, here 80 + 1, and not the number of members, which
  // cardinality() gives.
  EXPECT_EQ(s.len(), 81);
  EXPECT_EQ(s.cardinality(), 2);
  EXPECT_EQ(s.marshal_toml(), "[22,80]");

  PortSet odd;
  odd.set(1);
  odd.set(3);
  // One digit for each position from 0 up to the highest member: 0 is absent, 1 present, 2 absent,
  // 3 present.
  EXPECT_EQ(odd.to_string(), "0101");
  EXPECT_EQ(PortSet{}.to_string(), "");
  EXPECT_EQ(PortSet{}.marshal_toml(), "[]");
  EXPECT_EQ(PortSet{}.len(), 0);

  // Removing the top member shrinks the set back, so equal sets compare equal.
  PortSet grown = s.clone();
  grown.set(60000);
  grown.clear(60000);
  EXPECT_EQ(grown, s);
  EXPECT_EQ(grown.len(), 81);
}

TEST(PortSet, SetAlgebra) {
  PortSet a, b;
  a.set_range_inclusive(1, 10);
  b.set_range_inclusive(5, 200);
  // The operations change the set they are called on, so each works on its own clone of 1 to 10.
  // Against 5 to 200 they leave 5 to 10, 1 to 200 and 1 to 4.
  PortSet i = a.clone(), u = a.clone(), d = a.clone();
  i.intersect(b);
  u.union_with(b);
  d.difference(b);
  EXPECT_EQ(i.cardinality(), 6);
  EXPECT_EQ(i.next(-1), 5);
  EXPECT_EQ(u.cardinality(), 200);
  EXPECT_EQ(members(d), (std::vector<std::uint16_t>{1, 2, 3, 4}));
  EXPECT_EQ(a.cardinality(), 10);  // the clones were independent
}

struct ReadCase {
  std::string input;
  std::vector<std::uint16_t> want;  // the set afterwards, failure or not
  std::string error;                // empty: success
};

// JSON numbers are judged by their spelling, so 22.0 and 1e3 are refused though both are whole. A
// number too large to parse gets a different error from one that parses but is no port:
// 99999999999 against 70000. In an array, elements before the bad one stay in the set and later
// ones are not reached, so [22, "x", 80] leaves only 22.
TEST(PortSet, ReadsJsonValues) {
  const ReadCase cases[] = {
      {"22", {22}, ""},
      {"\"22\"", {22}, ""},
      {"null", {}, ""},
      {"[22, \"80\", \"8000-8001\"]", {22, 80, 8000, 8001}, ""},
      {"22.0", {}, "invalid port (22.0): parsing \"22.0\": invalid syntax"},
      {"1e3", {}, "invalid port (1e3): parsing \"1e3\": invalid syntax"},
      {"99999999999999999999", {}, "invalid port (99999999999999999999): parsing \"99999999999999999999\": value out of range"},
      {"0", {}, "invalid port (0): port must be within range [1, 65535]"},
      {"-4", {}, "invalid port (-4): port must be within range [1, 65535]"},
      {"\"5-3\"", {}, "in port range (5-3) min port greater than max port"},
      {"\"0-10\"", {}, "min port in port range (0-10) out of range"},
      {"\"10-70000\"", {}, "max port in port range (10-70000) out of range"},
      {"\"3000000000-3000000001\"", {},
       "invalid number in port range (3000000000): parsing \"3000000000\": value out of range"},
      {"\"99999999999\"", {}, "invalid port (99999999999): parsing \"99999999999\": value out of range"},
      {"\"70000\"", {}, "invalid port (70000): port must be within range [1, 65535]"},
      {"\"22,23\"", {}, "invalid port (22,23)"},
      {"\" 22\"", {}, "invalid port ( 22)"},
      {"\"x\"", {}, "invalid port (x)"},
      {"true", {}, "expected integer, string, or array, got boolean"},
      {"{\"a\": 1}", {}, "expected integer, string, or array, got object"},
      {"[[22]]", {}, "bad port value at index 0 ([22]): expected integer, string, or array, got array"},
      {"[22, \"x\", 80]", {22}, "bad port value at index 1 (x): invalid port (x)"},
      {"[1, 0]", {1}, "bad port value at index 1 (0): invalid port (0): port must be within range [1, 65535]"},
  };
  for (const auto& c : cases) {
    // A new set for each row, since the readers add to what is already there.
    PortSet s;
    auto r = s.unmarshal_json(c.input);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.input << ": " << r.error().text();
    } else {
      ASSERT_FALSE(r) << c.input;
      EXPECT_EQ(r.error().text(), c.error) << c.input;
    }
    // Checked for failing rows too, which fixes what a partly read array leaves behind.
    EXPECT_EQ(members(s), c.want) << c.input;
  }
}

TEST(PortSet, JsonRangeTextAddsEveryPortAndReadersAddToWhatIsThere) {
  PortSet s;
  s.set(443);
  ASSERT_TRUE(s.unmarshal_json("\"8000-8010\""));
  // 8000 to 8010 is eleven ports with both ends counted, plus the 443 set beforehand.
  EXPECT_EQ(s.cardinality(), 12);
  EXPECT_TRUE(s.get(443));
  EXPECT_TRUE(s.get(8000) && s.get(8010) && !s.get(8011));
}

TEST(PortSet, ParseFailureAddsNothing) {
  PortSet s;
  // The 22 is complete before the text breaks off, yet it is not added: malformed JSON fails
  // before any element is applied, unlike a well-formed array with a bad element.
  auto r = s.unmarshal_json("[22,");
  ASSERT_FALSE(r);
  EXPECT_EQ(s.cardinality(), 0);
}

TEST(PortSet, IsReadAsAFieldOfARecord) {
  struct Rules {
    PortSet ports;
    // Ties the "ports" key to the member, so decoding the record hands that value to the set's own
    // JSON reader, ranges included.
    static constexpr auto json_fields() { return base::Fields{base::json::field("ports", &Rules::ports)}; }
  };
  Rules rules;
  ASSERT_TRUE(base::json::decode("{\"ports\": [22, \"80-81\"]}", rules));
  EXPECT_EQ(members(rules.ports), (std::vector<std::uint16_t>{22, 80, 81}));
}

// Unlike JSON, a TOML float is accepted when it is whole, so 22.0 reads as 22. The 1e30 row
// expects the largest signed 64-bit integer in its message: the value is held at that limit and
// then fails the port range check.
TEST(PortSet, ReadsTomlValues) {
  using Arr = std::vector<TomlValue>;
  struct Case {
    const char* name;
    TomlValue input;
    std::vector<std::uint16_t> want;
    std::string error;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      {"integer", {std::int64_t{22}}, {22}, ""},
      {"whole float", {22.0}, {22}, ""},
      {"fractional float", {22.5}, {}, "cannot specify fractional number as port: 22.500000"},
      {"NaN", {nan}, {}, "invalid number: NaN"},
      {"infinity", {std::numeric_limits<double>::infinity()}, {}, "invalid number: +Inf"},
      {"huge float", {1e30}, {}, "invalid port (9223372036854775807): port must be within range [1, 65535]"},
      {"text range", {std::string("80-82")}, {80, 81, 82}, ""},
      {"array", {Arr{{std::int64_t{443}}, {std::string("22")}, {8080.0}}}, {22, 443, 8080}, ""},
      {"bad element", {Arr{{std::int64_t{22}}, {std::string("x")}, {std::int64_t{80}}}}, {22},
       "bad port value at index 1 (x): invalid port (x)"},
      {"nested array", {Arr{{Arr{}}}}, {}, "bad port value at index 0 ([...]): expected integer, string, or array, got array"},
      {"out of range integer", {std::int64_t{65536}}, {}, "invalid port (65536): port must be within range [1, 65535]"},
  };
  for (const auto& c : cases) {
    PortSet s;
    auto r = s.unmarshal_toml(c.input);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().text();
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().text(), c.error) << c.name;
    }
    EXPECT_EQ(members(s), c.want) << c.name;
  }
}

TEST(Firewall, WhitelistAdmitsEveryPortAndHandsOutCopies) {
  auto fw = new_whitelist();
  EXPECT_TRUE(fw->access_allowed(1));
  EXPECT_TRUE(fw->access_allowed(65535));
  EXPECT_FALSE(fw->access_allowed(0));
  PortSet copy = fw->allowed_ports();
  EXPECT_EQ(copy.cardinality(), 65535);
  // The highest port is 65535, so len() is one more than the cardinality above; port 0 takes a
  // position but is never a member.
  EXPECT_EQ(copy.len(), 65536);
  copy.clear_all();
  EXPECT_TRUE(fw->access_allowed(22));  // the copy is the caller's own

  fw->disallow_port_range(20, 30);
  fw->disallow_port(443);
  EXPECT_FALSE(fw->access_allowed(25));
  EXPECT_FALSE(fw->access_allowed(443));
  EXPECT_TRUE(fw->access_allowed(31));
  fw->clear_allowed_ports();
  EXPECT_FALSE(fw->access_allowed(31));
  // A reversed range adds nothing and is not swapped, so the set just cleared stays empty.
  fw->allow_port_range(10, 5);
  EXPECT_EQ(fw->allowed_ports().cardinality(), 0);
  fw->allow_port_range(5, 6);
  fw->allow_port(8);
  EXPECT_EQ(members(fw->allowed_ports()), (std::vector<std::uint16_t>{5, 6, 8}));

  EXPECT_TRUE(allow_all()->access_allowed(22));
  // An empty set means that no port is admitted, not that there is no restriction.
  EXPECT_FALSE(new_firewall(PortSet{})->access_allowed(22));
}

}  // namespace
}  // namespace tunnels
