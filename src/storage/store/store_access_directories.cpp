/*
 * Keeps access directories in step with the rules they name. A directory holds its rule's id as
 * text in `acl_id`, and each entry holds the id of the rule it belongs to, so reading goes from
 * directory to rule to entries, and storing goes rule first, entries next, directory last.
 * fill_acl does the reading for every query here, and insert_entry does the storing of entries.
 * Each Store method takes mPersist before it asks for the handle; the helpers take the handle as
 * an argument and do no locking, so they must run under the caller's lock.
 */
#include <mutex>

#include "db/transaction.h"
#include "storage/store/schema.h"
#include "storage/store/store.h"
#include "storage/store/store_internal.h"

namespace storage {

using schema::kAccessDirectories;
using schema::kAcls;
using schema::kEntries;

namespace {

// A rule or entry with no values at all is not stored: the directory then names no rule.
bool is_blank(const Entry& e) { return e == Entry{}; }
// An id alone makes a rule count as not blank: a rule with id 7 and no entries is still stored, or
// referred to if row 7 exists.
bool is_blank(const ACL& acl) {
  return acl.id == 0 && acl.other_perms == 0 && is_blank(acl.owner) && acl.users.empty() && acl.groups.empty();
}

// Stores the entry under `acl_id`, unless an entry with its id is stored already: that one
// stays as it is and is only referred to.
base::Result<> insert_entry(db::Database& db, Entry& e, const std::string& acl_id) {
  // Id 0 means the entry is new and skips this lookup. Any other id may already be a row, and
  // inserting it again would collide with that row.
  if (e.id != 0) {
    auto n = db::count_rows(db, kEntries.schema, "WHERE \"id\" = ?", e.id);
    if (!n) return base::fail(n.error());
    if (*n > 0) return {};
  }
  e.acl_id = acl_id;
  return db::insert(db, kEntries, e);
}

// The rule the directory names, with its entries by tag; an empty rule when it names none.
base::Result<> fill_acl(db::Database& db, AccessDirectory& dir) {
  // Whatever rule the caller's directory held is dropped first, so each early return below leaves
  // an empty rule and no stale one.
  dir.acl = ACL{};
  if (dir.acl_id.empty()) return {};
  // The rule's id is compared as text because the directory keeps it as text: "12" finds rule 12,
  // while "012" finds none.
  auto acls = db::find_all(db, kAcls, "WHERE CAST(\"id\" AS TEXT) = ?", dir.acl_id);
  if (!acls) return base::fail(acls.error());
  // A directory that names a rule which is not stored reads as having an empty rule; this is not
  // an error.
  if (acls->empty()) return {};
  ACL acl = std::move(acls->front());
  // The order by id decides which owner entry wins below and keeps users and groups in a stable
  // order.
  auto entries = db::find_all(db, kEntries, "WHERE \"acl_id\" = ? ORDER BY \"id\"", dir.acl_id);
  if (!entries) return base::fail(entries.error());
  for (Entry& e : *entries) {
    if (e.object_tag == kUserObj) {
      acl.owner = std::move(e);  // of several, the last one read
    } else if (e.object_tag == kUsersObj) {
      acl.users.push_back(std::move(e));
    } else if (e.object_tag == kGroupObj) {
      acl.groups.push_back(std::move(e));
    }
  }
  dir.acl = std::move(acl);
  return {};
}

// Reads all matching directories first, then runs the rule queries for each one. `args` are the
// values for the placeholders in `tail`, in order. One failing rule fails the whole list.
template <typename... Args>
base::Result<std::vector<AccessDirectory>> find_with_rules(db::Database& db, std::string_view tail,
                                                           const Args&... args) {
  auto dirs = db::find_all(db, kAccessDirectories, tail, args...);
  if (!dirs) return dirs;
  for (AccessDirectory& d : *dirs) {
    if (auto r = fill_acl(db, d); !r) return base::fail(r.error());
  }
  return dirs;
}

}  // namespace

namespace internal {

// Writes up to three kinds of rows without opening a transaction, so the caller must hold one for
// a failure halfway to leave nothing behind. Ids and times are written into `dir`, which is how
// create_access_directory can return the stored copy.
base::Result<> insert_access_directory(db::Database& db, AccessDirectory& dir) {
  // The incoming `acl_id` is ignored; only the content of `dir.acl` decides which rule the
  // directory names.
  dir.acl_id.clear();
  if (!is_blank(dir.acl)) {
    ACL& acl = dir.acl;
    bool stored = false;
    if (acl.id != 0) {
      auto n = db::count_rows(db, kAcls.schema, "WHERE \"id\" = ?", acl.id);
      if (!n) return base::fail(n.error());
      stored = *n > 0;
    }
    // A rule that is stored already is reused as it stands: its row is not updated, though new
    // entries given with it are still added under its id.
    if (!stored) {
      if (auto r = db::insert(db, kAcls, acl); !r) return r;
    }
    // Must follow the insert, which sets the id of a new rule. With id 12, the directory and its
    // new entries all carry "12".
    dir.acl_id = std::to_string(acl.id);
    if (!is_blank(acl.owner)) {
      if (auto r = insert_entry(db, acl.owner, dir.acl_id); !r) return r;
    }
    for (auto* list : {&acl.users, &acl.groups}) {
      for (Entry& e : *list) {
        if (auto r = insert_entry(db, e, dir.acl_id); !r) return r;
      }
    }
  }
  const base::Time now = base::Time::now();
  // Only unset times are filled in, so a caller can bring a directory along with its earlier
  // times.
  if (dir.created_at.is_zero()) dir.created_at = now;
  if (dir.updated_at.is_zero()) dir.updated_at = now;
  return db::insert(db, kAccessDirectories, dir);
}

// Tells in advance whether insert_access_directory would hit a uniqueness error. The name plays no
// part: another name on the same drive and path is still taken.
base::Result<bool> access_directory_taken(db::Database& db, const AccessDirectory& dir) {
  auto n = db::count_rows(db, kAccessDirectories.schema, "WHERE \"id\" = ? OR (\"drive_id\" = ? AND \"path\" = ?)",
                          dir.id, dir.drive_id, dir.path);
  if (!n) return base::fail(n.error());
  return *n > 0;
}

}  // namespace internal

base::Result<std::vector<AccessDirectory>> Store::get_all_access_directories() {
  std::shared_lock lock(mPersist);
  db::Database* db = get_persist_db();
  if (db == nullptr) return base::fail(err_db_not_available());
  return find_with_rules(*db, "");
}

// Finds the rules first through the subquery on entries, then the directories naming them. Using
// IN rather than a join returns a directory once even when the user is its owner, a listed user
// and a member of a listed group.
base::Result<std::vector<AccessDirectory>> Store::get_access_directories_for_user(const std::string& user_id) {
  std::shared_lock lock(mPersist);
  db::Database* db = get_persist_db();
  if (db == nullptr) return base::fail(err_db_not_available());
  // The empty id names nobody, so it must not match entries whose id is empty either.
  if (user_id.empty()) return std::vector<AccessDirectory>{};
  // The public get_groups_for_user would take mPersist a second time, and the lock is not
  // re-entrant; this helper works under the lock already held.
  auto groups = groups_of_user(*db, user_id);
  if (!groups) return base::fail(groups.error());
  // The subquery's parenthesis stays open here so that the group condition can be added; it is
  // closed after that.
  std::string tail =
      "WHERE \"acl_id\" IN (SELECT \"acl_id\" FROM \"entries\" WHERE (\"object_tag\" = ? AND \"object_id\" = ?) OR "
      "(\"object_tag\" = ? AND \"object_id\" = ?)";
  if (!groups->empty()) {
    tail += " OR (\"object_tag\" = ? AND \"object_id\" IN (";
    for (std::size_t i = 0; i < groups->size(); ++i) tail += i == 0 ? "?" : ",?";
    tail += "))";
  }
  tail += ")";
  // Prepared by hand because the number of placeholders depends on the number of groups.
  auto stmt = db->prepare(kAccessDirectories.select_sql() + " " + tail);
  if (!stmt) return base::fail(stmt.error());
  if (auto r = db::bind_args(*stmt, 1, kUserObj, user_id, kUsersObj, user_id); !r) return base::fail(r.error());
  if (!groups->empty()) {
    if (auto r = stmt->bind_text(5, kGroupObj); !r) return base::fail(r.error());
  }
  // Placeholders 1 to 4 are the two tag and id pairs and 5 is the group tag, so group ids start at
  // 6: three groups fill 6, 7 and 8.
  for (std::size_t i = 0; i < groups->size(); ++i) {
    if (auto r = stmt->bind_text(static_cast<int>(i) + 6, (*groups)[i].id); !r) return base::fail(r.error());
  }
  std::vector<AccessDirectory> dirs;
  for (;;) {
    auto row = stmt->step();
    if (!row) return base::fail(row.error());
    if (!*row) break;
    AccessDirectory d;
    if (auto r = db::read_record(kAccessDirectories, *stmt, d); !r) return base::fail(r.error());
    dirs.push_back(std::move(d));
  }
  for (AccessDirectory& d : dirs) {
    if (auto r = fill_acl(*db, d); !r) return base::fail(r.error());
  }
  return dirs;
}

base::Result<AccessDirectory> Store::get_access_directory_by_id(const std::string& id) {
  std::shared_lock lock(mPersist);
  db::Database* db = get_persist_db();
  if (db == nullptr) return base::fail(err_db_not_available());
  auto dir = db::find_first(*db, kAccessDirectories, "WHERE \"id\" = ?", id);
  if (!dir) return dir;
  if (auto r = fill_acl(*db, *dir); !r) return base::fail(r.error());
  return dir;
}

base::Result<std::vector<AccessDirectory>> Store::get_access_directories_for_drive(const std::string& drive_id) {
  std::shared_lock lock(mPersist);
  db::Database* db = get_persist_db();
  if (db == nullptr) return base::fail(err_db_not_available());
  return find_with_rules(*db, "WHERE \"drive_id\" = ?", drive_id);
}

base::Result<AccessDirectory> Store::create_access_directory(AccessDirectory access_directory) {
  std::unique_lock lock(mPersist);
  db::Database* db = get_persist_db();
  if (db == nullptr) return base::fail(err_db_not_available());
  // An immediate transaction takes SQLite's write lock at the start, so a competing writer shows
  // up here and not halfway through the inserts.
  auto tx = db::Transaction::begin(*db, db::Transaction::Mode::kImmediate);
  if (!tx) return base::fail(tx.error());
  if (auto r = internal::insert_access_directory(*db, access_directory); !r) return base::fail(r.error());
  if (auto r = tx->commit(); !r) return base::fail(r.error());
  return access_directory;
}

base::Result<> Store::create_or_update_access_directory(const AccessDirectory& access_directory) {
  std::unique_lock lock(mPersist);
  db::Database* db = get_persist_db();
  if (db == nullptr) return base::fail(err_db_not_available());
  // The name is part of this match. A directory on the same drive and path under another name is
  // not found, so the insert below runs into the uniqueness rule and the call answers
  // "persist-failed".
  auto found = db::count_rows(*db, kAccessDirectories.schema,
                              "WHERE \"drive_id\" = ? AND \"name\" = ? AND \"path\" = ?", access_directory.drive_id,
                              access_directory.name, access_directory.path);
  if (!found) return base::fail(err_persist_failed(found.error()));
  if (*found > 0) return {};
  AccessDirectory copy = access_directory;
  auto tx = db::Transaction::begin(*db, db::Transaction::Mode::kImmediate);
  // `r` carries the first error of begin, insert or commit, so all three are wrapped in one place;
  // commit is reached only when `tx` holds a transaction.
  base::Result<> r = tx ? internal::insert_access_directory(*db, copy) : base::Result<>(base::fail(tx.error()));
  if (r) r = tx->commit();
  if (!r) return base::fail(err_persist_failed(r.error()));
  return {};
}

base::Result<> Store::update_access_directory_name(const std::string& id, const std::string& name) {
  std::unique_lock lock(mPersist);
  db::Database* db = get_persist_db();
  if (db == nullptr) return base::fail(err_db_not_available());
  return db::exec_bound(*db, "UPDATE \"access_directories\" SET \"name\" = ?, \"updated_at\" = ? WHERE \"id\" = ?", name,
                        base::Time::now(), id);
}

base::Result<> Store::update_access_directory_acl(const std::string& id, ACL acl) {
  std::unique_lock lock(mPersist);
  db::Database* db = get_persist_db();
  if (db == nullptr) return base::fail(err_db_not_available());
  // Always a new rule with new entries, whatever ids the given one carries.
  acl.id = 0;
  // insert_entry skips an entry whose id is already stored. Ids left in place would leave those
  // entries under the old rule and the new one without them.
  for (auto* list : {&acl.users, &acl.groups}) {
    for (Entry& e : *list) e.id = 0;
  }
  acl.owner.id = 0;
  std::string acl_id;
  {
    auto tx = db::Transaction::begin(*db, db::Transaction::Mode::kImmediate);
    if (!tx) return base::fail(tx.error());
    // The rule is stored even when it is blank, unlike in insert_access_directory, so the
    // directory names a real row afterwards.
    if (auto r = db::insert(*db, kAcls, acl); !r) return r;
    acl_id = std::to_string(acl.id);
    if (!is_blank(acl.owner)) {
      if (auto r = insert_entry(*db, acl.owner, acl_id); !r) return r;
    }
    for (auto* list : {&acl.users, &acl.groups}) {
      for (Entry& e : *list) {
        if (auto r = insert_entry(*db, e, acl_id); !r) return r;
      }
    }
    if (auto r = tx->commit(); !r) return r;
  }
  // Runs after the rule's transaction has ended. If this update fails, the directory still names
  // its old rule, which is untouched.
  return db::exec_bound(*db, "UPDATE \"access_directories\" SET \"acl_id\" = ?, \"updated_at\" = ? WHERE \"id\" = ?",
                        acl_id, base::Time::now(), id);
}

base::Result<> Store::delete_access_directory(const std::string& id) {
  std::unique_lock lock(mPersist);
  db::Database* db = get_persist_db();
  if (db == nullptr) return base::fail(err_db_not_available());
  return db::exec_bound(*db, "DELETE FROM \"access_directories\" WHERE \"id\" = ?", id);
}

// Deletes only directories flagged as home whose rule has the user as owner. A home directory that
// merely lists the user among its users stays.
base::Result<> Store::delete_home_access_directory_for_user(const std::string& user_id) {
  std::unique_lock lock(mPersist);
  db::Database* db = get_persist_db();
  if (db == nullptr) return {};
  return db::exec_bound(*db,
                        "DELETE FROM \"access_directories\" WHERE \"access_directories\".\"acl_id\" IN (SELECT "
                        "\"acl_id\" FROM \"entries\" WHERE (\"object_id\" = ? AND \"object_tag\" = ?)) AND "
                        "\"access_directories\".\"user_home\" = ?",
                        user_id, kUserObj, 1);
}

// Id and name change in one statement, so no entry pairs the new id with the old name. The tag
// limits it to owner entries: an entry listing the deleted user as a plain user is left alone.
base::Result<> Store::fix_entries_of_deleted_user(const std::string& owner_id, const std::string& owner_name,
                                                  const std::string& deleted_user_id) {
  std::unique_lock lock(mPersist);
  db::Database* db = get_persist_db();
  if (db == nullptr) return base::fail(err_db_not_available());
  return db::exec_bound(
      *db, "UPDATE \"entries\" SET \"object_id\" = ?, \"object_name\" = ? WHERE \"object_tag\" = ? AND \"object_id\" = ?",
      owner_id, owner_name, kUserObj, deleted_user_id);
}

}  // namespace storage
