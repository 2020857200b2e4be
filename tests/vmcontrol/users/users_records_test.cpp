// User, group and session records: numeric ids against python3's hashlib, the group-name
// rules, and the wire shapes read back by node's decoder.
#include "pattern.h"
#include "vmcontrol/wire/user_records.h"

#include <gtest/gtest.h>

#include <set>

#include "vmcontrol/node_peer.h"
#include "vmcontrol/crypto/crypto.h"
#include "vmcontrol/runner/account_name.h"
#include "vmcontrol/wire/msgpack.h"

namespace vmcontrol {
namespace {

// Checks the rules that user, group, session and account-name values must keep, by comparing
// library results with fixed expected ones. Numeric ids and name checks are run through small
// tables, while the record shapes are encoded here and read back by a separate decoder in node, so
// that an error shared by our encoder and decoder cannot hide. The tests share no state and may
// run in any order. The last one draws random ids and checks both their form and that none
// repeats.
TEST(Users, NumericIds) {
  // Expected values from python3: hashlib.sha1 repeated, first four bytes little-endian.
  struct Case {
    std::string text;
    std::uint32_t id;
  };
  // "abc" and "abd" differ in one letter yet get unrelated numbers, and the empty text has a
  // number of its own rather than zero or an error.
  for (const auto& c : std::vector<Case>{{"abc", 468532237},
                                         {"abd", 154369323},
                                         {"alice", 1707760719},
                                         {"Managers", 1110332409},
                                         {"", 1088297918}}) {
    UserInfo u;
    u.id = c.text;
    EXPECT_EQ(u.uid(), c.id) << c.text;
  }
  Group g;
  // The id differs from the name on purpose: a gid taken from the id would miss the expected
  // number. The result equals the uid of the user "abc" above, so equal texts share a number
  // across users and groups.
  g.id = "abc-not-used";
  g.name = "abc";
  EXPECT_EQ(g.gid(), 468532237u);  // over the name, not the id
}

TEST(Users, GroupNames) {
  struct Case {
    std::string name;
    std::string code;  // empty: valid
  };
  // The limit is 32 characters. The 33 spaces break both rules and report the length, so length is
  // judged before content.
  for (const auto& c : std::vector<Case>{{std::string(32, 'a'), ""},
                                         {std::string(33, 'a'), "group-name-too-long"},
                                         {std::string(33, ' '), "group-name-too-long"},
                                         {"", "group-name-invalid"},
                                         {"a b", "group-name-invalid"},
                                         {"a/b", "group-name-invalid"},
                                         {"Team-1_x.y", ""}}) {
    auto r = validate_group_name(c.name);
    if (c.code.empty()) {
      EXPECT_TRUE(r) << c.name;
    } else {
      // Stops here on an unexpected success, since the next line reads an error that would not
      // exist.
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().code(), c.code);
    }
  }
  EXPECT_EQ(validate_group_name("").error().text(), "[group-name-invalid]: Group name invalid");
  EXPECT_EQ(group_name_conflict_error().text(), "[group-name-conflict]: Group name conflicts with system group");
  // The match is exact, including case: "Managers" is native and "managers" is not.
  EXPECT_TRUE(is_native_group("Managers"));
  EXPECT_FALSE(is_native_group("managers"));
  EXPECT_FALSE(is_native_group("Administrators"));
  EXPECT_EQ(native_groups(), (std::vector<std::string>{"Everybody", "Nobody", "Managers"}));
  // A name with a space is accepted here although validate_group_name refuses "a b", so a caller
  // that needs the name rules must run that check itself.
  auto g = new_group("x y");
  ASSERT_TRUE(g);
  EXPECT_EQ(g->name, "x y");
  // 36 is the length of a UUID text: 32 hex digits and 4 dashes.
  EXPECT_EQ(g->id.size(), 36u);
}

TEST(Users, SessionRights) {
  Session s;
  s.user = std::make_shared<UserInfo>();
  // 0x11E sets bits 1, 2, 3, 4 and 8. PermFiles lies within that mask and PermUsers does not;
  // PermNone asks for nothing and so is granted.
  s.user->permissions = Permission{0x11E};
  EXPECT_TRUE(s.has_permission(PermNone));
  EXPECT_TRUE(s.has_permission(PermFiles));
  EXPECT_FALSE(s.has_permission(PermUsers));
  for (const auto& [role, manage] : std::vector<std::pair<int, bool>>{{0, false}, {1, true}, {2, true}}) {
    s.user->role = Role{static_cast<std::uint8_t>(role)};
    EXPECT_EQ(s.can_manage(), manage) << role;
  }
  EXPECT_EQ(user_home_rel_path("alice"), "home/alice");
  EXPECT_TRUE(get_map_from_slice({}).empty());
  UserInfo a;
  a.id = "1";
  a.full_name = "first";
  UserInfo b = a;
  b.full_name = "second";
  // Both entries have the id "1", and the later one replaces the earlier in the map.
  EXPECT_EQ(get_map_from_slice({a, b}).at("1").full_name, "second");
}

TEST(Users, WireShapes) {
  UserInfo u;
  u.id = "u1";
  u.role = RoleManager;
  u.permissions = Permission{0x11E};
  // Role and permissions travel as plain numbers (0x11E is 286), unset times as nil, and an empty
  // key as empty bytes rather than nil. With no groups, the groups key is left out.
  EXPECT_EQ(testing::node_peer("decode", testing::hex(*wire::encode(u))),
            R"({"id":"u1","addedAt":null,"updatedAt":null,"publicKeyDER":{"$bin":""},"role":1,"permissions":286,)"
            R"("accountName":"","fullName":"","homeFolder":"","imported":false,"disabled":false,"Password":""})");
  Session s;
  s.id = "secret-session-id";
  s.connected = base::Time::from_unix(1);
  // The session gets its own copy of the user, so adding a group below leaves u as it was.
  s.user = std::make_shared<UserInfo>(u);
  Group managers;
  managers.id = "g";
  managers.name = "Managers";
  s.user->groups.push_back(managers);
  const std::string decoded = testing::node_peer("decode", testing::hex(*wire::encode(s)));
  // The session id must not reach a peer: it is absent from the encoded record, and so the decoded
  // session further down has an empty id.
  EXPECT_EQ(decoded.find("secret-session-id"), std::string::npos);
  EXPECT_TRUE(decoded.starts_with(R"({"connected":{"$time":[1,0]},"lastAction":null,"user":{"id":"u1")")) << decoded;
  EXPECT_NE(decoded.find(R"("groups":[{"id":"g","createdAt":null,"updatedAt":null,"name":"Managers","members":[]}])"),
            std::string::npos)
      << decoded;
  Session back;
  ASSERT_TRUE(wire::decode(*wire::encode(s), back));
  ASSERT_NE(back.user, nullptr);
  EXPECT_EQ(back.user->groups.at(0).name, "Managers");
  EXPECT_EQ(back.id, "");
}

TEST(Users, AccountNames) {
  // The last name has 26 letters and 6 digits, 32 characters in all, the longest accepted; the
  // refused list ends with the same text one digit longer.
  for (std::string_view ok : std::vector<std::string_view>{"alice", "_svc", "a.b-c", "A1", std::string_view("abcdefghijklmnopqrstuvwxyz012345")}) {
    EXPECT_TRUE(valid_account_name(ok)) << ok;
  }
  for (std::string_view bad : std::vector<std::string_view>{"", "-rf", ".", "..", ".hidden", "a/b", "a b", "a\\b",
                               std::string_view("abcdefghijklmnopqrstuvwxyz0123456")}) {
    EXPECT_FALSE(valid_account_name(bad)) << bad;
  }
  // The length 3 is given because a plain literal would end at the zero byte and test only "a".
  EXPECT_FALSE(valid_account_name(std::string_view("a\0b", 3)));
}

TEST(Crypto, RandomUUIDs) {
  // The third group must start with the version digit 4, and the fourth with 8, 9, a or b, the
  // variant of standard UUIDs.
  const std::string v4 = "^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$";
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    auto u = random_uuid();
    ASSERT_TRUE(u);
    EXPECT_TRUE(test_support::full_match(*u, v4)) << *u;
    seen.insert(*u);
  }
  // A set drops repeats, so 1000 entries after 1000 draws means that no two were equal.
  EXPECT_EQ(seen.size(), 1000u);
}

}  // namespace
}  // namespace vmcontrol
