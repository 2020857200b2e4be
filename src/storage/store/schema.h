// The tables of the store's two databases and the column lists of their records. Used by the
// store's own .cpp files and by tests that look at the schema.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "db/mapping.h"
#include "storage/accessdirs/records.h"
#include "storage/acl/acl.h"
#include "storage/drives/drive.h"
#include "storage/store/records.h"
#include "vmcontrol/logger/logger.h"
#include "vmcontrol/wire/user_records.h"
#include "vmcontrol/wire/any.h"

namespace db {

// Stored as JSON text; an absent value as NULL. Text that is not JSON fails the read.
template <>
struct ColumnTraits<vmcontrol::wire::Any> {
  // The declared type is text because bind hands over encoded JSON, even when the value is not
  // itself a string.
  static constexpr std::string_view type = "text";
  // Fails if the value cannot be encoded, or if the statement refuses the binding.
  static base::Result<> bind(Statement& s, int i, const vmcontrol::wire::Any& v);
  // Reads column c of the current row. NULL gives a default-constructed value and is no error.
  static base::Result<> read(const Statement& s, int c, vmcontrol::wire::Any& v);
};

// Stored as the text of a JSON object, with an empty map stored as NULL. Both specializations have
// to stay above the mappings below, because C++ requires an explicit specialization to be declared
// before the first use that would instantiate the template.
template <>
struct ColumnTraits<std::map<std::string, std::string>> {
  static constexpr std::string_view type = "text";
  // The emptiness of the map decides between NULL and text, so a reader cannot tell a map that was
  // never set from one that was set to nothing.
  static base::Result<> bind(Statement& s, int i, const std::map<std::string, std::string>& v);
  // Replaces the contents of v and never merges into them. Text that cannot be decoded into a map
  // of texts is an error.
  static base::Result<> read(const Statement& s, int c, std::map<std::string, std::string>& v);
};

}  // namespace db

namespace storage::schema {

// A log entry as one row: the context's user id is a column of its own.
struct LogEntryRow {
  // Zero means the entry has no row yet: save_log_entry inserts such a row and copies the
  // generated id back to the caller's entry. The store fills this struct by position, so the order
  // of the fields must match its to_row.
  std::uint64_t id = 0;
  base::Time created_at;
  base::Time updated_at;
  std::string log_level;
  std::string data;
  // Taken from the entry's context and put back there on reading. It is the one part of the
  // context that the conversions carry.
  std::string user_id;
};

// One row for each pair of user and group. A user in three groups has three rows, all with the
// same user_info_id.
struct GroupMembership {
  std::string user_info_id;
  std::string group_id;
};

// Inserts, lookups and migration all work from this one description. The store's hand-written
// conditions name id, disk_num and device_name as plain text, so renaming one of those columns
// means changing the queries too. The two indexes are separate, one for each column, and the
// lookup by device name filters on the second.
inline const auto kDrives = db::make_mapping<Drive>(
    db::TableSchema{.name = "drives",
                  .primary_key = {"id"},
                  .indexes = {{"idx_drives_mount_path", {"mount_path"}, true},
                              {"idx_drives_device_name", {"device_name"}, true}}},
    base::Fields{db::column("id", &Drive::id), db::column("disk_num", &Drive::disk_num),
                 db::column("mount_path", &Drive::mount_path), db::column("format", &Drive::format),
                 db::column("read_only", &Drive::read_only), db::column("drive_size", &Drive::drive_size),
                 db::column("device_name", &Drive::device_name), db::column("name", &Drive::name),
                 db::column("initialized", &Drive::initialized), db::column("drive_type", &Drive::drive_type),
                 db::column("metadata", &Drive::metadata), db::column("mount_options", &Drive::mount_options),
                 db::column("raw", &Drive::raw)});

// The database hands out the id because auto_key is set. The store's get_log_entries selects by
// ranges of this id and not by row position.
inline const auto kLogEntries = db::make_mapping<LogEntryRow>(
    db::TableSchema{.name = "log_entries", .primary_key = {"id"}, .auto_key = true},
    base::Fields{db::column("id", &LogEntryRow::id), db::column("created_at", &LogEntryRow::created_at),
                 db::column("updated_at", &LogEntryRow::updated_at), db::column("log_level", &LogEntryRow::log_level),
                 db::column("data", &LogEntryRow::data), db::column("user_id", &LogEntryRow::user_id)});

// There is no primary key, so the table is a history: running the same command twice for one user
// leaves two rows, each with its own date and exit code.
inline const auto kCommandLogs = db::make_mapping<CommandLog>(
    db::TableSchema{.name = "command_logs"},
    base::Fields{db::column("username", &CommandLog::username), db::column("command_name", &CommandLog::command_name),
                 db::column("date", &CommandLog::date), db::column("exit_code", &CommandLog::exit_code)});

// Without a primary key, marking the same event twice stores its name twice, so readers must
// accept repeated names.
inline const auto kCompletedEvents = db::make_mapping<CompletedEvents>(
    db::TableSchema{.name = "completed_events"}, base::Fields{db::column("event_name", &CompletedEvents::event_name)});

// The server name is the key that the store's upsert works on: saving a second configuration under
// the same name replaces the first. The secret and the private key are ordinary columns of the
// row.
inline const auto kServerConfigs = db::make_mapping<ServerConfig>(
    db::TableSchema{.name = "server_configs", .primary_key = {"server_name"}},
    base::Fields{db::column("server_name", &ServerConfig::server_name), db::column("ip", &ServerConfig::ip),
                 db::column("server_port", &ServerConfig::server_port), db::column("subnet", &ServerConfig::subnet),
                 db::column("secret", &ServerConfig::secret), db::column("ca_cert", &ServerConfig::ca_cert),
                 db::column("srv_cert", &ServerConfig::srv_cert),
                 db::column("srv_priv_key", &ServerConfig::srv_priv_key)});

// Keyed by connection name and not by client name, so one client can have several connections.
// Saving again under the same connection name replaces the row.
inline const auto kClientConfigs = db::make_mapping<ClientConfig>(
    db::TableSchema{.name = "client_configs", .primary_key = {"connection_name"}},
    base::Fields{db::column("connection_name", &ClientConfig::connection_name),
                 db::column("client_name", &ClientConfig::client_name),
                 db::column("local_port", &ClientConfig::local_port), db::column("server_ip", &ClientConfig::server_ip),
                 db::column("server_port", &ClientConfig::server_port),
                 db::column("remote_subnet", &ClientConfig::remote_subnet), db::column("secret", &ClientConfig::secret)});

// The id is the monitor's, so a monitor has at most one row here, while the same vm_id may appear
// under several monitors.
inline const auto kMonitorToVMRecords = db::make_mapping<MonitorToVMRecord>(
    db::TableSchema{.name = "monitor_to_vm_records", .primary_key = {"id"}},
    base::Fields{db::column("id", &MonitorToVMRecord::id), db::column("vm_id", &MonitorToVMRecord::vm_id)});

// The key is the pair, so (m1, w1) and (m2, w1) can both exist but (m1, w1) only once. A lookup by
// one half may therefore match several rows.
inline const auto kMonitorToWorkers = db::make_mapping<ConstellationVMMonitorToWorker>(
    db::TableSchema{.name = "constellation_vm_monitor_to_workers", .primary_key = {"m_id", "w_id"}},
    base::Fields{db::column("m_id", &ConstellationVMMonitorToWorker::m_id),
                 db::column("w_id", &ConstellationVMMonitorToWorker::w_id)});

// The "0" given for imported and disabled is the third argument of db::column. The reference to
// another table, as in the membership mapping below, is the fourth, so the two must not be
// swapped.
inline const auto kUserInfos = db::make_mapping<vmcontrol::UserInfo>(
    db::TableSchema{.name = "user_infos", .primary_key = {"id"}},
    base::Fields{db::column("id", &vmcontrol::UserInfo::id), db::column("created_at", &vmcontrol::UserInfo::created_at),
                 db::column("updated_at", &vmcontrol::UserInfo::updated_at),
                 db::column("public_key_der", &vmcontrol::UserInfo::public_key_der),
                 db::column("role", &vmcontrol::UserInfo::role),
                 db::column("permissions", &vmcontrol::UserInfo::permissions),
                 db::column("account_name", &vmcontrol::UserInfo::account_name),
                 db::column("full_name", &vmcontrol::UserInfo::full_name),
                 db::column("home_folder", &vmcontrol::UserInfo::home_folder),
                 db::column("imported", &vmcontrol::UserInfo::imported, "0"),
                 db::column("disabled", &vmcontrol::UserInfo::disabled, "0")});

// Groups are referred to by id from group_membership, so a changed name leaves the memberships as
// they are.
inline const auto kGroups = db::make_mapping<vmcontrol::Group>(
    db::TableSchema{.name = "groups", .primary_key = {"id"}, .indexes = {{"idx_groups_name", {"name"}, true}}},
    base::Fields{db::column("id", &vmcontrol::Group::id), db::column("created_at", &vmcontrol::Group::created_at),
                 db::column("updated_at", &vmcontrol::Group::updated_at), db::column("name", &vmcontrol::Group::name)});

// The pair as key keeps a user from being listed twice in the same group. Both columns refer to
// the id of their parent table, and the values must match those ids as stored.
inline const auto kGroupMembership = db::make_mapping<GroupMembership>(
    db::TableSchema{.name = "group_membership", .primary_key = {"user_info_id", "group_id"}},
    base::Fields{db::column("user_info_id", &GroupMembership::user_info_id, "", "user_infos(id)"),
                 db::column("group_id", &GroupMembership::group_id, "", "groups(id)")});

// The id is the value that auth records and monitor pairings use to name a worker, but neither
// mapping declares a reference to this table.
inline const auto kWorkers = db::make_mapping<Worker>(
    db::TableSchema{.name = "workers", .primary_key = {"id"}},
    base::Fields{db::column("id", &Worker::id), db::column("name", &Worker::name), db::column("brick", &Worker::brick),
                 db::column("os", &Worker::os)});

// A worker has one row for each of its groups, so the id alone is not unique. Because GROUP is a
// reserved word in SQL, hand-written statements have to put this column name in double quotes.
inline const auto kWorkerAuthRecords = db::make_mapping<ConstellationWorkerAuthRecord>(
    db::TableSchema{.name = "constellation_worker_auth_records", .primary_key = {"id", "group"}},
    base::Fields{db::column("id", &ConstellationWorkerAuthRecord::id),
                 db::column("group", &ConstellationWorkerAuthRecord::group)});

// Access directories, their rules and entries: an ACL's id is an integer, while the columns
// that name one hold it as decimal text.
inline const auto kAccessDirectories = db::make_mapping<AccessDirectory>(
    db::TableSchema{.name = "access_directories",
                  .primary_key = {"id"},
                  .indexes = {{"uniqueLocalPath", {"drive_id", "path"}, true}}},
    base::Fields{db::column("id", &AccessDirectory::id), db::column("name", &AccessDirectory::name),
                 db::column("drive_id", &AccessDirectory::drive_id), db::column("path", &AccessDirectory::path),
                 db::column("acl_id", &AccessDirectory::acl_id, "", "acls(id)"),
                 db::column("user_home", &AccessDirectory::user_home),
                 db::column("created_at", &AccessDirectory::created_at),
                 db::column("updated_at", &AccessDirectory::updated_at)});

// Both access_directories and entries refer to this id. A rule with id 12 is named in their acl_id
// columns as the text 12.
inline const auto kAcls = db::make_mapping<ACL>(
    db::TableSchema{.name = "acls", .primary_key = {"id"}, .auto_key = true},
    base::Fields{db::column("id", &ACL::id), db::column("other_perms", &ACL::other_perms)});

// Many entries may share one acl_id. Each has a generated id of its own, so the table itself does
// not stop two entries from naming the same object under one rule.
inline const auto kEntries = db::make_mapping<Entry>(
    db::TableSchema{.name = "entries", .primary_key = {"id"}, .auto_key = true},
    base::Fields{db::column("id", &Entry::id), db::column("acl_id", &Entry::acl_id, "", "acls(id)"),
                 db::column("object_tag", &Entry::object_tag), db::column("object_name", &Entry::object_name),
                 db::column("object_id", &Entry::object_id), db::column("perms", &Entry::perms)});

// The columns of a legacy place that its conversion reads; the table is never made here.
inline const auto kPlaces = db::make_mapping<Place>(
    db::TableSchema{.name = "places"},
    base::Fields{db::column("id", &Place::id), db::column("name", &Place::name),
                 db::column("drive_id", &Place::drive_id), db::column("path", &Place::path),
                 db::column("can_write", &Place::can_write), db::column("group_id", &Place::group_id),
                 db::column("user_id", &Place::user_id)});

// These three give other code a table's schema without the record type or column list of its
// mapping. The references are to constants that last as long as the program.
const db::TableSchema& access_directories_schema();
const db::TableSchema& acls_schema();
const db::TableSchema& entries_schema();

// The tables of each database in the order they are brought up to date.
std::vector<const db::TableSchema*> temp_tables();
// Opening a database stops at the first table that fails, so the tables later in the list are then
// left untouched.
std::vector<const db::TableSchema*> persist_tables();

}  // namespace storage::schema
