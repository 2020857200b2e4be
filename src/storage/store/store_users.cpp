/*
 * Stores, changes and looks up users in the persistent database. Writers take mPersist alone and
 * readers share it; the database handle is fetched under that lock, and a null handle ends the
 * call with an error. Changes of role and permissions go through modify_user, which builds its
 * UPDATE from a map of columns. Lookups of a single user by id or account name go through
 * user_where, which also fills in the groups; the list queries return the users' own columns.
 */
#include <algorithm>
#include <mutex>
#include <set>

#include "base/format.h"
#include "storage/store/schema.h"
#include "storage/store/store.h"

namespace storage {

using schema::kGroups;
using schema::kUserInfos;
using vmcontrol::UserInfo;

namespace {
constexpr std::string_view kOldestFirst = "ORDER BY \"created_at\"";
// Holds one placeholder, to which the caller binds 0; a NULL counts as enabled too.
constexpr std::string_view kEnabled = "(\"disabled\" = ? OR \"disabled\" IS NULL)";
}  // namespace

// Takes no lock of its own: user_where calls it with mPersist already held. Through IN, a group
// comes back once even if the membership is stored twice.
base::Result<std::vector<vmcontrol::Group>> Store::groups_of_user(db::Database& db, const std::string& user_id) {
  return db::find_all(db, kGroups,
                      "WHERE \"id\" IN (SELECT \"group_id\" FROM \"group_membership\" WHERE \"user_info_id\" = ?) "
                      "ORDER BY \"created_at\"",
                      user_id);
}

// Does not look at the disabled flag, so a removed user who is still in the group is listed too.
base::Result<std::vector<UserInfo>> Store::members_of_group(db::Database& db, const std::string& group_id) {
  return db::find_all(db, kUserInfos,
                      "WHERE \"id\" IN (SELECT \"user_info_id\" FROM \"group_membership\" WHERE \"group_id\" = ?) "
                      "ORDER BY \"created_at\"",
                      group_id);
}

base::Result<> Store::add_user(UserInfo user) {
  std::unique_lock lock(mPersist);
  db::Database* db = get_persist_db();
  if (db == nullptr) return base::fail(err_db_not_available());
  const base::Time now = base::Time::now();
  // Only zero times are filled in, so a user added with times of its own keeps them. The parameter
  // is a copy, and the caller does not see what is set here.
  if (user.created_at.is_zero()) user.created_at = now;
  if (user.updated_at.is_zero()) user.updated_at = now;
  if (auto r = db::insert(*db, kUserInfos, user); !r) return base::fail(err_persist_failed(r.error()));
  return {};
}

// Loads the row with this id into `user`, or inserts `user` when there is none; a stored row is
// not changed. The lock spans the search and the insert, so two threads cannot both miss the id
// and both insert it.
base::Result<> Store::user_create_or_update_permissions(UserInfo& user) {
  std::unique_lock lock(mPersist);
  db::Database* db = get_persist_db();
  if (db == nullptr) return base::fail(err_db_not_available());
  auto stored = db::find_first(*db, kUserInfos, "WHERE \"id\" = ? ORDER BY \"id\"", user.id);
  if (stored) {
    // Everything stored replaces the caller's values; groups and password are not columns.
    stored->groups = std::move(user.groups);
    stored->password = std::move(user.password);
    user = std::move(*stored);
    return {};
  }
  if (!db::is_record_not_found(stored.error())) return base::fail(err_persist_failed(stored.error()));
  user.created_at = base::Time::now();
  user.updated_at = user.created_at;
  if (auto r = db::insert(*db, kUserInfos, user); !r) return base::fail(err_persist_failed(r.error()));
  return {};
}

base::Result<> Store::enable_user(const std::string& id) {
  std::unique_lock lock(mPersist);
  db::Database* db = get_persist_db();
  if (db == nullptr) return base::fail(err_db_not_available());
  return db::exec_bound(*db, "UPDATE \"user_infos\" SET \"disabled\" = ?, \"updated_at\" = ? WHERE \"id\" = ?", 0,
                        base::Time::now(), id);
}

// Keeps the row and marks it disabled: get_users and get_managers leave it out, while
// get_all_users and user_where still find it, and enable_user brings it back.
base::Result<> Store::remove_user(const std::string& id) {
  std::unique_lock lock(mPersist);
  db::Database* db = get_persist_db();
  if (db == nullptr) return base::fail(err_db_not_available());
  return db::exec_bound(*db, "UPDATE \"user_infos\" SET \"disabled\" = ?, \"updated_at\" = ? WHERE \"id\" = ?", 1,
                        base::Time::now(), id);
}

// Values are bound in the map order that built the statement. A change of role alone binds the
// role at 1, the current time at 2, the id at 3 and 0 for disabled at 4, so a removed user is not
// changed.
base::Result<> Store::modify_user(const std::string& id, const std::map<std::string, db::SqlValue>& changes) {
  // Column names come from callers, so they are checked against the table before any SQL is
  // made from them.
  for (const auto& [column, value] : changes) {
    if (column == "id" || kUserInfos.schema.find_column(column) == nullptr) {
      return base::fail(err_persist_failed(base::Error("unknown column " + base::quote(column))));
    }
  }
  std::unique_lock lock(mPersist);
  db::Database* db = get_persist_db();
  if (db == nullptr) return base::fail(err_db_not_available());
  if (changes.empty()) return {};
  std::string sql = "UPDATE \"user_infos\" SET ";
  for (const auto& [column, value] : changes) sql += db::quote_ident(column) + " = ?, ";
  const bool sets_updated_at = changes.contains("updated_at");
  // The columns above each end in a comma, so one more assignment must follow. When the caller
  // sets updated_at itself, id is assigned to itself, which changes nothing and takes no
  // placeholder.
  sql += sets_updated_at ? "\"id\" = \"id\"" : "\"updated_at\" = ?";
  sql += " WHERE \"id\" = ? AND \"disabled\" = ?";
  auto stmt = db->prepare(sql);
  if (!stmt) return base::fail(err_persist_failed(stmt.error()));
  int index = 1;
  for (const auto& [column, value] : changes) {
    if (auto r = db::bind_value(*stmt, index++, value); !r) return base::fail(err_persist_failed(r.error()));
  }
  base::Result<> r = sets_updated_at ? db::bind_args(*stmt, index, id, 0)
                                     : db::bind_args(*stmt, index, base::Time::now(), id, 0);
  if (r) r = stmt->run();
  if (!r) return base::fail(err_persist_failed(r.error()));
  return {};
}

base::Result<> Store::set_user_permissions(const std::string& id, vmcontrol::Permission permissions) {
  return modify_user(id, {{"permissions", static_cast<std::int64_t>(vmcontrol::value(permissions))}});
}

base::Result<> Store::set_user_role(const std::string& id, vmcontrol::Role role) {
  return modify_user(id, {{"role", static_cast<std::int64_t>(role)}});
}

base::Result<std::vector<UserInfo>> Store::get_users() {
  std::shared_lock lock(mPersist);
  db::Database* db = get_persist_db();
  if (db == nullptr) return base::fail(err_db_not_available());
  return db::find_all(*db, kUserInfos, "WHERE " + std::string(kEnabled) + " " + std::string(kOldestFirst), 0);
}

base::Result<std::vector<UserInfo>> Store::get_all_users() {
  std::shared_lock lock(mPersist);
  db::Database* db = get_persist_db();
  if (db == nullptr) return base::fail(err_db_not_available());
  return db::find_all(*db, kUserInfos, kOldestFirst);
}

base::Result<std::vector<UserInfo>> Store::get_managers() {
  std::shared_lock lock(mPersist);
  db::Database* db = get_persist_db();
  if (db == nullptr) return base::fail(err_db_not_available());
  return db::find_all(*db, kUserInfos,
                      "WHERE \"role\" = ? AND " + std::string(kEnabled) + " " + std::string(kOldestFirst),
                      vmcontrol::RoleManager, 0);
}

// Picks the row with the lowest rowid, disabled or not. An empty table is no error and gives an
// empty optional.
base::Result<std::optional<UserInfo>> Store::get_vm_owner() {
  std::shared_lock lock(mPersist);
  db::Database* db = get_persist_db();
  if (db == nullptr) return base::fail(err_db_not_available());
  auto first = db::find_first(*db, kUserInfos, "ORDER BY rowid");
  if (first) return std::optional<UserInfo>(std::move(*first));
  if (db::is_record_not_found(first.error())) return std::optional<UserInfo>();
  return base::fail(first.error());
}

// `column` is quoted but not checked against the table; the two callers below pass fixed names. If
// several rows match, the oldest wins, then the lower id. A failure to read the groups fails the
// whole lookup.
base::Result<UserInfo> Store::user_where(std::string_view column, const std::string& value) {
  std::shared_lock lock(mPersist);
  db::Database* db = get_persist_db();
  if (db == nullptr) return base::fail(err_db_not_available());
  auto user = db::find_first(*db, kUserInfos,
                             "WHERE " + db::quote_ident(column) + " = ? ORDER BY \"created_at\", \"id\"", value);
  if (!user) return base::fail(db::is_record_not_found(user.error()) ? err_user_dne() : user.error());
  auto groups = groups_of_user(*db, user->id);
  if (!groups) return base::fail(groups.error());
  user->groups = std::move(*groups);
  return user;
}

base::Result<UserInfo> Store::get_user_by_id(const std::string& id) { return user_where("id", id); }

base::Result<UserInfo> Store::get_user_by_account_name(const std::string& account_name) {
  return user_where("account_name", account_name);
}

// Rows come oldest first, not in the order of `ids`, and without their groups. Ids that have no
// row are left out silently unless must_find_all is set.
base::Result<std::vector<UserInfo>> Store::get_users_by_id(const std::vector<std::string>& ids, bool must_find_all) {
  if (ids.empty()) return std::vector<UserInfo>{};
  std::shared_lock lock(mPersist);
  db::Database* db = get_persist_db();
  if (db == nullptr) return base::fail(err_db_not_available());
  std::string tail = "WHERE \"id\" IN (";
  for (std::size_t i = 0; i < ids.size(); ++i) tail += i == 0 ? "?" : ",?";
  tail += ") " + std::string(kOldestFirst);
  auto stmt_sql = kUserInfos.select_sql() + " " + tail;
  auto stmt = db->prepare(stmt_sql);
  if (!stmt) return base::fail(stmt.error());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (auto r = stmt->bind_text(static_cast<int>(i) + 1, ids[i]); !r) return base::fail(r.error());
  }
  std::vector<UserInfo> users;
  for (;;) {
    auto row = stmt->step();
    if (!row) return base::fail(row.error());
    if (!*row) break;
    UserInfo u;
    if (auto r = db::read_record(kUserInfos, *stmt, u); !r) return base::fail(r.error());
    users.push_back(std::move(u));
  }
  if (must_find_all) {
    // A set, because a repeated id yields one row: for ids a, b, a the query returns two rows,
    // which empty the set {a, b}, whereas comparing the counts 3 and 2 would report a missing
    // user.
    std::set<std::string> wanted(ids.begin(), ids.end());
    for (const auto& u : users) wanted.erase(u.id);
    if (!wanted.empty()) return base::fail(err_user_dne());
  }
  return users;
}

}  // namespace storage
