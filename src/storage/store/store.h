// The one persistence object of a VM's services, over two SQLite databases: the temporary one
// (drives, log entries, hook command log and completed events, VPN settings, monitor records)
// and the persistent one (users, groups and membership, access directories with their rules,
// cluster workers). Each database has one connection held for the store's life, so an
// in-memory database lives at least as long as its store.
//
// All operations are safe to call from any thread. mTemp guards the temporary database and
// mPersist the persistent one; each operation takes its lock once, shared to read and
// exclusive to write, and no operation holds both. The locks are not re-entrant: nothing that
// holds one calls back into the store.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "db/database.h"
#include "db/mapping.h"
#include "storage/drives/drive.h"
#include "storage/drives/drive_manager.h"
#include "storage/store/errors.h"
#include "storage/store/records.h"
#include "vmcontrol/logger.h"
#include "vmcontrol/secure_conn_store.h"
#include "vmcontrol/users/records.h"
#include "vmcontrol/users/users_manager.h"

namespace storage::files {
class FileOperator;
}

namespace storage {

// The data-source names of the in-memory databases of one application server's store.
std::string persist_memory_dsn(std::uint32_t number);  // "file:persistmemdb<n>?mode=memory&cache=shared"
std::string temp_memory_dsn(std::uint32_t number);     // "file:memdb<n>?mode=memory&cache=shared"

// Opens `path` (a file path or a "file:" URI) and brings the temporary tables up to date.
// Failures read "failed to open database file: <cause>" or "failed to initialize database: <cause>".
base::Result<db::Database> open_main_db(const std::string& path);
// The same for the persistent tables.
base::Result<db::Database> open_persist_db(const std::string& path);

class Store : public vmcontrol::SecureConnStore,
              public vmcontrol::userStore,
              public vmcontrol::groupStore,
              public DriveManager::DriveStore,
              public GroupStore {
 public:
  // Opens the persistent database, then the temporary one; nothing more is opened once one
  // fails.
  static base::Result<std::shared_ptr<Store>> make_store_for_connect(const std::string& path_persist_db,
                                                                     const std::string& path_temp_db,
                                                                     std::shared_ptr<files::FileOperator> file_operator);
  // A store whose persistent database is absent, for tests of that state.
  static base::Result<std::shared_ptr<Store>> make_store_without_persistence(const std::string& path_temp_db);

  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  const std::string& db_path() const { return db_path_; }
  const std::string& persist_db_path() const { return persist_db_path_; }

  // --- drives, command log, completed events (temporary database)
  base::Result<> put_drive(const Drive& drive);
  base::Result<> remove_drive(const std::string& id);
  base::Result<> remove_all_drives();
  base::Result<std::vector<Drive>> get_drives();
  // None when no drive has disk number 1; of several, the one whose id sorts first.
  base::Result<std::optional<Drive>> get_primary_drive();
  base::Result<Drive> get_drive_by_id(const std::string& id);
  base::Result<Drive> get_drive_by_device_name(const std::string& device_name);
  base::Result<> log_command_status(const std::string& username, const std::string& command_name, base::Time date,
                                    std::int64_t exit_code);
  base::Result<std::vector<CommandLog>> get_command_log(const std::string& username, const std::string& command_name);
  // True when a run of the command for the user ended with exit code 0.
  base::Result<bool> get_command_status(const std::string& username, const std::string& command_name);
  base::Result<> mark_event_as_completed(const std::string& event_name);
  base::Result<std::vector<CompletedEvents>> get_completed_events();

  // --- cluster workers (persistent database, exclusive hold) and the monitor map (temporary)
  base::Result<std::vector<Worker>> get_workers();
  // record_not_found() for an unknown id.
  base::Result<Worker> get_worker(const std::string& id);
  base::Result<> add_worker(Worker worker);
  base::Result<> remove_worker(const std::string& id);
  base::Result<std::vector<std::string>> get_auth_groups(const std::string& wid);
  // Makes the worker's authorised groups exactly `groups` (duplicates count once), in one
  // transaction.
  base::Result<> set_auth_groups(const std::string& id, const std::vector<std::string>& groups);
  // Empty when the worker has no monitor; of several, the first monitor id in sort order.
  base::Result<std::string> get_monitor_for_worker(const std::string& wid);
  base::Result<std::string> get_worker_for_monitor(const std::string& mid);
  base::Result<> set_monitor_for_worker(const std::string& wid, const std::string& mid);
  base::Result<> remove_monitor_for_worker(const std::string& wid);

  // --- users (persistent database)
  base::Result<> add_user(vmcontrol::UserInfo user);
  // Loads the stored user into `user` when its id is known; else stores it with created_at now.
  base::Result<> user_create_or_update_permissions(vmcontrol::UserInfo& user);
  base::Result<> enable_user(const std::string& id);
  base::Result<> remove_user(const std::string& id);
  // Updates the named columns of an enabled user. Only columns of user_infos other than "id"
  // may be named; anything else fails the whole update before any SQL runs.
  base::Result<> modify_user(const std::string& id, const std::map<std::string, db::SqlValue>& changes);
  base::Result<> set_user_permissions(const std::string& id, vmcontrol::Permission permissions);
  base::Result<> set_user_role(const std::string& id, vmcontrol::Role role);
  // Users that are not disabled, oldest first, groups not loaded.
  base::Result<std::vector<vmcontrol::UserInfo>> get_users() override;
  base::Result<std::vector<vmcontrol::UserInfo>> get_all_users();
  base::Result<std::vector<vmcontrol::UserInfo>> get_managers();
  // With its groups (each without members); err_user_dne() when none matches.
  base::Result<vmcontrol::UserInfo> get_user_by_id(const std::string& id);
  base::Result<std::vector<vmcontrol::UserInfo>> get_users_by_id(const std::vector<std::string>& ids,
                                                                 bool must_find_all);
  base::Result<vmcontrol::UserInfo> get_user_by_account_name(const std::string& account_name);

  // --- groups (persistent database); a group comes with its members (without their groups)
  base::Result<std::vector<vmcontrol::Group>> get_all_groups();
  base::Result<std::vector<vmcontrol::Group>> get_groups_for_user(const std::string& user_id);
  base::Result<vmcontrol::Group> get_group_by_id(const std::string& id);
  // None, and no error, for an unknown name.
  base::Result<std::optional<vmcontrol::Group>> get_group_by_name(const std::string& name);
  base::Result<> create_group(vmcontrol::Group group);
  // Removes the group, its membership rows and every ACL entry naming it, in one transaction.
  base::Result<> delete_group(const std::string& id);
  // The membership operations use the users' ids; a user that is not stored fails the whole
  // operation with err_user_dne() as its cause, nothing changed.
  base::Result<> append_group_members(const std::string& group_id, const std::vector<vmcontrol::UserInfo>& users);
  base::Result<> delete_group_members(const std::string& group_id, const std::vector<vmcontrol::UserInfo>& users);
  base::Result<> replace_group_members(const std::string& group_id, const std::vector<vmcontrol::UserInfo>& users);

  // --- log entries, monitor records, VPN settings (temporary database)
  // Id 0 inserts and writes the assigned id back; another id overwrites or inserts that row.
  base::Result<> save_log_entry(vmcontrol::LogEntry& entry);
  base::Result<std::int64_t> count_log_entries();
  // The entries whose ids lie in (offset, offset + limit]; a bound of 0 or less is left open.
  base::Result<std::vector<vmcontrol::LogEntry>> get_log_entries(std::int64_t offset, std::int64_t limit);
  base::Result<std::vector<MonitorToVMRecord>> get_all_monitor_records();
  base::Result<> add_monitor_record(const std::string& mid, const std::string& vmid);
  base::Result<> delete_monitor_record(const std::string& mid);
  base::Result<std::optional<ServerConfig>> get_vpn_srv_config(const std::string& server_name);
  base::Result<> set_vpn_srv_config(const ServerConfig& config);
  base::Result<std::optional<ClientConfig>> get_vpn_cli_config(const std::string& connection_name);
  base::Result<> set_vpn_cli_config(const ClientConfig& config);

 private:
  Store() = default;

  // The temporary handle, or err_db_not_available(). Callers hold mTemp.
  base::Result<db::Database*> get_temp_db();
  // The persistent handle, possibly null. Callers hold mPersist.
  db::Database* get_persist_db();

  base::Result<std::vector<vmcontrol::Group>> groups_of_user(db::Database& db, const std::string& user_id);
  base::Result<std::vector<vmcontrol::UserInfo>> members_of_group(db::Database& db, const std::string& group_id);
  base::Result<> fill_members(db::Database& db, std::vector<vmcontrol::Group>& groups);
  base::Result<vmcontrol::UserInfo> user_where(std::string_view column, const std::string& value);
  base::Result<> add_members(db::Database& db, const std::string& group_id,
                             const std::vector<vmcontrol::UserInfo>& users);

  std::shared_mutex mTemp;
  db::Database db_;  // guarded by mTemp
  std::string db_path_;
  std::shared_mutex mPersist;
  std::unique_ptr<db::Database> persist_db_;  // guarded by mPersist; may be absent
  std::string persist_db_path_;
  std::shared_ptr<files::FileOperator> file_operator_;  // may be absent
};

}  // namespace storage
