/*
 * Checks the access-directory records: how paths are normalised, which fields JSON and MessagePack
 * carry, how a missing rule is told from an empty one, and how permissions are worked out from a
 * rule. The records are built in memory and encoded or decoded directly, with no store or drive
 * behind them.
 */
#include "storage/accessdirs/records.h"

#include <gtest/gtest.h>

#include "base/json/json.h"
#include "vmcontrol/wire/msgpack.h"

namespace storage {
namespace {

TEST(AccessDirectoryRecords, NormalizePath) {
  // A slash is added at each end only where one is missing, and backslashes become slashes.
  // Nothing is collapsed or resolved: // stays // and . becomes /./.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a/b", "/a/b/"}, {"", "/"},        {"/", "/"},          {".", "/./"},
      {"a\\b", "/a/b/"}, {"/a/b/", "/a/b/"}, {"\\a\\", "/a/"}, {"//", "//"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalize_path(in), out) << in;
}

TEST(AccessDirectoryRecords, UserAccessDirectoryIsFlat) {
  UserAccessDirectory dir;
  dir.id = "d1";
  dir.name = "Data";
  dir.drive_id = "drive";
  dir.path = "data";
  // acl_id and local_path are set so that the checks below can show both encodings leave them out.
  dir.acl_id = "7";
  dir.acl = new_home_acl("u1", "ann");
  dir.user_home = true;
  dir.created_at = base::Time::from_unix(1700000000);
  dir.updated_at = base::Time::from_unix(1700000001);
  dir.local_path = "/drives/drive1/data";
  dir.user_perms = 7;
  auto text = base::json::encode(dir);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            R"({"id":"d1","name":"Data","driveID":"drive","path":"data",)"
            R"("acl":{"owner":{"objectID":"u1","perms":8},"users":[],"groups":[],"otherPerms":0},)"
            R"("userHome":true,"createdAt":"2023-11-14T22:13:20Z","updatedAt":"2023-11-14T22:13:21Z","userPerms":7})");

  // The same keys, in the same order, in MessagePack.
  auto packed = vmcontrol::wire::encode(dir);
  ASSERT_TRUE(packed);
  ASSERT_EQ((*packed)[0], 0x89);  // a map of nine keys
  UserAccessDirectory back;
  ASSERT_TRUE(vmcontrol::wire::decode(*packed, back));
  EXPECT_EQ(back.user_perms, 7u);
  // Tags and names stay behind.
  EXPECT_EQ(back.acl, (ACL{.owner = {.object_id = "u1", .perms = 8}}));
  EXPECT_EQ(back.acl_id, "");
  EXPECT_EQ(back.local_path, "");
}

TEST(AccessDirectoryRecords, RuleOrNoRule) {
  const std::string without = R"({"id":"d1","name":"New"})";
  // A missing key and an explicit null both leave the update's optional rule unset, while {} sets
  // it to an empty rule. That lets an update tell "keep the rule" from "replace it".
  const std::string empty_rule = R"({"id":"d1","name":"New","acl":{}})";
  const std::string null_rule = R"({"id":"d1","name":"New","acl":null})";

  UpdateAccessDirectoryParams update;
  ASSERT_TRUE(base::json::decode(without, update));
  EXPECT_EQ(update.access_directory_id, "d1");
  EXPECT_FALSE(update.acl.has_value());
  EXPECT_EQ(update.get_primary_group_entry().object_name, "Nobody");
  UpdateAccessDirectoryParams nulled;
  ASSERT_TRUE(base::json::decode(null_rule, nulled));
  EXPECT_FALSE(nulled.acl.has_value());
  UpdateAccessDirectoryParams emptied;
  ASSERT_TRUE(base::json::decode(empty_rule, emptied));
  ASSERT_TRUE(emptied.acl.has_value());
  EXPECT_EQ(*emptied.acl, ACL{});

  // The same through MessagePack, as the peer sends it.
  struct NameOnly {
    std::string id, name;
    static constexpr auto json_fields() {
      return base::Fields{base::json::field("id", &NameOnly::id), base::json::field("name", &NameOnly::name)};
    }
  };
  auto packed = vmcontrol::wire::encode(NameOnly{"d1", "New"});
  ASSERT_TRUE(packed);
  UpdateAccessDirectoryParams from_peer;
  ASSERT_TRUE(vmcontrol::wire::decode(*packed, from_peer));
  EXPECT_FALSE(from_peer.acl.has_value());
  CreateAccessDirectoryParams created;
  ASSERT_TRUE(vmcontrol::wire::decode(*packed, created));
  // Creation makes no such distinction: without the key its rule simply equals the default one.
  EXPECT_EQ(created.acl, ACL{});
  EXPECT_EQ(created.name, "New");

  UpdateAccessDirectoryParams with_rule;
  with_rule.acl = ACL{.owner = {.object_id = "o"}, .groups = {{.object_id = "g", .perms = 5}}, .other_perms = 2};
  EXPECT_TRUE(with_rule.has_write_access("o"));
  // g's 5 joined with everybody's 2 gives 5 | 2 = 7; u has no entry and adds nothing.
  EXPECT_EQ(with_rule.get_union_of_perms_for_multiple_ids({"u", "g"}), 7u);
  created.acl = *with_rule.acl;
  EXPECT_TRUE(created.has_read_access("g"));
  EXPECT_FALSE(created.has_write_access("g"));
}

}  // namespace
}  // namespace storage
