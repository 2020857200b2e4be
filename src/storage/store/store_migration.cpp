/*
 * Turns the rows of the old places table into access directories.
 * Store::migrate_places_to_access_directories reads the home drive, takes mPersist, checks that
 * there is a table to convert and runs convert in one transaction. convert goes through the places
 * that are not deleted, then gives enabled users a home, skipping a directory whose id or location
 * is taken. It ends by renaming the table, so a later run finds nothing to do and returns success.
 */
#include <mutex>

#include "base/format.h"
#include "db/transaction.h"
#include "storage/store/schema.h"
#include "storage/store/store.h"
#include "storage/store/store_internal.h"
#include "vmcontrol/crypto/crypto.h"
#include "vmcontrol/wire/errors.h"

namespace storage {

using schema::kGroups;
using schema::kPlaces;
using schema::kUserInfos;

namespace {

// A place named so became a user's home; a new home is named "Home of " and the full name.
constexpr std::string_view kHomePrefix = "Home of";

base::Error wrap(const base::Error& cause, const std::string& context) { return base::Error::wrap(cause, context); }

// COUNT(*) gives a row even when nothing matches, so a missing table shows as 0. A view of that
// name does not count.
base::Result<bool> table_exists(db::Database& db, std::string_view name) {
  auto stmt = db.prepare("SELECT COUNT(*) FROM \"sqlite_master\" WHERE \"type\" = 'table' AND \"name\" = ?");
  if (!stmt) return base::fail(stmt.error());
  if (auto r = stmt->bind_text(1, name); !r) return base::fail(r.error());
  auto row = stmt->step();
  if (!row) return base::fail(row.error());
  return *row && stmt->column_int64(0) > 0;
}

// Lookups through the conversion's own transaction: the store's connection is shared by every
// thread, so these must not wait for a lock the conversion already holds.
base::Result<vmcontrol::UserInfo> user_by_id(db::Database& db, const std::string& id) {
  auto user = db::find_first(db, kUserInfos, "WHERE \"id\" = ? ORDER BY \"created_at\", \"id\"", id);
  if (!user && db::is_record_not_found(user.error())) return base::fail(err_user_dne());
  return user;
}

base::Result<vmcontrol::Group> group_by_id(db::Database& db, const std::string& id) {
  auto group = db::find_first(db, kGroups, "WHERE \"id\" = ? ORDER BY \"created_at\", \"id\"", id);
  if (!group && db::is_record_not_found(group.error())) return base::fail(err_group_dne());
  return group;
}

// Fails when the place's user or group is gone, and convert then gives up the whole migration
// rather than store a directory without its owner. can_write changes only the group's bits; the
// owner's entry is the same either way.
base::Result<ACL> place_acl(db::Database& db, const Place& place) {
  auto user = user_by_id(db, place.user_id);
  if (!user) return base::fail(wrap(user.error(), "error getting user " + place.user_id));
  auto group = group_by_id(db, place.group_id);
  if (!group) return base::fail(wrap(group.error(), "error getting group " + place.group_id));
  ACL acl;
  acl.owner = Entry{.object_tag = std::string(kUserObj),
                    .object_name = user->account_name,
                    .object_id = user->id,
                    .perms = kPermOwnerEntry};
  // A writable place's group may read, write and enter it; bits 8 alone would grant nothing.
  acl.groups.push_back(Entry{.object_tag = std::string(kGroupObj),
                             .object_name = group->name,
                             .object_id = group->id,
                             .perms = place.can_write ? kPermRead | kPermWrite | kPermExecute : kPermRead | kPermExecute});
  return acl;
}

// Stores the directory unless its id, or its drive and path, is taken; a taken one is skipped.
base::Result<> insert_unless_taken(db::Database& db, AccessDirectory& dir) {
  auto taken = internal::access_directory_taken(db, dir);
  if (!taken) return base::fail(wrap(taken.error(), "error creating access directory " + dir.id));
  if (*taken) return {};
  if (auto r = internal::insert_access_directory(db, dir); !r) {
    return base::fail(wrap(r.error(), "error creating access directory " + dir.id));
  }
  return {};
}

base::Result<> convert(db::Database& db, const Drive& home_drive) {
  auto deprecated = table_exists(db, "places_deprecated");
  if (!deprecated) return base::fail(deprecated.error());
  // A places_deprecated table is taken back under the old name and converted again. The three
  // tables are emptied because directories left in them would count as taken and keep the places
  // from being written.
  if (*deprecated) {
    if (auto r = db.exec("ALTER TABLE \"places_deprecated\" RENAME TO \"places\""); !r) {
      return base::fail(wrap(r.error(), "error renaming table places_deprecated to places"));
    }
    for (const char* table : {"access_directories", "acls", "entries"}) {
      if (auto r = db.exec(std::string("DELETE FROM ") + table); !r) {
        return base::fail(wrap(r.error(), std::string("error emptying ") + table));
      }
    }
  }

  // Row order decides between two places with the same drive and path: with rowids 1 and 4, the
  // place at 1 is stored and the one at 4 is skipped, ACL included.
  auto places = db::find_all(db, kPlaces, "WHERE \"deleted_at\" IS NULL ORDER BY rowid");
  if (!places) return base::fail(wrap(places.error(), "error getting places"));
  for (const Place& place : *places) {
    auto acl = place_acl(db, place);
    if (!acl) return base::fail(wrap(acl.error(), "error converting permissions to ACL for place " + place.id));
    AccessDirectory dir;
    dir.id = place.id;
    dir.name = place.name;
    dir.drive_id = place.drive_id;
    dir.path = place.path;
    dir.acl = std::move(*acl);
    dir.user_home = place.name.starts_with(kHomePrefix);
    if (auto r = insert_unless_taken(db, dir); !r) return r;
  }

  // Homes come after the places, so a place already converted at a user's home path on the home
  // drive keeps its own id and ACL, and no second directory is made there.
  auto users = db::find_all(db, kUserInfos, "WHERE (\"disabled\" = ? OR \"disabled\" IS NULL) ORDER BY \"created_at\"", 0);
  if (!users) return base::fail(wrap(users.error(), "error getting users"));
  for (const vmcontrol::UserInfo& user : *users) {
    auto id = vmcontrol::random_uuid();
    if (!id) return base::fail(wrap(id.error(), "error generating id"));
    AccessDirectory home;
    home.id = *id;
    home.name = std::string(kHomePrefix) + " " + user.full_name;
    home.drive_id = home_drive.id;
    home.path = vmcontrol::user_home_rel_path(user.account_name);
    home.user_home = true;
    if (auto r = insert_unless_taken(db, home); !r) return r;
  }

  // Renamed last, since the places are read from this table above. SQLite makes the rename part of
  // the transaction, so the old name goes away only together with the stored directories.
  if (auto r = db.exec("ALTER TABLE \"places\" RENAME TO \"placesDeprecated\""); !r) {
    return base::fail(wrap(r.error(), "error renaming table places to placesDeprecated"));
  }
  return {};
}

}  // namespace

base::Result<> Store::migrate_places_to_access_directories() {
  // The home drive is read first, so that no moment holds both locks; the answers keep their
  // order below.
  const bool have_temp = [&] {
    std::shared_lock lock(mTemp);
    return get_temp_db().has_value();
  }();
  // The nullopt only fills the variable when there is no temporary database: that case returns
  // below before the value is looked at.
  auto home_drive = have_temp ? get_primary_drive() : base::Result<std::optional<Drive>>(std::nullopt);

  // Held for the whole transaction: another thread's statement on the shared connection would
  // otherwise become part of it.
  std::unique_lock lock(mPersist);
  db::Database* db = get_persist_db();
  if (db == nullptr) return base::fail("error getting db");
  if (!have_temp) return base::fail("error getting tempdb");
  auto places = table_exists(*db, "places");
  if (!places) return base::fail(places.error());
  auto deprecated = table_exists(*db, "places_deprecated");
  if (!deprecated) return base::fail(deprecated.error());
  // Checked before the home drive's result, so a database with nothing to convert succeeds even
  // when the home drive could not be read.
  if (!*places && !*deprecated) return {};
  if (!home_drive) return base::fail(wrap(home_drive.error(), "error getting homedrive"));
  if (!*home_drive) return base::fail(wrap(db::record_not_found(), "error getting homedrive"));

  // Immediate mode takes SQLite's write lock at the start, so another writer is met here and not
  // halfway through the conversion. An error from convert returns before the commit.
  auto tx = db::Transaction::begin(*db, db::Transaction::Mode::kImmediate);
  if (!tx) return base::fail(tx.error());
  if (auto r = convert(*db, **home_drive); !r) return r;
  return tx->commit();
}

}  // namespace storage
