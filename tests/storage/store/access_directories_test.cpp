/*
 * These tests drive the store's access directories and the permission rules (ACLs) attached to
 * them. A directory row refers to its rule by acl_id, and the owner, users and groups of that rule
 * are separate entries. The tests change data through the store, read it back the same way, and
 * then count rows in the database with SQL, which shows what was left behind or rolled back. Much
 * of what they fix is when a rule is stored anew, reused, or kept after its directory is gone.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "store_fixture.h"

namespace {

using storage::ACL;
using storage::AccessDirectory;
using storage::Entry;
using store_test::StoreTest;

// The entry's own id and its acl_id stay at their defaults, as in a rule that has not been stored
// yet.
Entry entry(std::string_view tag, std::string id, storage::Permission perms, std::string name = "") {
  return Entry{.object_tag = std::string(tag), .object_name = std::move(name), .object_id = std::move(id), .perms = perms};
}

// The drive is always "drive" and the name follows from the id, so two directories made here with
// the same path but different ids share drive and path but not the name.
AccessDirectory dir(std::string id, std::string path, ACL acl, bool home = false) {
  AccessDirectory d;
  d.id = std::move(id);
  d.name = "Dir " + d.id;
  d.drive_id = "drive";
  d.path = std::move(path);
  d.acl = std::move(acl);
  d.user_home = home;
  return d;
}

// Sorts the ids so that tests don't depend on the order in which the store returns rows. A failed
// result is recorded as a test failure and then yields an empty list, so a comparison with an
// empty list cannot hide the error.
std::vector<std::string> ids(const base::Result<std::vector<AccessDirectory>>& dirs) {
  EXPECT_TRUE(dirs) << (dirs ? "" : dirs.error().text());
  std::vector<std::string> out;
  if (dirs) {
    for (const auto& d : *dirs) out.push_back(d.id);
  }
  std::sort(out.begin(), out.end());
  return out;
}

vmcontrol::UserInfo plain_user(std::string id) {
  vmcontrol::UserInfo u;
  u.id = std::move(id);
  return u;
}

class AccessDirectoriesTest : public StoreTest {
 protected:
  // The count comes back as text, hence the comparisons with "0" and "1". The table name is pasted
  // into the SQL, so pass literals only.
  std::string count(const char* table) { return scalar(persist_, std::string("SELECT count(*) FROM ") + table); }
};

TEST_F(AccessDirectoriesTest, CreateStoresRuleAndEntriesAndReadsThemBack) {
  ACL acl = storage::default_acl("u1", "ann");
  acl.users.push_back(entry(storage::kUsersObj, "u2", 4, "bob"));
  acl.groups.push_back(entry(storage::kGroupObj, "g2", 1, "staff"));
  acl.other_perms = 2;
  AccessDirectory given = dir("d1", "data", acl);
  // The store works on its own copy: the ids it assigns appear in the returned directory and not
  // in the argument.
  auto stored = store_->create_access_directory(given);
  ASSERT_TRUE(stored) << stored.error().text();
  EXPECT_EQ(given.acl_id, "");  // the caller's copy stays as it was
  EXPECT_FALSE(stored->acl_id.empty());
  // The directory holds the rule's numeric id as decimal text, and the owner entry carries the
  // same text.
  EXPECT_EQ(std::to_string(stored->acl.id), stored->acl_id);
  EXPECT_NE(stored->acl.owner.id, 0u);
  EXPECT_EQ(stored->acl.owner.acl_id, stored->acl_id);
  EXPECT_FALSE(stored->created_at.is_zero());

  auto back = store_->get_access_directory_by_id("d1");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->acl, stored->acl);
  EXPECT_EQ(back->acl.groups[0].object_name, "Everybody");  // the primary group stays first
  EXPECT_EQ(back->acl.groups[1].object_id, "g2");
  EXPECT_EQ(back->name, "Dir d1");
  EXPECT_EQ(ids(store_->get_access_directories_for_drive("drive")), std::vector<std::string>{"d1"});
  EXPECT_TRUE(ids(store_->get_access_directories_for_drive("other")).empty());

  // An unknown id is an error of its own kind, not an empty directory.
  auto missing = store_->get_access_directory_by_id("nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(db::is_record_not_found(missing.error()));
  EXPECT_EQ(missing.error().text(), "record not found");
}

TEST_F(AccessDirectoriesTest, UniqueClashStoresNothing) {
  ASSERT_TRUE(store_->create_access_directory(dir("d1", "data", storage::new_home_acl("u1", "ann"))));
  // Counted before the clashes, because a rule and its entries belong to the same create call and
  // must vanish with it when the directory row is refused.
  const std::string acls = count("acls"), entries = count("entries");
  // The first clash repeats the drive and path under a new id and name. The second repeats the id
  // with a new path.
  for (const AccessDirectory& clash : {dir("d2", "data", storage::default_acl("u2", "bob")),
                                       dir("d1", "other", storage::default_acl("u2", "bob"))}) {
    EXPECT_FALSE(store_->create_access_directory(clash)) << clash.id;
    EXPECT_EQ(count("acls"), acls);
    EXPECT_EQ(count("entries"), entries);
  }
  EXPECT_EQ(count("access_directories"), "1");
}

TEST_F(AccessDirectoriesTest, BlankRuleIsNotStoredAndAMissingRuleReadsEmpty) {
  // An empty rule leaves acl_id empty instead of pointing to a row without entries.
  auto stored = store_->create_access_directory(dir("d1", "data", ACL{}));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->acl_id, "");
  EXPECT_EQ(count("acls"), "0");
  EXPECT_EQ(count("entries"), "0");
  // A rule of nothing but users is stored, with no owner entry.
  ACL users_only{.users = {entry(storage::kUsersObj, "u2", 4)}};
  ASSERT_TRUE(store_->create_access_directory(dir("d2", "two", users_only)));
  EXPECT_EQ(count("entries"), "1");
  EXPECT_EQ(store_->get_access_directory_by_id("d2")->acl.users.size(), 1u);

  // Points the directory at a rule that does not exist. Reading must still succeed and give an
  // empty rule, so one broken reference does not make the directory unreadable.
  ASSERT_TRUE(persist_.exec("UPDATE access_directories SET acl_id = '999' WHERE id = 'd2'"));
  auto dangling = store_->get_access_directory_by_id("d2");
  ASSERT_TRUE(dangling);
  EXPECT_EQ(dangling->acl, ACL{});
}

TEST_F(AccessDirectoriesTest, AStoredRuleIsReferredToNotRewritten) {
  auto first = store_->create_access_directory(dir("d1", "one", storage::new_home_acl("u1", "ann")));
  ASSERT_TRUE(first);
  // This copy carries the ids given when it was stored. They make the next create refer to the
  // existing rule, so both directories share one row in acls.
  ACL shared = first->acl;
  shared.other_perms = 7;  // not written: the stored rule stays as stored
  shared.owner.perms = 1;
  ASSERT_TRUE(store_->create_access_directory(dir("d2", "two", shared)));
  EXPECT_EQ(count("acls"), "1");
  EXPECT_EQ(count("entries"), "1");
  auto second = store_->get_access_directory_by_id("d2");
  EXPECT_EQ(second->acl, first->acl);
}

// A user's directories are those where the user is the owner, is named in a users entry, or
// belongs to a group named in a groups entry. Permissions for others do not count, which is why
// "other" is not listed in spite of its 7.
TEST_F(AccessDirectoriesTest, DirectoriesOfAUser) {
  ASSERT_TRUE(store_->add_user(plain_user("u1")));
  vmcontrol::Group g;
  g.id = "g1";
  g.name = "staff";
  ASSERT_TRUE(store_->create_group(g));
  ASSERT_TRUE(store_->append_group_members("g1", {plain_user("u1")}));
  ACL owned = storage::new_home_acl("u1", "ann");
  owned.users.push_back(entry(storage::kUsersObj, "u1", 4));  // owner and user: listed once
  ASSERT_TRUE(store_->create_access_directory(dir("owned", "a", owned)));
  ASSERT_TRUE(store_->create_access_directory(
      dir("named", "b", ACL{.owner = entry(storage::kUserObj, "u9", 8), .users = {entry(storage::kUsersObj, "u1", 4)}})));
  ASSERT_TRUE(store_->create_access_directory(
      dir("group", "c", ACL{.owner = entry(storage::kUserObj, "u9", 8), .groups = {entry(storage::kGroupObj, "g1", 5)}})));
  // Named as a group id or with the wrong tag: not the user's.
  ASSERT_TRUE(store_->create_access_directory(
      dir("other", "d", ACL{.owner = entry(storage::kUserObj, "u9", 8), .groups = {entry(storage::kGroupObj, "u1", 5)},
                            .other_perms = 7})));
  // The owner id is empty here, so the lookup for user "" further down would find this directory
  // if empty ids were matched.
  ASSERT_TRUE(store_->create_access_directory(dir("empty-owner", "e", ACL{.owner = entry(storage::kUserObj, "", 8)})));

  EXPECT_EQ(ids(store_->get_access_directories_for_user("u1")), (std::vector<std::string>{"group", "named", "owned"}));
  // Group access follows current membership: once u1 leaves g1, "group" drops out although its
  // rule has not changed.
  ASSERT_TRUE(store_->delete_group_members("g1", {plain_user("u1")}));
  EXPECT_EQ(ids(store_->get_access_directories_for_user("u1")), (std::vector<std::string>{"named", "owned"}));
  EXPECT_TRUE(ids(store_->get_access_directories_for_user("nobody")).empty());
  EXPECT_TRUE(ids(store_->get_access_directories_for_user("")).empty());
  EXPECT_EQ(ids(store_->get_all_access_directories()).size(), 5u);
}

TEST_F(AccessDirectoriesTest, CreateOrUpdate) {
  ASSERT_TRUE(store_->create_access_directory(dir("d1", "data", storage::new_home_acl("u1", "ann"))));
  // Only the id, rule and home flag differ from the stored row. Drive, name and path decide
  // whether the directory is already there, and a match leaves the stored rule alone: the owner
  // stays u1, not u2.
  AccessDirectory same = dir("other-id", "data", storage::default_acl("u2", "bob"), true);
  same.name = "Dir d1";
  ASSERT_TRUE(store_->create_or_update_access_directory(same));  // same drive, name and path
  EXPECT_EQ(count("access_directories"), "1");
  EXPECT_EQ(store_->get_access_directory_by_id("d1")->acl.owner.object_id, "u1");

  // The new path means no match, so the store tries to insert a row and fails because id d1 is
  // taken. The id alone does not turn the call into an update.
  AccessDirectory moved = dir("d1", "elsewhere", ACL{});
  auto taken = store_->create_or_update_access_directory(moved);
  ASSERT_FALSE(taken);
  EXPECT_TRUE(base::has_code(taken.error(), "persist-failed"));

  ASSERT_TRUE(store_->create_or_update_access_directory(dir("d2", "new", storage::new_home_acl("u3", "cy"))));
  EXPECT_EQ(store_->get_access_directory_by_id("d2")->acl.owner.object_id, "u3");
}

TEST_F(AccessDirectoriesTest, UpdatesAndDeletes) {
  auto stored = store_->create_access_directory(dir("d1", "data", storage::default_acl("u1", "ann")));
  ASSERT_TRUE(stored);
  ASSERT_TRUE(store_->update_access_directory_name("d1", "Renamed"));
  // Renaming an unknown id changes nothing and still counts as success.
  ASSERT_TRUE(store_->update_access_directory_name("unknown", "x"));

  // A rule from a peer, ids and all: stored anew.
  ACL replacement{.owner = entry(storage::kUserObj, "u1", 8), .users = {entry(storage::kUsersObj, "u2", 6)}};
  // With create, a known rule id means reuse. Here the same ids must be ignored, or the new
  // permissions would be lost or the old rule overwritten.
  replacement.id = stored->acl.id;
  replacement.owner.id = stored->acl.owner.id;
  ASSERT_TRUE(store_->update_access_directory_acl("d1", replacement));
  auto back = store_->get_access_directory_by_id("d1");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->name, "Renamed");
  EXPECT_NE(back->acl_id, stored->acl_id);
  EXPECT_TRUE(back->acl.groups.empty());
  ASSERT_EQ(back->acl.users.size(), 1u);
  EXPECT_EQ(back->acl.users[0].object_id, "u2");
  EXPECT_EQ(count("acls"), "2");  // the old rule stays
  // Two entries from the default rule, its owner and primary group, plus the owner and one user of
  // the replacement.
  EXPECT_EQ(count("entries"), "4");
  // The rule is written even when no directory has that id, so acls grows from 2 to 3.
  ASSERT_TRUE(store_->update_access_directory_acl("unknown", replacement));
  EXPECT_EQ(count("acls"), "3");

  ASSERT_TRUE(store_->delete_access_directory("d1"));
  // Deleting twice succeeds, and the rules outlive the directory that referred to them.
  ASSERT_TRUE(store_->delete_access_directory("d1"));
  EXPECT_EQ(count("access_directories"), "0");
  EXPECT_EQ(count("acls"), "3");
}

TEST_F(AccessDirectoriesTest, HomesAndDeletedUsers) {
  // This value never gets an id, so the two directories created from it below each store a rule of
  // their own.
  ACL home = storage::new_home_acl("u1", "ann");
  ASSERT_TRUE(store_->create_access_directory(dir("home", "home/ann", home, true)));
  ASSERT_TRUE(store_->create_access_directory(dir("owned", "data", home)));
  ACL named = storage::new_home_acl("u2", "bob");
  named.users.push_back(entry(storage::kUsersObj, "u1", 4, "ann"));
  // Flagged as a home but owned by u2. It must survive the deletion of u1's home, because a users
  // entry does not make u1 its owner.
  ASSERT_TRUE(store_->create_access_directory(dir("named", "shared", named, true)));

  ASSERT_TRUE(store_->delete_home_access_directory_for_user("u1"));
  EXPECT_EQ(ids(store_->get_all_access_directories()), (std::vector<std::string>{"named", "owned"}));

  // The new owner's id and name come first and the deleted user's id last. Only owner entries move
  // to the new user, so u1 stays in the users list of "named".
  ASSERT_TRUE(store_->fix_entries_of_deleted_user("u3", "cy", "u1"));
  auto owned = store_->get_access_directory_by_id("owned");
  EXPECT_EQ(owned->acl.owner.object_id, "u3");
  EXPECT_EQ(owned->acl.owner.object_name, "cy");
  EXPECT_EQ(ids(store_->get_access_directories_for_user("u3")), std::vector<std::string>{"owned"});
  EXPECT_EQ(store_->get_access_directory_by_id("named")->acl.users[0].object_id, "u1");
  // The rule of the deleted home directory changed too.
  EXPECT_EQ(scalar(persist_, "SELECT count(*) FROM entries WHERE object_id = 'u1' AND object_tag = 'UserObj'"), "0");
}

TEST(AccessDirectoriesWithoutPersistence, SaySo) {
  auto store = storage::Store::make_store_without_persistence(storage::temp_memory_dsn(store_test::next_number()));
  ASSERT_TRUE(store);
  auto& s = **store;
  EXPECT_TRUE(base::has_code(s.get_all_access_directories().error(), "db-unavailable"));
  EXPECT_TRUE(base::has_code(s.create_access_directory(AccessDirectory{}).error(), "db-unavailable"));
  EXPECT_TRUE(base::has_code(s.update_access_directory_acl("d", ACL{}).error(), "db-unavailable"));
  // Unlike the calls above, deleting a user's home succeeds without a database.
  EXPECT_TRUE(s.delete_home_access_directory_for_user("u1"));
}

}  // namespace
