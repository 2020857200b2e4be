/*
 * These tests cover groups, their members and what happens to permission entries when a group goes
 * away. Changes go through the store, and SQL on the database then shows which rows remain.
 * Several tests make an operation fail partway and check that nothing of it was kept. Two users
 * exist before each test, since members must be known to the store.
 */
#include <gtest/gtest.h>

#include "store_fixture.h"

namespace {

using store_test::StoreTest;
using vmcontrol::Group;
using vmcontrol::UserInfo;

class GroupsTest : public StoreTest {
 protected:
  // The base setup has to run first because it provides the store used here. Users are added in
  // order, so users_[0] is u1 and users_[1] is u2.
  void SetUp() override {
    StoreTest::SetUp();
    for (const char* id : {"u1", "u2"}) {
      UserInfo u;
      u.id = id;
      ASSERT_TRUE(store_->add_user(u));
      users_.push_back(u);
    }
  }

  Group make(std::string id, std::string name) {
    Group g;
    g.id = std::move(id);
    g.name = std::move(name);
    return g;
  }

  std::vector<UserInfo> users_;
};

TEST_F(GroupsTest, DeleteGroupRemovesItsEntriesInEveryAclAndItsMembership) {
  ASSERT_TRUE(store_->create_group(make("g1", "staff")));
  ASSERT_TRUE(store_->append_group_members("g1", users_));
  // The rows are written directly so that g1 appears in two rules, and once under the user tag.
  // Deletion must match tag and id together: the UsersObj entry for g1 and the group entry for g2
  // both stay.
  ASSERT_TRUE(persist_.exec(
      "INSERT INTO acls (id, other_perms) VALUES (1, 0), (2, 0);"
      "INSERT INTO entries (acl_id, object_tag, object_id, perms) VALUES"
      " ('1', 'GroupObj', 'g1', 4), ('2', 'GroupObj', 'g1', 6), ('2', 'UsersObj', 'g1', 4), ('1', 'GroupObj', 'g2', 4)"));
  ASSERT_TRUE(store_->delete_group("g1"));
  EXPECT_EQ(scalar(persist_, "SELECT group_concat(object_tag || ':' || object_id, ',') FROM entries"),
            "UsersObj:g1,GroupObj:g2");
  EXPECT_EQ(scalar(persist_, "SELECT count(*) FROM group_membership"), "0");
  EXPECT_TRUE(store_->get_groups_for_user("u1")->empty());
  EXPECT_TRUE(base::has_code(store_->get_group_by_id("g1").error(), "group-dne"));
  // Deleting an unknown group is a success, while looking one up by id is an error.
  ASSERT_TRUE(store_->delete_group("unknown"));
}

TEST_F(GroupsTest, FailedEntryDeleteLeavesGroupAndEntries) {
  ASSERT_TRUE(store_->create_group(make("g1", "staff")));
  // The trigger makes the database refuse to delete entries. The group must then survive too, or
  // its entry would refer to a group that no longer exists.
  ASSERT_TRUE(persist_.exec(
      "INSERT INTO entries (acl_id, object_tag, object_id, perms) VALUES ('1', 'GroupObj', 'g1', 4);"
      "CREATE TRIGGER refuse BEFORE DELETE ON entries BEGIN SELECT RAISE(ABORT, 'refused'); END;"));
  auto r = store_->delete_group("g1");
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::has_code(r.error(), "persist-failed")) << r.error().text();
  EXPECT_TRUE(store_->get_group_by_id("g1"));
  EXPECT_EQ(scalar(persist_, "SELECT count(*) FROM entries"), "1");
}

TEST_F(GroupsTest, LookupsByNameAndDuplicates) {
  // A name that is not found is a successful result holding no group, so callers must check both
  // levels, as done for "staff" below.
  auto none = store_->get_group_by_name("nope");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  ASSERT_TRUE(store_->create_group(make("g1", "staff")));
  // The id is new but the name is taken, so names must be unique as well.
  auto dup = store_->create_group(make("g2", "staff"));
  ASSERT_FALSE(dup);
  EXPECT_TRUE(base::has_code(dup.error(), "persist-failed"));
  auto found = store_->get_group_by_name("staff");
  ASSERT_TRUE(found && found->has_value());
  EXPECT_EQ((*found)->id, "g1");
  EXPECT_FALSE(store_->get_group_by_name("")->has_value());
}

TEST_F(GroupsTest, MembershipAppendReplaceDelete) {
  ASSERT_TRUE(store_->create_group(make("g1", "staff")));
  ASSERT_TRUE(store_->append_group_members("g1", {users_[0]}));
  // Appending a member again is accepted and adds no second row.
  ASSERT_TRUE(store_->append_group_members("g1", {users_[0]}));
  EXPECT_EQ(scalar(persist_, "SELECT count(*) FROM group_membership"), "1");

  ASSERT_TRUE(store_->replace_group_members("g1", {users_[1]}));
  auto g = store_->get_group_by_id("g1");
  ASSERT_TRUE(g);
  ASSERT_EQ(g->members.size(), 1u);
  EXPECT_EQ(g->members[0].id, "u2");
  // The membership is also visible from the user's side, with the group's name filled in.
  auto u2 = store_->get_user_by_id("u2");
  ASSERT_EQ(u2->groups.size(), 1u);
  EXPECT_EQ(u2->groups[0].name, "staff");

  // An empty list means opposite things here: delete removes nobody, whereas replace clears the
  // group.
  ASSERT_TRUE(store_->delete_group_members("g1", {}));
  EXPECT_EQ(scalar(persist_, "SELECT count(*) FROM group_membership"), "1");
  ASSERT_TRUE(store_->replace_group_members("g1", {}));
  EXPECT_EQ(scalar(persist_, "SELECT count(*) FROM group_membership"), "0");
  EXPECT_EQ(store_->get_all_users()->size(), 2u);
}

TEST_F(GroupsTest, UnknownMemberFailsTheWholeUpdate) {
  ASSERT_TRUE(store_->create_group(make("g1", "staff")));
  ASSERT_TRUE(store_->append_group_members("g1", {users_[0]}));
  UserInfo ghost;
  ghost.id = "ghost";
  // Both ways start from u1 as the only member and must end there. The known user u2 comes before
  // the unknown one, so an update kept halfway would show u2, and a replace that had already
  // removed the old members would lose u1.
  for (bool replace : {false, true}) {
    auto r = replace ? store_->replace_group_members("g1", {users_[1], ghost})
                     : store_->append_group_members("g1", {users_[1], ghost});
    ASSERT_FALSE(r);
    // A position of 0 means the message begins with this prefix.
    EXPECT_EQ(r.error().text().rfind("failed to update group members: ", 0), 0u) << r.error().text();
    EXPECT_TRUE(base::has_code(r.error(), "user-dne"));
    EXPECT_EQ(scalar(persist_, "SELECT group_concat(user_info_id) FROM group_membership"), "u1");
    EXPECT_EQ(scalar(persist_, "SELECT count(*) FROM user_infos WHERE id = 'ghost'"), "0");
  }
}

}  // namespace
