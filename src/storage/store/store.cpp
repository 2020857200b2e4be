/*
 * Opens the store's temporary and persistent SQLite databases, brings their tables up to date, and
 * runs the reads and writes of the records kept there. A method fetches its database handle, runs
 * one query through a mapping from schema.h and hands back the result or the error. Drives,
 * command and event logs, log entries and VPN settings live in the temporary database and are used
 * under mTemp; workers and their groups live in the persistent one, under mPersist. A store can
 * exist without the persistent database, in which case the worker methods return an error.
 */
#include "storage/store/store.h"

#include <algorithm>
#include <chrono>
#include <mutex>

#include "db/transaction.h"
#include "storage/store/schema.h"
#include "storage/store/store_internal.h"

namespace storage {

namespace {

using schema::kClientConfigs;
using schema::kCommandLogs;
using schema::kCompletedEvents;
using schema::kDrives;
using schema::kLogEntries;
using schema::kMonitorToVMRecords;
using schema::kMonitorToWorkers;
using schema::kServerConfigs;
using schema::kWorkerAuthRecords;
using schema::kWorkers;

// Failed and slow statements go to the VM-control log with their SQL text, whose values are
// all placeholders: keys, secrets and private keys never reach it.
void log_statement(std::string_view sql, const base::Error* failure, std::chrono::nanoseconds elapsed) {
  // A floating-point duration keeps the fraction: 1,500,000 ns is logged as 1.500 ms.
  const double ms = std::chrono::duration<double, std::milli>(elapsed).count();
  if (failure != nullptr) {
    // A string_view need not end in a null character, so its length is passed along with the
    // pointer here and in the branch below.
    vmcontrol::get_logger().warning("sql failed [%.3fms]: %s: %.*s", ms, failure->text().c_str(),
                                    static_cast<int>(sql.size()), sql.data());
  } else {
    vmcontrol::get_logger().warning("slow sql >= %lldms [%.3fms]: %.*s",
                                    static_cast<long long>(db::kSlowStatement.count()), ms,
                                    static_cast<int>(sql.size()), sql.data());
  }
}

}  // namespace

namespace internal {

base::Result<db::Database> open_with(const std::string& path, const std::vector<const db::TableSchema*>& tables,
                                     int flags, std::string_view pragmas) {
  auto db = db::Database::open(path, flags);
  if (!db) return base::fail(base::Error::wrap(db.error(), "failed to open database file"));
  db->set_statement_log(log_statement);
  if (!pragmas.empty()) {
    if (auto r = db->exec(pragmas); !r) return base::fail(base::Error::wrap(r.error(), "failed to open database file"));
  }
  for (const auto* table : tables) {
    if (auto r = db::migrate(*db, *table); !r) {
      return base::fail(base::Error::wrap(r.error(), "failed to initialize database"));
    }
  }
  // The handle is moved out of the local result, so ownership of the connection passes to the
  // caller.
  return std::move(*db);
}

}  // namespace internal

namespace {

// Turns the general record-not-found error into the drive-specific one that callers of the drive
// lookups can test for. Other errors and found drives pass through unchanged.
template <typename T>
base::Result<T> drive_dne_if_missing(base::Result<T> r) {
  if (!r && db::is_record_not_found(r.error())) return base::fail(err_drive_dne());
  return r;
}

// Makes a missing row an ordinary answer: a found row gives a filled optional, record-not-found
// gives an empty optional, and any other error stays an error. Callers must therefore check the
// result first and the optional second.
template <typename T>
base::Result<std::optional<T>> none_if_missing(base::Result<T> r) {
  if (r) return std::optional<T>(std::move(*r));
  if (db::is_record_not_found(r.error())) return std::optional<T>();
  return base::fail(r.error());
}

}  // namespace

// Number 3 gives file:persistmemdb3?mode=memory&cache=shared. With SQLite's shared cache,
// connections in one process that use the same name see the same in-memory database, which lasts
// until the last of them closes. Tests or stores that must not share data need different numbers.
std::string persist_memory_dsn(std::uint32_t number) {
  return "file:persistmemdb" + std::to_string(number) + "?mode=memory&cache=shared";
}

// The name differs from the persistent one, so the same number can serve both databases of a store
// without mixing their tables.
std::string temp_memory_dsn(std::uint32_t number) {
  return "file:memdb" + std::to_string(number) + "?mode=memory&cache=shared";
}

// kOpenUri is needed for SQLite to read a file: name as a URI; without it the in-memory names
// above would be taken as plain file names.
base::Result<db::Database> open_main_db(const std::string& path) {
  return internal::open_with(path, schema::temp_tables(), db::kOpenDefault | db::kOpenUri, "");
}

base::Result<db::Database> open_persist_db(const std::string& path) {
  return internal::open_with(path, schema::persist_tables(), db::kOpenDefault | db::kOpenUri, "");
}

// Both databases are opened before the Store is created, so a failure of either returns an error
// and no half-built store. The persistent one comes first, and if the temporary one then fails,
// its handle is released on return.
base::Result<std::shared_ptr<Store>> Store::make_store_for_connect(const std::string& path_persist_db,
                                                                   const std::string& path_temp_db,
                                                                   std::shared_ptr<files::FileOperator> file_operator,
                                                                   StoreOptions options) {
  // Both steps work on the path and must stay ahead of open_persist_db, which opens the database
  // at that path.
  internal::restore_backup_beside(path_persist_db);
  internal::remove_repair_leftovers(path_persist_db);
  auto persist = open_persist_db(path_persist_db);
  if (!persist) return base::fail(persist.error());
  auto temp = open_main_db(path_temp_db);
  if (!temp) return base::fail(temp.error());
  std::shared_ptr<Store> store(new Store());
  store->db_ = std::move(*temp);
  store->db_path_ = path_temp_db;
  // Has to be asked before the next line moves the connection out of the local result.
  store->persist_in_memory_ = internal::is_memory_database(*persist);
  store->persist_db_ = std::make_unique<db::Database>(std::move(*persist));
  store->persist_db_path_ = path_persist_db;
  store->file_operator_ = std::move(file_operator);
  store->options_ = std::move(options);
  return store;
}

// Returns a copy made while the lock is held, so the caller can use it after the lock is released.
std::string Store::persist_db_path() {
  std::shared_lock lock(mPersist);
  return persist_db_path_;
}

// persist_db_ stays null, which makes get_persist_db return null and the worker methods fail with
// err_persist_not_available. The methods on the temporary database work as usual.
base::Result<std::shared_ptr<Store>> Store::make_store_without_persistence(const std::string& path_temp_db) {
  auto temp = open_main_db(path_temp_db);
  if (!temp) return base::fail(temp.error());
  std::shared_ptr<Store> store(new Store());
  store->db_ = std::move(*temp);
  store->db_path_ = path_temp_db;
  return store;
}

// Takes no lock itself. The pointer refers to a member of the store, so it must not be kept beyond
// the call that fetched it.
base::Result<db::Database*> Store::get_temp_db() {
  if (!db_.is_open()) return base::fail(err_db_not_available());
  return &db_;
}

// Null covers both a store made without persistence and a persistent database that is not open.
// Callers hold mPersist and must test for null before use.
db::Database* Store::get_persist_db() { return persist_db_ && persist_db_->is_open() ? persist_db_.get() : nullptr; }

// ---------------------------------------------------------------- drives

base::Result<> Store::put_drive(const Drive& drive) {
  std::unique_lock lock(mTemp);
  auto db = get_temp_db();
  if (!db) return base::fail(db.error());
  // The insert may write to the record it is given, as the generated id in save_log_entry shows,
  // so it works on a copy and the caller's drive stays unchanged.
  Drive copy = drive;
  return db::insert(**db, kDrives, copy);
}

base::Result<> Store::remove_drive(const std::string& id) {
  std::unique_lock lock(mTemp);
  auto db = get_temp_db();
  if (!db) return base::fail(db.error());
  // An id that matches no row deletes nothing, which SQL does not treat as an error.
  return db::exec_bound(**db, "DELETE FROM \"drives\" WHERE \"id\" = ?", id);
}

base::Result<> Store::remove_all_drives() {
  std::unique_lock lock(mTemp);
  auto db = get_temp_db();
  if (!db) return base::fail(db.error());
  return (*db)->exec("DELETE FROM drives");
}

base::Result<std::vector<Drive>> Store::get_drives() {
  std::shared_lock lock(mTemp);
  auto db = get_temp_db();
  if (!db) return base::fail(db.error());
  return db::find_all(**db, kDrives, "");
}

// The primary drive is the one with disk number 1. If several rows have that number, the order by
// id makes the choice repeatable: the smallest id wins. Having none is a successful, empty answer.
base::Result<std::optional<Drive>> Store::get_primary_drive() {
  std::shared_lock lock(mTemp);
  auto db = get_temp_db();
  if (!db) return base::fail(db.error());
  return none_if_missing(db::find_first(**db, kDrives, "WHERE \"disk_num\" = ? ORDER BY \"id\"", 1));
}

// Unlike get_primary_drive, a missing drive is an error here, err_drive_dne.
base::Result<Drive> Store::get_drive_by_id(const std::string& id) {
  std::shared_lock lock(mTemp);
  auto db = get_temp_db();
  if (!db) return base::fail(db.error());
  return drive_dne_if_missing(db::find_first(**db, kDrives, "WHERE \"id\" = ?", id));
}

base::Result<Drive> Store::get_drive_by_device_name(const std::string& device_name) {
  std::shared_lock lock(mTemp);
  auto db = get_temp_db();
  if (!db) return base::fail(db.error());
  return drive_dne_if_missing(db::find_first(**db, kDrives, "WHERE \"device_name\" = ?", device_name));
}

base::Result<> Store::log_command_status(const std::string& username, const std::string& command_name,
                                         base::Time date, std::int64_t exit_code) {
  std::unique_lock lock(mTemp);
  auto db = get_temp_db();
  if (!db) return base::fail(db.error());
  // Filled by position, so these values must follow the order of CommandLog's fields.
  CommandLog row{username, command_name, date, exit_code};
  return db::insert(**db, kCommandLogs, row);
}

base::Result<std::vector<CommandLog>> Store::get_command_log(const std::string& username,
                                                             const std::string& command_name) {
  std::shared_lock lock(mTemp);
  auto db = get_temp_db();
  if (!db) return base::fail(db.error());
  return db::find_all(**db, kCommandLogs, "WHERE \"username\" = ? AND \"command_name\" = ?", username, command_name);
}

// True if at least one logged run of the command by this user ended with exit code 0. A later
// failure does not undo that: runs ending in 0 and then 1 give a count of 1, so the answer is
// true. A command never logged gives false.
base::Result<bool> Store::get_command_status(const std::string& username, const std::string& command_name) {
  std::shared_lock lock(mTemp);
  auto db = get_temp_db();
  if (!db) return base::fail(db.error());
  auto n = db::count_rows(**db, kCommandLogs.schema,
                          "WHERE \"username\" = ? AND \"command_name\" = ? AND \"exit_code\" = ?", username,
                          command_name, 0);
  if (!n) return base::fail(n.error());
  return *n > 0;
}

// Adds a row on each call without looking for an earlier one, so get_completed_events may return
// the same name more than once.
base::Result<> Store::mark_event_as_completed(const std::string& event_name) {
  std::unique_lock lock(mTemp);
  auto db = get_temp_db();
  if (!db) return base::fail(db.error());
  CompletedEvents row{event_name};
  return db::insert(**db, kCompletedEvents, row);
}

base::Result<std::vector<CompletedEvents>> Store::get_completed_events() {
  std::shared_lock lock(mTemp);
  auto db = get_temp_db();
  if (!db) return base::fail(db.error());
  return db::find_all(**db, kCompletedEvents, "");
}

// ---------------------------------------------------------------- workers

base::Result<std::vector<Worker>> Store::get_workers() {
  // The worker methods hold mPersist exclusively even when they only read, unlike the reads under
  // mTemp, which share their lock.
  std::unique_lock lock(mPersist);
  db::Database* db = get_persist_db();
  if (db == nullptr) return base::fail(err_persist_not_available());
  return db::find_all(*db, kWorkers, "");
}

// A missing worker comes back as the database's own record-not-found error, not as an empty
// optional or an error specific to workers.
base::Result<Worker> Store::get_worker(const std::string& id) {
  std::unique_lock lock(mPersist);
  db::Database* db = get_persist_db();
  if (db == nullptr) return base::fail(err_persist_not_available());
  return db::find_first(*db, kWorkers, "WHERE \"id\" = ?", id);
}

// Taken by value because the insert needs a record it may modify. It is an insert and not an
// upsert, so adding does not update a worker already stored.
base::Result<> Store::add_worker(Worker worker) {
  std::unique_lock lock(mPersist);
  db::Database* db = get_persist_db();
  if (db == nullptr) return base::fail(err_persist_not_available());
  return db::insert(*db, kWorkers, worker);
}

// Deletes only the row in workers. The worker's auth records stay until set_auth_groups is called
// with an empty list.
base::Result<> Store::remove_worker(const std::string& id) {
  std::unique_lock lock(mPersist);
  db::Database* db = get_persist_db();
  if (db == nullptr) return base::fail(err_persist_not_available());
  return db::exec_bound(*db, "DELETE FROM \"workers\" WHERE \"id\" = ?", id);
}

// A worker with no records gives an empty list and not an error, whether or not the worker itself
// exists.
base::Result<std::vector<std::string>> Store::get_auth_groups(const std::string& wid) {
  std::unique_lock lock(mPersist);
  db::Database* db = get_persist_db();
  if (db == nullptr) return base::fail(err_persist_not_available());
  auto rows = db::find_all(*db, kWorkerAuthRecords, "WHERE \"id\" = ?", wid);
  if (!rows) return base::fail(rows.error());
  std::vector<std::string> groups;
  for (auto& r : *rows) groups.push_back(std::move(r.group));
  return groups;
}

// Makes the stored groups equal to the given list by changing only the differences. With a and b
// stored and the list b, c, c, row a is deleted, b is left alone and c is inserted once. An empty
// list removes all of the worker's groups.
base::Result<> Store::set_auth_groups(const std::string& id, const std::vector<std::string>& groups) {
  std::unique_lock lock(mPersist);
  db::Database* db = get_persist_db();
  if (db == nullptr) return base::fail(err_persist_not_available());
  // The transaction covers the read as well as the writes. Immediate mode takes SQLite's write
  // lock at the start, so no other connection can change these rows between reading them and
  // updating them.
  auto tx = db::Transaction::begin(*db, db::Transaction::Mode::kImmediate);
  if (!tx) return base::fail(tx.error());
  auto current = db::find_all(*db, kWorkerAuthRecords, "WHERE \"id\" = ?", id);
  if (!current) return base::fail(current.error());
  for (const auto& row : *current) {
    // A group that is still wanted keeps its row, so the insert loop below has to skip it.
    if (std::find(groups.begin(), groups.end(), row.group) != groups.end()) continue;
    if (auto r = db::exec_bound(*db, "DELETE FROM \"constellation_worker_auth_records\" WHERE \"id\" = ? AND \"group\" = ?",
                                row.id, row.group);
        !r) {
      return r;
    }
  }
  // Names already in the table when the call began. Those just deleted are among them, which does
  // no harm because they are absent from the new list.
  std::vector<std::string> stored;
  for (const auto& row : *current) stored.push_back(row.group);
  for (const auto& group : groups) {
    if (std::find(stored.begin(), stored.end(), group) != stored.end()) continue;
    ConstellationWorkerAuthRecord row{id, group};
    if (auto r = db::insert(*db, kWorkerAuthRecords, row); !r) return r;
    // Remembering the new name makes a repeat in the input skip the insert, which would otherwise
    // break the key of id and group.
    stored.push_back(group);
  }
  // Reached only when every delete and insert has succeeded; the error returns above leave without
  // committing.
  return tx->commit();
}

// A worker may be paired with several monitors, and ordering by m_id makes the answer repeatable:
// with m1 and m2 stored, m1 is returned.
base::Result<std::string> Store::get_monitor_for_worker(const std::string& wid) {
  auto db = get_temp_db();
  if (!db) return base::fail(db.error());
  auto row = db::find_first(**db, kMonitorToWorkers, "WHERE \"w_id\" = ? ORDER BY \"m_id\"", wid);
  // No pairing is a successful result and not an error, so callers must look at the returned text
  // as well. Other database errors are passed on.
  if (!row) return db::is_record_not_found(row.error()) ? base::Result<std::string>("") : base::fail(row.error());
  return row->m_id;
}

base::Result<std::string> Store::get_worker_for_monitor(const std::string& mid) {
  auto db = get_temp_db();
  if (!db) return base::fail(db.error());
  auto row = db::find_first(**db, kMonitorToWorkers, "WHERE \"m_id\" = ?", mid);
  if (!row) return db::is_record_not_found(row.error()) ? base::Result<std::string>("") : base::fail(row.error());
  return row->w_id;
}

base::Result<> Store::set_monitor_for_worker(const std::string& wid, const std::string& mid) {
  auto db = get_temp_db();
  if (!db) return base::fail(db.error());
  // The monitor comes first in the record although the worker comes first in the parameters. Both
  // are strings, so the compiler would not notice a swap.
  ConstellationVMMonitorToWorker row{mid, wid};
  return db::insert(**db, kMonitorToWorkers, row);
}

base::Result<> Store::remove_monitor_for_worker(const std::string& wid) {
  auto db = get_temp_db();
  if (!db) return base::fail(db.error());
  // Removes the worker's pairings with all monitors, not just the one that get_monitor_for_worker
  // would return.
  return db::exec_bound(**db, "DELETE FROM \"constellation_vm_monitor_to_workers\" WHERE \"w_id\" = ?", wid);
}

// ---------------------------------------------------------------- log entries, monitors, VPN

namespace {

// Filled by position in the order of LogEntryRow's fields. A new field there needs a matching
// value here and an assignment in from_row.
schema::LogEntryRow to_row(const vmcontrol::LogEntry& e) {
  return {e.id, e.created_at, e.updated_at, e.log_level, e.data, e.context.user_id};
}

// Takes the row by value so that its texts can be moved into the entry when the caller gives up
// the row.
vmcontrol::LogEntry from_row(schema::LogEntryRow r) {
  vmcontrol::LogEntry e;
  e.id = r.id;
  e.created_at = r.created_at;
  e.updated_at = r.updated_at;
  e.log_level = std::move(r.log_level);
  e.data = std::move(r.data);
  e.context.user_id = std::move(r.user_id);
  return e;
}

}  // namespace

// Inserts or updates depending on the id, and writes the timestamps and a newly generated id back
// into the caller's entry. The timestamps are set before the write, so they have changed even if
// the write fails.
base::Result<> Store::save_log_entry(vmcontrol::LogEntry& entry) {
  std::unique_lock lock(mTemp);
  auto db = get_temp_db();
  if (!db) return base::fail(db.error());
  const base::Time now = base::Time::now();
  // Only a missing creation time is filled in, so saving an entry again keeps its first one, while
  // updated_at moves forward to the current time.
  if (entry.created_at.is_zero()) entry.created_at = now;
  entry.updated_at = now;
  schema::LogEntryRow row = to_row(entry);
  if (row.id == 0) {
    if (auto r = db::insert(**db, kLogEntries, row); !r) return r;
    // Without this the entry would keep id 0, and saving it again would add a second row instead
    // of updating the first.
    entry.id = row.id;
    return {};
  }
  return db::upsert(**db, kLogEntries, row);
}

base::Result<std::int64_t> Store::count_log_entries() {
  std::shared_lock lock(mTemp);
  auto db = get_temp_db();
  if (!db) return base::fail(db.error());
  return db::count_rows(**db, kLogEntries.schema, "");
}

// Both numbers are bounds on the id, not row counts. Offset 20 with limit 10 selects ids 21 to 30,
// and gives fewer than ten entries if some of those ids are absent. A value of zero or less means
// that bound is not applied.
base::Result<std::vector<vmcontrol::LogEntry>> Store::get_log_entries(std::int64_t offset, std::int64_t limit) {
  std::shared_lock lock(mTemp);
  auto db = get_temp_db();
  if (!db) return base::fail(db.error());
  base::Result<std::vector<schema::LogEntryRow>> rows;
  if (offset > 0 && limit > 0) {
    rows = db::find_all(**db, kLogEntries, "WHERE \"id\" > ? AND \"id\" <= ?", offset, offset + limit);
  } else if (offset > 0) {
    rows = db::find_all(**db, kLogEntries, "WHERE \"id\" > ?", offset);
  } else if (limit > 0) {
    // With no offset the window starts at the lowest id, so limit 10 selects ids up to and
    // including 10.
    rows = db::find_all(**db, kLogEntries, "WHERE \"id\" <= ?", limit);
  } else {
    rows = db::find_all(**db, kLogEntries, "");
  }
  if (!rows) return base::fail(rows.error());
  std::vector<vmcontrol::LogEntry> out;
  for (auto& r : *rows) out.push_back(from_row(std::move(r)));
  return out;
}

base::Result<std::vector<MonitorToVMRecord>> Store::get_all_monitor_records() {
  auto db = get_temp_db();
  if (!db) return base::fail(db.error());
  return db::find_all(**db, kMonitorToVMRecords, "");
}

base::Result<> Store::add_monitor_record(const std::string& mid, const std::string& vmid) {
  auto db = get_temp_db();
  if (!db) return base::fail(db.error());
  // The monitor's id is the row's key, so a second record for the same monitor conflicts with the
  // first.
  MonitorToVMRecord row{mid, vmid};
  return db::insert(**db, kMonitorToVMRecords, row);
}

base::Result<> Store::delete_monitor_record(const std::string& mid) {
  auto db = get_temp_db();
  if (!db) return base::fail(db.error());
  return db::exec_bound(**db, "DELETE FROM \"monitor_to_vm_records\" WHERE \"id\" = ?", mid);
}

// A name with no stored configuration gives an empty optional; an error means the database could
// not answer.
base::Result<std::optional<ServerConfig>> Store::get_vpn_srv_config(const std::string& server_name) {
  std::shared_lock lock(mTemp);
  auto db = get_temp_db();
  if (!db) return base::fail(db.error());
  return none_if_missing(db::find_first(**db, kServerConfigs, "WHERE \"server_name\" = ?", server_name));
}

base::Result<> Store::set_vpn_srv_config(const ServerConfig& config) {
  std::unique_lock lock(mTemp);
  auto db = get_temp_db();
  if (!db) return base::fail(db.error());
  // The upsert writes the whole record, so a caller changing one setting should start from the
  // stored configuration and not from a blank one.
  return db::upsert(**db, kServerConfigs, config);
}

base::Result<std::optional<ClientConfig>> Store::get_vpn_cli_config(const std::string& connection_name) {
  std::shared_lock lock(mTemp);
  auto db = get_temp_db();
  if (!db) return base::fail(db.error());
  return none_if_missing(db::find_first(**db, kClientConfigs, "WHERE \"connection_name\" = ?", connection_name));
}

base::Result<> Store::set_vpn_cli_config(const ClientConfig& config) {
  std::unique_lock lock(mTemp);
  auto db = get_temp_db();
  if (!db) return base::fail(db.error());
  // Keyed by connection_name, so a changed name creates another row and leaves the old one in
  // place.
  return db::upsert(**db, kClientConfigs, config);
}

}  // namespace storage
