/*
 * Pins how an access rule answers permission lookups, how it looks on the wire, and what the
 * driver reports when asked to apply one. Small builders make the rules, and a table sends each
 * single id through both the direct lookup and the union lookup, so the two must agree. Later
 * tests compare the group helpers and the ready-made rules with literal entries, then pass rules
 * through JSON and msgpack. The tests share no mutable state, so they can run in any order.
 */
#include "storage/acl/acl.h"

#include <gtest/gtest.h>

#include "base/json/json.h"
#include "vmcontrol/wire/msgpack.h"

namespace storage {
namespace {

Entry entry(std::string_view tag, std::string id, Permission perms) {
  return Entry{.object_tag = std::string(tag), .object_id = std::move(id), .perms = perms};
}

// The owner's id is fixed to "owner", so a table row reaches the owner of such a rule only by
// asking for that id.
ACL rule(Permission owner_bits, std::vector<Entry> users, std::vector<Entry> groups, Permission other) {
  return ACL{.owner = entry(kUserObj, "owner", owner_bits),
             .users = std::move(users),
             .groups = std::move(groups),
             .other_perms = other};
}

TEST(ACL, Lookups) {
  struct Case {
    std::string name;
    ACL acl;
    std::vector<std::string> ids;  // one id: get_perms; several: the union
    Permission perms;
    // Compared only when ids holds exactly one id; in the rows with two ids or none they are
    // fillers set to false.
    bool read, write, execute;
  };
  // Bits 4, 2 and 1 give read, write and execute. The owner answers 40 with all three granted
  // whatever its entry holds, yet a user entry holding 40 grants none, so access cannot be worked
  // out from the number get_perms returns. For group 5 plus others 2, "g" finds 5, "u" is unnamed
  // and falls to 2, and 5 | 2 is 7. An empty id list gives 0, not the others' bits.
  const std::vector<Case> cases = {
      {"owner with entry bits 0", rule(0, {}, {}, 0), {"owner"}, 40, true, true, true},
      {"owner with entry bits 7", rule(7, {}, {}, 0), {"owner"}, 40, true, true, true},
      {"bits 8 grant nothing", rule(8, {entry(kUsersObj, "u", 8)}, {}, 0), {"u"}, 8, false, false, false},
      {"bits 32 grant nothing", rule(8, {entry(kUsersObj, "u", 32)}, {}, 0), {"u"}, 32, false, false, false},
      {"bits 40 grant nothing", rule(8, {entry(kUsersObj, "u", 40)}, {}, 0), {"u"}, 40, false, false, false},
      {"first of two user entries wins", rule(8, {entry(kUsersObj, "u", 4), entry(kUsersObj, "u", 2)}, {}, 0),
       {"u"}, 4, true, false, false},
      {"user before group", rule(8, {entry(kUsersObj, "x", 1)}, {entry(kGroupObj, "x", 6)}, 0), {"x"}, 1,
       false, false, true},
      {"first of two group entries wins", rule(8, {}, {entry(kGroupObj, "g", 2), entry(kGroupObj, "g", 4)}, 0),
       {"g"}, 2, false, true, false},
      {"nobody named: others", rule(8, {entry(kUsersObj, "u", 7)}, {}, 5), {"stranger"}, 5, true, false, true},
      {"ids compare exactly", rule(8, {entry(kUsersObj, "u", 7)}, {}, 0), {"U"}, 0, false, false, false},
      {"empty id is not an empty owner", ACL{.owner = entry(kUserObj, "", 8), .other_perms = 2}, {""}, 2, false,
       true, false},
      {"empty id is not an empty entry", rule(8, {entry(kUsersObj, "", 7)}, {entry(kGroupObj, "", 7)}, 0), {""}, 0,
       false, false, false},
      {"default rule: empty id gets others", default_acl("owner", "ann"), {""}, 0, false, false, false},
      {"default rule: another id gets others", default_acl("owner", "ann"), {"u"}, 0, false, false, false},
      {"group 5 plus others 2", rule(8, {}, {entry(kGroupObj, "g", 5)}, 2), {"u", "g"}, 7, false, false, false},
      {"union of nothing", rule(8, {}, {}, 2), {}, 0, false, false, false},
  };
  for (const Case& c : cases) {
    if (c.ids.size() == 1) {
      const std::string& id = c.ids[0];
      EXPECT_EQ(c.acl.get_perms(id), c.perms) << c.name;
      EXPECT_EQ(c.acl.has_read_access(id), c.read) << c.name;
      EXPECT_EQ(c.acl.has_write_access(id), c.write) << c.name;
      EXPECT_EQ(c.acl.has_execute_access(id), c.execute) << c.name;
    }
    // Runs for single ids too, where the union must equal that id's own bits.
    EXPECT_EQ(c.acl.get_union_of_perms_for_multiple_ids(c.ids), c.perms) << c.name;
  }
}

TEST(ACL, GroupEntries) {
  // With no groups, the primary group is this placeholder with bits 0, so the caller still gets an
  // entry back.
  const Entry nobody{.object_tag = "GroupObj", .object_name = "Nobody", .object_id = "Nobody", .perms = 0};
  EXPECT_EQ(rule(8, {}, {}, 0).get_primary_group_entry(), nobody);
  EXPECT_TRUE(rule(8, {}, {}, 0).get_extra_groups_entries().empty());
  ACL one = rule(8, {}, {entry(kGroupObj, "a", 5)}, 0);
  EXPECT_EQ(one.get_primary_group_entry(), one.groups[0]);
  EXPECT_TRUE(one.get_extra_groups_entries().empty());
  ACL three = rule(8, {}, {entry(kGroupObj, "a", 5), entry(kGroupObj, "b", 4), entry(kGroupObj, "c", 1)}, 0);
  EXPECT_EQ(three.get_primary_group_entry().object_id, "a");
  EXPECT_EQ(three.get_extra_groups_entries(), (std::vector<Entry>{three.groups[1], three.groups[2]}));
}

TEST(ACL, ReadyMadeRules) {
  ACL home = new_home_acl("u1", "ann");
  // Comparing whole objects also pins what is absent: no users, no groups and no bits for others.
  EXPECT_EQ(home, (ACL{.owner = {.object_tag = "UserObj", .object_name = "ann", .object_id = "u1", .perms = 8}}));
  ACL def = default_acl("u1", "ann");
  EXPECT_EQ(def.owner, home.owner);
  ASSERT_EQ(def.groups.size(), 1u);
  // The entry's id is empty, and lookups do not match empty ids: the table above gets 0 from this
  // rule for "".
  EXPECT_EQ(def.groups[0],
            (Entry{.object_tag = "GroupObj", .object_name = "Everybody", .object_id = "", .perms = 37}));
  EXPECT_EQ(def.other_perms, 0u);
}

TEST(ACL, Wire) {
  // Only object ids and bits travel; empty lists are arrays in both encodings.
  ACL home = new_home_acl("u1", "ann");
  // Set to non-default values so that the exact comparisons below would fail if either number were
  // sent.
  home.id = 9;
  home.owner.id = 3;
  EXPECT_EQ(*base::json::encode(home), R"({"owner":{"objectID":"u1","perms":8},"users":[],"groups":[],"otherPerms":0})");
  auto packed = vmcontrol::wire::encode(home);
  ASSERT_TRUE(packed);
  // Compared byte for byte, so renaming or reordering the encoded fields breaks the test even if
  // decoding still works.
  const base::Bytes expected = {0x84, 0xa5, 'o', 'w', 'n', 'e', 'r', 0x82, 0xa8, 'o', 'b', 'j', 'e', 'c', 't', 'I',
                                'D',  0xa2, 'u', '1', 0xa5, 'p', 'e', 'r', 'm', 's', 0x08, 0xa5, 'u', 's', 'e', 'r',
                                's',  0x90, 0xa6, 'g', 'r', 'o', 'u', 'p', 's', 0x90, 0xaa, 'o', 't', 'h', 'e', 'r',
                                'P',  'e', 'r', 'm', 's', 0x00};
  EXPECT_EQ(*packed, expected);

  const std::string text =
      R"({"owner":{"objectID":"u1","perms":8},"users":[],"groups":[{"objectID":"g","perms":5}],"otherPerms":2})";
  ACL from_json;
  ASSERT_TRUE(base::json::decode(text, from_json));
  // Tags and names are left out because decoding into a fresh ACL leaves them at their defaults.
  const ACL want{.owner = {.object_id = "u1", .perms = 8},
                 .users = {},
                 .groups = {{.object_id = "g", .perms = 5}},
                 .other_perms = 2};
  EXPECT_EQ(from_json, want);
  ACL from_msgpack;
  auto again = vmcontrol::wire::encode(want);
  ASSERT_TRUE(again);
  ASSERT_TRUE(vmcontrol::wire::decode(*again, from_msgpack));
  EXPECT_EQ(from_msgpack, want);
}

TEST(ACL, DriverSucceedsAndDoesNothing) {
  auto driver = new_acls_permissions_driver();
  // A missing path, an empty path and a first argument of -1 all report success, so success does
  // not tell a caller that a rule was applied.
  EXPECT_TRUE(driver->set_acl("/no/such/path/anywhere", default_acl("u", "ann"), true));
  EXPECT_TRUE(driver->set_acl("", ACL{}, false));
  EXPECT_TRUE(driver->set_acl_at(-1, "/no/such/path/anywhere", default_acl("u", "ann"), true));
}

}  // namespace
}  // namespace storage
