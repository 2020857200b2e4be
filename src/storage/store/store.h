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
#include "storage/accessdirs/interfaces.h"
#include "storage/accessdirs/records.h"
#include "storage/acl/acl.h"
#include "storage/drives/drive.h"
#include "storage/drives/drive_manager.h"
#include "storage/store/errors.h"
#include "storage/store/records.h"
#include "vmcontrol/logger/logger.h"
#include "vmcontrol/wire/user_records.h"
#include "vmcontrol/users/secure_conn_store.h"
#include "vmcontrol/users/users_manager.h"

namespace storage::files {
class FileOperator;
}

namespace vmcontrol {
class IRunCommand;
}

namespace storage {

// The data-source names of the in-memory databases of one application server's store.
std::string persist_memory_dsn(std::uint32_t number);  // "file:persistmemdb<n>?mode=memory&cache=shared"
std::string temp_memory_dsn(std::uint32_t number);     // "file:memdb<n>?mode=memory&cache=shared"

// Settings of a store beyond its databases.
struct StoreOptions {
  // The SQLite command-line tool the repair runs: a path, or a name looked up on PATH.
  std::string sqlite3_program = "sqlite3";
};

// Opens `path` (a file path or a "file:" URI) and brings the temporary tables up to date.
// Failures read "failed to open database file: <cause>" or "failed to initialize database: <cause>".
base::Result<db::Database> open_main_db(const std::string& path);
// The same for the persistent tables.
base::Result<db::Database> open_persist_db(const std::string& path);

class Store : public vmcontrol::SecureConnStore,
              public accessdirs::AccessDirectoryStore,
              public accessdirs::UserManager,
              public vmcontrol::userStore,
              public vmcontrol::groupStore,
              public DriveManager::DriveStore,
              public GroupStore {
 public:
  // Opens the persistent database, then the temporary one; nothing more is opened once one
  // fails.
  static base::Result<std::shared_ptr<Store>> make_store_for_connect(const std::string& path_persist_db,
                                                                     const std::string& path_temp_db,
                                                                     std::shared_ptr<files::FileOperator> file_operator,
                                                                     StoreOptions options = {});
  // A store whose persistent database is absent, for tests of that state.
  static base::Result<std::shared_ptr<Store>> make_store_without_persistence(const std::string& path_temp_db);

  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  const std::string& db_path() const { return db_path_; }
  // The file path or data-source name of the persistent database; the repair works on it.
  std::string persist_db_path();

  // --- drives, command log, completed events (temporary database)
  base::Result<> put_drive(const Drive& drive) override;
  base::Result<> remove_drive(const std::string& id) override;
  base::Result<> remove_all_drives() override;
  base::Result<std::vector<Drive>> get_drives() override;
  // None when no drive has disk number 1; of several, the one whose id sorts first.
  base::Result<std::optional<Drive>> get_primary_drive() override;
  base::Result<Drive> get_drive_by_id(const std::string& id) override;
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
  base::Result<> add_user(vmcontrol::UserInfo user) override;
  // Loads the stored user into `user` when its id is known; else stores it with created_at now.
  base::Result<> user_create_or_update_permissions(vmcontrol::UserInfo& user);
  base::Result<> enable_user(const std::string& id) override;
  base::Result<> remove_user(const std::string& id) override;
  // Updates the named columns of an enabled user. Only columns of user_infos other than "id"
  // may be named; anything else fails the whole update before any SQL runs.
  base::Result<> modify_user(const std::string& id, const std::map<std::string, db::SqlValue>& changes) override;
  base::Result<> set_user_permissions(const std::string& id, vmcontrol::Permission permissions) override;
  base::Result<> set_user_role(const std::string& id, vmcontrol::Role role) override;
  // Users that are not disabled, oldest first, groups not loaded.
  base::Result<std::vector<vmcontrol::UserInfo>> get_users() override;
  base::Result<std::vector<vmcontrol::UserInfo>> get_all_users() override;
  base::Result<std::vector<vmcontrol::UserInfo>> get_managers() override;
  // With its groups (each without members); err_user_dne() when none matches.
  base::Result<vmcontrol::UserInfo> get_user_by_id(const std::string& id) override;
  base::Result<std::vector<vmcontrol::UserInfo>> get_users_by_id(const std::vector<std::string>& ids,
                                                                 bool must_find_all) override;
  base::Result<vmcontrol::UserInfo> get_user_by_account_name(const std::string& account_name) override;
  // The VM's owner: the first user this store recorded, which is the one whose set-up made the
  // VM (rows of user_infos keep the order they were written in, through a repair's dump and load
  // too). None in a store without users; groups not loaded.
  base::Result<std::optional<vmcontrol::UserInfo>> get_vm_owner();

  // --- groups (persistent database); a group comes with its members (without their groups)
  base::Result<std::vector<vmcontrol::Group>> get_all_groups() override;
  base::Result<std::vector<vmcontrol::Group>> get_groups_for_user(const std::string& user_id) override;
  base::Result<vmcontrol::Group> get_group_by_id(const std::string& id) override;
  // None, and no error, for an unknown name.
  base::Result<std::optional<vmcontrol::Group>> get_group_by_name(const std::string& name) override;
  base::Result<> create_group(vmcontrol::Group group) override;
  // Removes the group, its membership rows and every ACL entry naming it, in one transaction.
  base::Result<> delete_group(const std::string& id) override;
  // The membership operations use the users' ids; a user that is not stored fails the whole
  // operation with err_user_dne() as its cause, nothing changed.
  base::Result<> append_group_members(const std::string& group_id,
                                      const std::vector<vmcontrol::UserInfo>& users) override;
  base::Result<> delete_group_members(const std::string& group_id,
                                      const std::vector<vmcontrol::UserInfo>& users) override;
  base::Result<> replace_group_members(const std::string& group_id,
                                       const std::vector<vmcontrol::UserInfo>& users) override;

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

  // --- access directories with their rules (persistent database). A directory read back always
  // carries its rule, empty when it names none; entries come in the order they were stored.
  base::Result<std::vector<AccessDirectory>> get_all_access_directories() override;
  // The directories whose rule names the user as owner or user, or names one of the user's
  // groups; each once. The empty id names nobody.
  base::Result<std::vector<AccessDirectory>> get_access_directories_for_user(const std::string& user_id) override;
  // record_not_found() for an unknown id.
  base::Result<AccessDirectory> get_access_directory_by_id(const std::string& id) override;
  base::Result<std::vector<AccessDirectory>> get_access_directories_for_drive(const std::string& drive_id) override;
  // Stores the directory, its rule and the rule's entries in one transaction and returns the
  // stored copy with their ids and times; a rule or an owner entry with no values at all is not
  // stored. A taken id, or drive and path, is the database's uniqueness error, nothing stored.
  base::Result<AccessDirectory> create_access_directory(AccessDirectory access_directory) override;
  // Success, changing nothing, when a directory with the same drive id, name and path exists;
  // otherwise stores it as create_access_directory does. Failures are "persist-failed".
  base::Result<> create_or_update_access_directory(const AccessDirectory& access_directory);
  // An unknown id changes nothing and succeeds.
  base::Result<> update_access_directory_name(const std::string& id, const std::string& name) override;
  // Stores `acl` as a new rule with new entries, then points the directory at it; the old rule
  // stays stored, and so does the new one when no directory has the id.
  base::Result<> update_access_directory_acl(const std::string& id, ACL acl) override;
  // The directory's rule and entries stay stored.
  base::Result<> delete_access_directory(const std::string& id) override;
  // Without a persistent database: nothing to do, success.
  base::Result<> delete_home_access_directory_for_user(const std::string& user_id) override;
  // Every owner entry of `deleted_user_id`, in every stored rule, names the given owner instead.
  base::Result<> fix_entries_of_deleted_user(const std::string& owner_id, const std::string& owner_name,
                                             const std::string& deleted_user_id) override;

  // One-time conversion of the legacy places of an older persistent database into access
  // directories, plus a home directory for every enabled user; all in one transaction, so a
  // failure leaves the database as it was.
  base::Result<> migrate_places_to_access_directories();

  // --- the persistent database on a drive, and its repair
  // True while a persistent handle is present.
  bool persistence_enabled();
  // Moves the persistent database to the primary drive's own; without a primary drive nothing
  // changes.
  base::Result<> try_initialize_persistence();
  // Opens the drive's own database and, when the drive is writable, makes it the persistent one.
  base::Result<> load_persistent_drive_db(const Drive& drive);
  // Rebuilds the persistent database file from a dump made with the sqlite3 tool, through
  // `command_runner`'s argument-list forms. Other operations on the persistent database wait
  // for it. The rebuilt file takes the database's place only once it passes SQLite's integrity
  // check and holds every row the dump wrote; a dump that fails, ends in ROLLBACK or reports
  // errors, a failed load or check all answer an error and leave the database as it was. An
  // in-memory database cannot be repaired ("rename <name>: No such file or directory") and is
  // left alone, whatever file of its name there may be.
  base::Result<> repair_db(vmcontrol::IRunCommand& command_runner);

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

  // How the persistent database was opened, so the repair can open it again the same way.
  enum class PersistOpen { kPlain, kDriveWritable, kDriveReadOnly };
  struct OpenedDB {
    std::unique_ptr<db::Database> db;
    PersistOpen how = PersistOpen::kPlain;
  };
  // Makes `opened` the persistent database and closes the one it replaces, once no operation
  // holds it.
  void set_persist_db(OpenedDB opened);
  std::string get_drive_db_dir_path(const Drive& drive);
  base::Result<OpenedDB> get_drive_db(const Drive& drive);
  base::Result<OpenedDB> open_or_create_drive_db(const Drive& drive, const std::string& path);
  base::Result<OpenedDB> open_read_only_drive_db(const std::string& path);
  static base::Result<OpenedDB> open_persist(const std::string& path, PersistOpen how);

  std::shared_mutex mTemp;
  db::Database db_;  // guarded by mTemp
  std::string db_path_;
  std::shared_mutex mPersist;
  std::unique_ptr<db::Database> persist_db_;  // guarded by mPersist; may be absent
  PersistOpen persist_open_ = PersistOpen::kPlain;  // guarded by mPersist
  std::string persist_db_path_;                     // guarded by mPersist
  // Whether the persistent database lives in memory, as SQLite said when it was opened.
  bool persist_in_memory_ = false;  // guarded by mPersist
  std::shared_ptr<files::FileOperator> file_operator_;  // may be absent
  StoreOptions options_;
};

}  // namespace storage
