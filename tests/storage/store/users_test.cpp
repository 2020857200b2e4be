/*
 * Runs the store's user calls and checks which stored values win, which users are listed and which
 * changes are refused. Removing a user only sets its disabled flag, so the row stays readable by
 * id and can be enabled again. Tests write through store_ and read back through it, with raw SQL
 * on persist_ where a NULL or an untouched row must be seen directly.
 */
#include <gtest/gtest.h>

#include "db/mapping.h"
#include "store_fixture.h"

namespace {

using store_test::StoreTest;
using vmcontrol::UserInfo;

// Derives the other fields from the id, so "m" gets the account name "m-acct". A creation time of
// 0 leaves created_at at its default.
UserInfo user(std::string id, std::int64_t created = 0) {
  UserInfo u;
  u.id = id;
  u.account_name = id + "-acct";
  u.home_folder = "home/" + id;
  if (created != 0) u.created_at = base::Time::from_unix(created);
  return u;
}

class UsersTest : public StoreTest {};

TEST_F(UsersTest, CreateOrUpdateLoadsAKnownUserAndCreatesAnUnknownOne) {
  UserInfo stored = user("owner", 1000);
  stored.role = vmcontrol::RoleManager;
  stored.permissions = vmcontrol::Permission{0x11E};
  ASSERT_TRUE(store_->add_user(stored));

  // Each field set here differs from the stored row, so the checks below show which side wins.
  // Permissions, role and creation time are loaded over the caller's values, the password the
  // caller set is kept, and the row itself does not change.
  UserInfo again = user("owner", 5000);
  again.permissions = vmcontrol::PermAll;
  again.role = vmcontrol::RoleUser;
  again.password = "kept";
  ASSERT_TRUE(store_->user_create_or_update_permissions(again));
  EXPECT_EQ(again.permissions, vmcontrol::Permission{0x11E});
  EXPECT_EQ(again.role, vmcontrol::RoleManager);
  EXPECT_EQ(again.created_at, base::Time::from_unix(1000));
  EXPECT_EQ(again.password, "kept");
  EXPECT_EQ(store_->get_user_by_id("owner")->permissions, vmcontrol::Permission{0x11E});

  // Taken before the call as a lower bound: an unknown user gets the current time as its creation
  // time, not the 42 given here.
  const base::Time before = base::Time::now();
  UserInfo fresh = user("fresh", 42);
  fresh.permissions = vmcontrol::PermFiles;
  ASSERT_TRUE(store_->user_create_or_update_permissions(fresh));
  EXPECT_GE(fresh.created_at, before);
  auto read = store_->get_user_by_id("fresh");
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(read->created_at, fresh.created_at);
  EXPECT_EQ(read->permissions, vmcontrol::PermFiles);
}

TEST_F(UsersTest, DisabledUsersAreSeenOnlyWhereTheyShouldBe) {
  UserInfo manager = user("m", 100);
  manager.role = vmcontrol::RoleManager;
  ASSERT_TRUE(store_->add_user(manager));
  ASSERT_TRUE(store_->add_user(user("u", 200)));
  ASSERT_TRUE(store_->remove_user("m"));
  ASSERT_TRUE(store_->remove_user("m"));  // stays disabled

  EXPECT_EQ(store_->get_users()->size(), 1u);
  EXPECT_TRUE(store_->get_managers()->empty());
  // Only this listing includes disabled users; get_users and get_managers leave them out, while
  // lookups by id or account name still find them.
  EXPECT_EQ(store_->get_all_users()->size(), 2u);
  auto m = store_->get_user_by_id("m");
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->disabled);
  EXPECT_TRUE(store_->get_user_by_account_name("m-acct")->disabled);
  EXPECT_EQ(store_->get_users_by_id({"m"}, true)->size(), 1u);

  // A disabled user is not modified, and that is no error.
  ASSERT_TRUE(store_->set_user_role("m", vmcontrol::RoleUser));
  ASSERT_TRUE(store_->set_user_permissions("m", vmcontrol::PermAll));
  EXPECT_EQ(store_->get_user_by_id("m")->role, vmcontrol::RoleManager);
  EXPECT_EQ(store_->get_user_by_id("m")->permissions, vmcontrol::PermNone);

  ASSERT_TRUE(store_->enable_user("m"));
  EXPECT_EQ(store_->get_managers()->size(), 1u);
  // Creation time 100 comes before 200, so m leads the list.
  EXPECT_EQ(store_->get_users()->front().id, "m");  // oldest first

  // Enabling or removing an unknown id succeeds and creates no row, as the unchanged count of 2
  // shows.
  ASSERT_TRUE(store_->enable_user("nobody"));
  ASSERT_TRUE(store_->remove_user("nobody"));
  EXPECT_EQ(store_->get_all_users()->size(), 2u);
}

TEST_F(UsersTest, GetUsersByIdWithAndWithoutMustFindAll) {
  ASSERT_TRUE(store_->add_user(user("a")));
  // With true, one missing id fails the whole call; with false, the missing b is left out and the
  // repeated a gives one user.
  auto all = store_->get_users_by_id({"a", "a", "b"}, true);
  ASSERT_FALSE(all);
  EXPECT_TRUE(base::has_code(all.error(), "user-dne"));
  auto found = store_->get_users_by_id({"a", "a", "b"}, false);
  ASSERT_TRUE(found);
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ(found->front().id, "a");
  EXPECT_TRUE(store_->get_users_by_id({}, true)->empty());
  // Repeated ids count once: a single row satisfies both mentions of a, even when all must be
  // found.
  EXPECT_EQ(store_->get_users_by_id({"a", "a"}, true)->size(), 1u);
}

TEST_F(UsersTest, ModifyUserTakesOnlyColumnsOfTheTable) {
  ASSERT_TRUE(store_->add_user(user("a")));
  // The update time is part of this snapshot, so a refused change must not even touch the
  // timestamp.
  const std::string before = scalar(persist_, "SELECT updated_at || home_folder || role FROM user_infos");
  // The first set pairs a valid column with an unknown one, which would expose a partial update.
  // The second has a quote inside the column name. The third shows that id is refused as well,
  // although the table has that column.
  const std::vector<std::map<std::string, db::SqlValue>> bad = {
      {{"home_folder", std::string("x")}, {"nope", std::string("y")}},
      {{"home_folder", std::string("x")}, {"role\"=1--", std::int64_t{1}}},
      {{"id", std::string("b")}},
  };
  for (const auto& changes : bad) {
    auto r = store_->modify_user("a", changes);
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::has_code(r.error(), "persist-failed")) << r.error().text();
    EXPECT_NE(r.error().text().find("unknown column \""), std::string::npos) << r.error().text();
  }
  EXPECT_EQ(scalar(persist_, "SELECT updated_at || home_folder || role FROM user_infos"), before);
  EXPECT_EQ(scalar(persist_, "SELECT count(*) FROM user_infos WHERE id = 'a'"), "1");

  ASSERT_TRUE(store_->modify_user("a", {{"home_folder", std::string("home/new")}}));
  EXPECT_EQ(store_->get_user_by_id("a")->home_folder, "home/new");
  // The highest and lowest of 64 bits are set, which puts the value above SQLite's signed integer
  // maximum; it must still come back unchanged.
  ASSERT_TRUE(store_->set_user_permissions("a", vmcontrol::Permission{0x8000000000000001}));
  EXPECT_EQ(store_->get_user_by_id("a")->permissions, vmcontrol::Permission{0x8000000000000001});
}

TEST_F(UsersTest, NullDisabledCountsAsEnabledForListsButIsNotModified) {
  // Raw SQL leaves disabled as NULL, a third state beside true and false.
  ASSERT_TRUE(persist_.exec("INSERT INTO user_infos (id, created_at, home_folder, role, disabled) "
                            "VALUES ('n', '2024-01-01 00:00:00+00:00', 'old', 1, NULL)"));
  auto users = store_->get_users();
  ASSERT_TRUE(users) << users.error().text();
  ASSERT_EQ(users->size(), 1u);
  EXPECT_FALSE(users->front().disabled);
  EXPECT_EQ(store_->get_managers()->size(), 1u);
  // The call reports success but changes nothing, just as for a disabled user, even though the
  // lists above show this user as enabled.
  ASSERT_TRUE(store_->modify_user("n", {{"home_folder", std::string("new")}}));
  EXPECT_EQ(scalar(persist_, "SELECT home_folder FROM user_infos WHERE id = 'n'"), "old");
}

TEST_F(UsersTest, EmptyIdsAndNamesMatchExactly) {
  ASSERT_TRUE(store_->add_user(user("a")));
  // An empty id or name is no wildcard: it finds nothing until a user with exactly those empty
  // values is stored below.
  EXPECT_TRUE(base::has_code(store_->get_user_by_id("").error(), "user-dne"));
  EXPECT_TRUE(base::has_code(store_->get_user_by_account_name("").error(), "user-dne"));
  UserInfo empty;
  ASSERT_TRUE(store_->add_user(empty));
  EXPECT_TRUE(store_->get_user_by_id(""));
  EXPECT_TRUE(store_->get_user_by_account_name(""));
  // Adding an existing user is an error and not an update, unlike
  // user_create_or_update_permissions.
  auto dup = store_->add_user(user("a"));
  ASSERT_FALSE(dup);
  EXPECT_TRUE(base::has_code(dup.error(), "persist-failed"));
}

}  // namespace
