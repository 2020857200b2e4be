/*
 * These tests convert the older places table into access directories with permission rules. The
 * fixture prepares a drive, an enabled user, a disabled user and a group, and each test then
 * builds the old table by hand, runs the migration and inspects the result. A successful run
 * leaves the old table renamed to placesDeprecated, which is also why a second run finds nothing
 * to do. The remaining tests cover redoing an earlier conversion, giving users home directories,
 * and failures that must leave the old data in place.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>

#include "store_fixture.h"

namespace {

using store_test::StoreTest;

// The table name is a placeholder because the same layout is needed for both places and
// places_deprecated.
constexpr const char* kPlacesTable =
    "CREATE TABLE %s (id text, name text, local_path text, persistent numeric, invalid numeric, drive_read_only "
    "numeric, drive_id text, path text, can_write numeric, group_id text, user_id text, created_at datetime, "
    "updated_at datetime, deleted_at datetime)";

class MigrationTest : public StoreTest {
 protected:
  // The migration needs these records: the drive for home directories, the users for owner names
  // and homes, and the group for the rules. Ann stays enabled and Bob is disabled.
  void SetUp() override {
    StoreTest::SetUp();
    ASSERT_TRUE(store_->put_drive(store_test::make_drive("home-drive", "/drives/drive1", "sda", 1)));
    add_user("u1", "ann", "Ann A", false);
    add_user("u2", "bob", "Bob B", true);
    vmcontrol::Group g;
    g.id = "g1";
    g.name = "staff";
    ASSERT_TRUE(store_->create_group(g));
  }

  void add_user(const char* id, const char* account, const char* full, bool disabled) {
    vmcontrol::UserInfo u;
    u.id = id;
    u.account_name = account;
    u.full_name = full;
    ASSERT_TRUE(store_->add_user(u));
    // A disabled user is one that was added and then removed through the store.
    if (disabled) {
      ASSERT_TRUE(store_->remove_user(id));
    }
  }

  void make_places(const char* name = "places") {
    // The statement and the table name must fit in 512 bytes. snprintf would cut off a longer one,
    // and the exec below would fail.
    char sql[512];
    std::snprintf(sql, sizeof sql, kPlacesTable, name);
    ASSERT_TRUE(persist_.exec(sql));
  }

  // The owner is always u1. A deleted place keeps its row and only gets a deleted_at time. Values
  // are pasted between quotes, so they must not contain a quote themselves.
  void add_place(const char* table, const char* id, const char* name, const char* path, bool can_write,
                 const char* group = "g1", bool deleted = false) {
    ASSERT_TRUE(persist_.exec(std::string("INSERT INTO ") + table +
                              " (id, name, drive_id, path, can_write, group_id, user_id, deleted_at) VALUES ('" + id +
                              "', '" + name + "', 'home-drive', '" + path + "', " + (can_write ? "1" : "0") + ", '" +
                              group + "', 'u1', " + (deleted ? "'2020-01-01 00:00:00+00:00'" : "NULL") + ")"));
  }

  std::string tables() {
    // The inner query sorts the names first, so the joined text does not depend on the order in
    // which the tables were created.
    return scalar(persist_, "SELECT group_concat(name, ',') FROM (SELECT name FROM sqlite_master WHERE type = 'table' "
                            "AND name LIKE 'place%' ORDER BY name)");
  }

  // Every row of the access-directory tables, for comparing before and after.
  std::string dump() {
    return scalar(persist_, "SELECT (SELECT group_concat(id || name || path || acl_id || user_home, ';') FROM "
                            "access_directories) || '|' || (SELECT group_concat(id || other_perms, ';') FROM acls) || '|' "
                            "|| (SELECT group_concat(id || acl_id || object_tag || object_id || perms, ';') FROM "
                            "entries) || '|' || (SELECT count(*) FROM access_directories)") +
           tables();
  }
};

TEST_F(MigrationTest, NothingToConvert) {
  const std::string before = dump();
  ASSERT_TRUE(store_->migrate_places_to_access_directories());
  EXPECT_EQ(dump(), before);
  // Ann is enabled and has no home directory, yet none is made for her: homes are added only when
  // there are places to convert.
  EXPECT_EQ(scalar(persist_, "SELECT count(*) FROM access_directories"), "0");
}

TEST_F(MigrationTest, PlacesBecomeAccessDirectories) {
  make_places();
  // The name decides whether a place becomes a home, by the exact prefix "Home of". "home of Ann"
  // fails on its case and "Homes" is too different, but "Home office" matches because its first
  // seven characters are the prefix.
  add_place("places", "p1", "Home of Ann", "home/ann", false);
  add_place("places", "p2", "home of Ann", "lower", true);
  add_place("places", "p3", "Homes", "homes", false);
  add_place("places", "p6", "Home office", "office", false);
  add_place("places", "p4", "Gone", "gone", true, "g1", true);
  // A row written by an old program that left most columns empty.
  ASSERT_TRUE(persist_.exec("INSERT INTO places (id, group_id, user_id) VALUES ('p5', 'g1', 'u1')"));

  auto r = store_->migrate_places_to_access_directories();
  ASSERT_TRUE(r) << r.error().text();
  // The old table is kept under a new name, so its rows are still there after the conversion.
  EXPECT_EQ(tables(), "placesDeprecated");

  auto p1 = store_->get_access_directory_by_id("p1");
  ASSERT_TRUE(p1);
  EXPECT_TRUE(p1->user_home);
  EXPECT_EQ(p1->drive_id, "home-drive");
  EXPECT_EQ(p1->path, "home/ann");
  // The two ids are assigned by the database, so they are taken from the result itself and only
  // the other fields are really compared.
  EXPECT_EQ(p1->acl.owner,
            (storage::Entry{.id = p1->acl.owner.id, .acl_id = p1->acl_id, .object_tag = "UserObj", .object_name = "ann",
                            .object_id = "u1", .perms = 8}));
  ASSERT_EQ(p1->acl.groups.size(), 1u);
  EXPECT_EQ(p1->acl.groups[0].object_name, "staff");
  // A place that is not writable gives its group read and execute, 4 + 1 = 5. Write adds 2, which
  // makes the 7 of p2.
  EXPECT_EQ(p1->acl.groups[0].perms, 5u);
  EXPECT_EQ(p1->acl.other_perms, 0u);
  auto p2 = store_->get_access_directory_by_id("p2");
  EXPECT_FALSE(p2->user_home);
  EXPECT_EQ(p2->acl.groups[0].perms, 7u);  // writable: read, write and execute
  EXPECT_FALSE(store_->get_access_directory_by_id("p3")->user_home);
  EXPECT_TRUE(store_->get_access_directory_by_id("p6")->user_home);  // the prefix has no blank after it
  // Places marked as deleted are not carried over.
  EXPECT_FALSE(store_->get_access_directory_by_id("p4"));
  auto p5 = store_->get_access_directory_by_id("p5");
  ASSERT_TRUE(p5);
  // Columns that were NULL read as empty text and do not stop the conversion.
  EXPECT_EQ(p5->name, "");
  EXPECT_EQ(p5->path, "");

  // Ann's home path is taken by p1, and Bob is disabled: no directory of their own.
  EXPECT_EQ(scalar(persist_, "SELECT count(*) FROM access_directories"), "5");

  const std::string after = dump();
  ASSERT_TRUE(store_->migrate_places_to_access_directories());
  EXPECT_EQ(dump(), after);
}

TEST_F(MigrationTest, EnabledUsersGetHomesWithoutRules) {
  make_places();
  // This place leaves the path home/ann free, so Ann gets a directory of her own there. Bob gets
  // none because he is disabled.
  add_place("places", "p1", "Data", "data", true);
  ASSERT_TRUE(store_->migrate_places_to_access_directories());
  auto all = store_->get_all_access_directories();
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  // The generated id is not known beforehand and the order of the rows is not assumed, so the home
  // is picked as the row that is not p1.
  const storage::AccessDirectory& home = (*all)[0].id == "p1" ? (*all)[1] : (*all)[0];
  EXPECT_EQ(home.id.size(), 36u);
  EXPECT_EQ(home.name, "Home of Ann A");
  EXPECT_EQ(home.path, "home/ann");
  EXPECT_EQ(home.drive_id, "home-drive");
  EXPECT_TRUE(home.user_home);
  EXPECT_EQ(home.acl_id, "");
  EXPECT_EQ(home.acl, storage::ACL{});
  // The single rule belongs to p1; the generated home has none.
  EXPECT_EQ(scalar(persist_, "SELECT count(*) FROM acls"), "1");
}

TEST_F(MigrationTest, EarlierConversionIsRedone) {
  // A table under this older name marks an earlier conversion. The migration takes it as its
  // source again, so directories and rules stored since then, such as "later", are dropped and
  // built anew from the places.
  make_places("places_deprecated");
  add_place("places_deprecated", "p1", "Data", "data", false);
  ASSERT_TRUE(store_->create_access_directory(
      [] {
        storage::AccessDirectory d;
        d.id = "later";
        d.drive_id = "x";
        d.acl = storage::new_home_acl("u9", "z");
        return d;
      }()));
  ASSERT_TRUE(store_->migrate_places_to_access_directories());
  EXPECT_EQ(tables(), "placesDeprecated");
  EXPECT_FALSE(store_->get_access_directory_by_id("later"));
  EXPECT_TRUE(store_->get_access_directory_by_id("p1"));
  EXPECT_EQ(scalar(persist_, "SELECT count(*) FROM entries WHERE object_id = 'u9'"), "0");
}

TEST_F(MigrationTest, FailuresLeaveEverythingAsItWas) {
  // The error text is only a prefix, since the database may add its own words after it.
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"unknown group",
       [this] {
         // The first place is valid and the second names an unknown group, so the failure comes
         // after a place that could be converted.
         make_places();
         add_place("places", "p1", "Data", "data", false);
         add_place("places", "p2", "Other", "other", false, "nope");
       },
       "error converting permissions to ACL for place p2: error getting group nope: [group-dne]: specified group does "
       "not exist"},
      {"both tables",
       [this] {
         // With both tables present, the older one cannot be renamed to places because that name
         // is taken.
         make_places();
         make_places("places_deprecated");
       },
       "error renaming table places_deprecated to places: "},
      {"failing delete",
       [this] {
         // A row trigger fires only if there is a row to delete, so a directory with a stored rule
         // is created before the trigger.
         make_places("places_deprecated");
         add_place("places_deprecated", "p1", "Data", "data", false);
         ASSERT_TRUE(store_->create_access_directory([] {
           storage::AccessDirectory d;
           d.id = "kept";
           d.acl = storage::new_home_acl("u1", "ann");
           return d;
         }()));
         ASSERT_TRUE(persist_.exec("CREATE TRIGGER refuse BEFORE DELETE ON acls BEGIN SELECT RAISE(ABORT, 'refused'); END"));
       },
       "error emptying acls: refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The test framework has already run SetUp once and will run TearDown once more at the end.
    // Tearing down first keeps the calls paired and gives each case a fresh store, free of the
    // tables and triggers of the case before.
    TearDown();
    SetUp();
    c.arrange();
    const std::string before = dump();
    auto r = store_->migrate_places_to_access_directories();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text().starts_with(c.error)) << r.error().text();
    EXPECT_EQ(dump(), before);
    // The wrapped error must still carry the code of its cause, not just the text.
    if (c.name == "unknown group") {
      EXPECT_TRUE(base::has_code(r.error(), "group-dne"));
    }
  }
}

TEST_F(MigrationTest, NoHomeDriveOrNoDatabases) {
  make_places();
  add_place("places", "p1", "Data", "data", false);
  // With no drives left the home drive cannot be found. The migration must stop with the old table
  // still under its own name, so that it can be run again later.
  ASSERT_TRUE(store_->remove_all_drives());
  auto r = store_->migrate_places_to_access_directories();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "error getting homedrive: record not found");
  EXPECT_EQ(tables(), "places");

  // A store without persistence has no database to convert and reports an error instead of quietly
  // succeeding.
  auto no_persist = storage::Store::make_store_without_persistence(storage::temp_memory_dsn(number_));
  ASSERT_TRUE(no_persist);
  EXPECT_EQ((*no_persist)->migrate_places_to_access_directories().error().text(), "error getting db");
}

}  // namespace
