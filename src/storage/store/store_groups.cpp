/*
 * Stores groups and the rows that tie users to them, and returns groups with their members filled
 * in. Queries read the group rows first and then the members of each through members_of_group.
 * Changes to membership go through add_members, which needs the transaction its callers open,
 * because it can fail after some rows are written. Public methods lock mPersist themselves, shared
 * to read and exclusive to write, and hand the database handle to the private helpers, which must
 * not lock again.
 */
#include <mutex>

#include "db/transaction.h"
#include "storage/store/schema.h"
#include "storage/store/store.h"
#include "vmcontrol/wire/errors.h"

namespace storage {

using schema::kGroups;
using schema::kUserInfos;
using vmcontrol::Group;
using vmcontrol::UserInfo;

namespace {

// Puts the context in front of the message and passes the cause along, so a caller can still
// recognise err_user_dne() behind it.
base::Error members_failed(const base::Error& cause) {
  return vmcontrol::wrapf("failed to update group members: " + cause.text(), cause);
}

// Builds the inside of an SQL IN list: 3 gives "?,?,?" and 0 gives an empty string. Both users of
// it treat an empty list separately.
std::string placeholders(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += i == 0 ? "?" : ",?";
  return out;
}

}  // namespace

// Runs one member query per group and stops at the first failure. Some groups may be filled by
// then, so callers drop the whole list on an error.
base::Result<> Store::fill_members(db::Database& db, std::vector<Group>& groups) {
  for (auto& g : groups) {
    auto members = members_of_group(db, g.id);
    if (!members) return base::fail(members.error());
    g.members = std::move(*members);
  }
  return {};
}

base::Result<std::vector<Group>> Store::get_all_groups() {
  std::shared_lock lock(mPersist);
  db::Database* db = get_persist_db();
  if (db == nullptr) return base::fail(err_db_not_available());
  // Oldest group first.
  auto groups = db::find_all(*db, kGroups, "ORDER BY \"created_at\"");
  if (!groups) return groups;
  if (auto r = fill_members(*db, *groups); !r) return base::fail(r.error());
  return groups;
}

base::Result<std::vector<Group>> Store::get_groups_for_user(const std::string& user_id) {
  std::shared_lock lock(mPersist);
  db::Database* db = get_persist_db();
  if (db == nullptr) return base::fail(err_db_not_available());
  auto groups = groups_of_user(*db, user_id);
  if (!groups) return groups;
  if (auto r = fill_members(*db, *groups); !r) return base::fail(r.error());
  return groups;
}

base::Result<Group> Store::get_group_by_id(const std::string& id) {
  std::shared_lock lock(mPersist);
  db::Database* db = get_persist_db();
  if (db == nullptr) return base::fail(err_db_not_available());
  auto group = db::find_first(*db, kGroups, "WHERE \"id\" = ? ORDER BY \"created_at\", \"id\"", id);
  // Only a missing row becomes err_group_dne(); a database failure keeps its own error, so the two
  // can be told apart.
  if (!group) return base::fail(db::is_record_not_found(group.error()) ? err_group_dne() : group.error());
  auto members = members_of_group(*db, group->id);
  if (!members) return base::fail(members.error());
  group->members = std::move(*members);
  return group;
}

base::Result<std::optional<Group>> Store::get_group_by_name(const std::string& name) {
  std::shared_lock lock(mPersist);
  db::Database* db = get_persist_db();
  if (db == nullptr) return base::fail(err_db_not_available());
  // Should several groups share the name, the oldest is returned, and the smaller id decides
  // between equal times.
  auto group = db::find_first(*db, kGroups, "WHERE \"name\" = ? ORDER BY \"created_at\", \"id\"", name);
  if (!group) {
    // A missing row is a normal answer here, unlike in get_group_by_id; other errors still fail
    // the call.
    if (db::is_record_not_found(group.error())) return std::optional<Group>();
    return base::fail(group.error());
  }
  auto members = members_of_group(*db, group->id);
  if (!members) return base::fail(members.error());
  group->members = std::move(*members);
  return std::optional<Group>(std::move(*group));
}

base::Result<> Store::create_group(Group group) {
  std::unique_lock lock(mPersist);
  db::Database* db = get_persist_db();
  if (db == nullptr) return base::fail(err_db_not_available());
  const base::Time now = base::Time::now();
  // Times the caller has set are kept; only unset ones become the current time.
  if (group.created_at.is_zero()) group.created_at = now;
  if (group.updated_at.is_zero()) group.updated_at = now;
  if (auto r = db::insert(*db, kGroups, group); !r) {
    vmcontrol::get_logger().error("failed to add group to persistence DB: %s", r.error().text().c_str());
    return base::fail(err_persist_failed(r.error()));
  }
  return {};
}

// Each failing step returns before the commit, so the group, its entries and its membership rows
// go together or not at all. An id that matches nothing deletes no rows and is not an error.
base::Result<> Store::delete_group(const std::string& id) {
  std::unique_lock lock(mPersist);
  db::Database* db = get_persist_db();
  if (db == nullptr) return base::fail(err_db_not_available());
  auto tx = db::Transaction::begin(*db, db::Transaction::Mode::kImmediate);
  if (!tx) return base::fail(err_persist_failed(tx.error()));
  if (auto r = db::exec_bound(*db, "DELETE FROM \"groups\" WHERE \"id\" = ?", id); !r) {
    vmcontrol::get_logger().error("failed to delete group from persistence DB: %s", r.error().text().c_str());
    return base::fail(err_persist_failed(r.error()));
  }
  // The tag is needed beside the id: without it, an entry for a user whose id equals the group's
  // would be deleted too.
  if (auto r = db::exec_bound(*db, "DELETE FROM \"entries\" WHERE \"object_id\" = ? AND \"object_tag\" = ?", id,
                              "GroupObj");
      !r) {
    vmcontrol::get_logger().error("failed to removed delete group from access directory in persistence DB: %s",
                                  r.error().text().c_str());
    return base::fail(err_persist_failed(r.error()));
  }
  // Nothing reads membership rows once their group is gone; they go with it.
  if (auto r = db::exec_bound(*db, "DELETE FROM \"group_membership\" WHERE \"group_id\" = ?", id); !r) {
    vmcontrol::get_logger().error("failed to delete group members from persistence DB: %s", r.error().text().c_str());
    return base::fail(err_persist_failed(r.error()));
  }
  return tx->commit();
}

// Adds the membership rows the group lacks. Every user must be stored already: adding members
// never creates users.
base::Result<> Store::add_members(db::Database& db, const std::string& group_id, const std::vector<UserInfo>& users) {
  for (const auto& u : users) {
    auto n = db::count_rows(db, kUserInfos.schema, "WHERE \"id\" = ?", u.id);
    if (!n) return base::fail(n.error());
    // Users earlier in the list may have been added by now; those rows are undone only because the
    // caller does not commit.
    if (*n == 0) return base::fail(err_user_dne());
    // OR IGNORE lets a user who is already a member, or is listed twice, pass without an error or
    // a second row.
    if (auto r = db::exec_bound(db, "INSERT OR IGNORE INTO \"group_membership\" (\"user_info_id\", \"group_id\") VALUES (?, ?)",
                                u.id, group_id);
        !r) {
      return r;
    }
  }
  // An empty list changes nothing, so the group's update time stays. Any other list moves it, even
  // when all the users were members already.
  if (users.empty()) return {};
  return db::exec_bound(db, "UPDATE \"groups\" SET \"updated_at\" = ? WHERE \"id\" = ?", base::Time::now(), group_id);
}

base::Result<> Store::append_group_members(const std::string& group_id, const std::vector<UserInfo>& users) {
  std::unique_lock lock(mPersist);
  db::Database* db = get_persist_db();
  if (db == nullptr) return base::fail(err_db_not_available());
  auto tx = db::Transaction::begin(*db, db::Transaction::Mode::kImmediate);
  // Begin, add and commit share one result, so whichever fails first is reported with the same
  // prefix.
  base::Result<> r = tx ? add_members(*db, group_id, users) : base::Result<>(base::fail(tx.error()));
  if (r) r = tx->commit();
  if (!r) return base::fail(members_failed(r.error()));
  return {};
}

base::Result<> Store::delete_group_members(const std::string& group_id, const std::vector<UserInfo>& users) {
  std::unique_lock lock(mPersist);
  db::Database* db = get_persist_db();
  if (db == nullptr) return base::fail(err_db_not_available());
  // With no users there is nothing to delete, and the IN list below would have no placeholders.
  if (users.empty()) return {};
  auto stmt = db->prepare("DELETE FROM \"group_membership\" WHERE \"group_id\" = ? AND \"user_info_id\" IN (" +
                          placeholders(users.size()) + ")");
  base::Result<> r = stmt ? stmt->bind_text(1, group_id) : base::Result<>(base::fail(stmt.error()));
  // Placeholder 1 is the group, so user ids start at 2: two users fill 2 and 3. The loop ends at
  // the first failed bind, and the statement then does not run.
  for (std::size_t i = 0; r && i < users.size(); ++i) r = stmt->bind_text(static_cast<int>(i) + 2, users[i].id);
  if (r) r = stmt->run();
  if (!r) return base::fail(members_failed(r.error()));
  return {};
}

// Adds the missing members first and then deletes those not listed. Replacing members a and b with
// b and c inserts c, leaves b's row as it is and removes a. An unknown user stops it before
// anything is deleted, and the transaction undoes what was added.
base::Result<> Store::replace_group_members(const std::string& group_id, const std::vector<UserInfo>& users) {
  std::unique_lock lock(mPersist);
  db::Database* db = get_persist_db();
  if (db == nullptr) return base::fail(err_db_not_available());
  auto tx = db::Transaction::begin(*db, db::Transaction::Mode::kImmediate);
  base::Result<> r = tx ? add_members(*db, group_id, users) : base::Result<>(base::fail(tx.error()));
  if (r) {
    std::string sql = "DELETE FROM \"group_membership\" WHERE \"group_id\" = ?";
    // An empty list leaves this condition out, so the statement removes all of the group's
    // members.
    if (!users.empty()) sql += " AND \"user_info_id\" NOT IN (" + placeholders(users.size()) + ")";
    auto stmt = db->prepare(sql);
    r = stmt ? stmt->bind_text(1, group_id) : base::Result<>(base::fail(stmt.error()));
    for (std::size_t i = 0; r && i < users.size(); ++i) r = stmt->bind_text(static_cast<int>(i) + 2, users[i].id);
    if (r) r = stmt->run();
  }
  if (r) r = tx->commit();
  if (!r) return base::fail(members_failed(r.error()));
  return {};
}

}  // namespace storage
