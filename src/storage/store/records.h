// The store's own records: hook command runs and completed events, cluster workers and their
// authorised groups, monitor maps, VPN settings and the legacy places.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/json/field.h"
#include "base/time.h"

namespace storage {

// One run of a hook command.
struct CommandLog {
  std::string username;
  std::string command_name;
  base::Time date;
  std::int64_t exit_code = 0;

  static constexpr auto json_fields() {
    using base::json::field;
    return base::Fields{field("username", &CommandLog::username), field("commandsName", &CommandLog::command_name),
                        field("date", &CommandLog::date), field("exitCode", &CommandLog::exit_code)};
  }
};

// One completed hook event.
struct CompletedEvents {
  std::string event_name;
  static constexpr auto json_fields() { return base::Fields{base::json::field("eventName", &CompletedEvents::event_name)}; }
};

// Which monitor serves which cluster worker.
struct ConstellationVMMonitorToWorker {
  std::string m_id;
  std::string w_id;
  static constexpr auto json_fields() {
    return base::Fields{base::json::field("MID", &ConstellationVMMonitorToWorker::m_id),
                        base::json::field("WID", &ConstellationVMMonitorToWorker::w_id)};
  }
};

// One group authorised on a cluster worker.
struct ConstellationWorkerAuthRecord {
  std::string id;  // the worker's
  std::string group;
  static constexpr auto json_fields() {
    return base::Fields{base::json::field("id", &ConstellationWorkerAuthRecord::id),
                        base::json::field("groupID", &ConstellationWorkerAuthRecord::group)};
  }
};

struct Worker {
  std::string id;
  std::string name;
  std::string brick;
  std::string os;
  static constexpr auto json_fields() {
    using base::json::field;
    return base::Fields{field("id", &Worker::id), field("name", &Worker::name), field("brick", &Worker::brick),
                        field("os", &Worker::os)};
  }
};

// A VM monitor's VM.
struct MonitorToVMRecord {
  std::string id;
  std::string vm_id;
  static constexpr auto json_fields() {
    return base::Fields{base::json::field("id", &MonitorToVMRecord::id),
                        base::json::field("vmid", &MonitorToVMRecord::vm_id)};
  }
};

// The settings of a VPN server. The secret and the private key never reach a log.
struct ServerConfig {
  std::string server_name;
  std::string ip;
  std::string server_port;
  std::string subnet;
  std::string secret;
  std::string ca_cert;
  std::string srv_cert;
  std::string srv_priv_key;
  static constexpr auto json_fields() {
    using base::json::field;
    return base::Fields{field("server_name", &ServerConfig::server_name), field("ip", &ServerConfig::ip),
                        field("server_port", &ServerConfig::server_port), field("subnet", &ServerConfig::subnet),
                        field("secret", &ServerConfig::secret),           field("ca_cert", &ServerConfig::ca_cert),
                        field("srv_cert", &ServerConfig::srv_cert),       field("srv_priv_key", &ServerConfig::srv_priv_key)};
  }
};

// The settings of a VPN client connection. The secret never reaches a log.
struct ClientConfig {
  std::string connection_name;
  std::string client_name;
  std::string local_port;
  std::string server_ip;
  std::string server_port;
  std::string remote_subnet;
  std::string secret;
  static constexpr auto json_fields() {
    using base::json::field;
    return base::Fields{field("connection_name", &ClientConfig::connection_name),
                        field("client_name", &ClientConfig::client_name),
                        field("local_port", &ClientConfig::local_port),
                        field("server_ip", &ClientConfig::server_ip),
                        field("server_port", &ClientConfig::server_port),
                        field("remote_subnet", &ClientConfig::remote_subnet),
                        field("secret", &ClientConfig::secret)};
  }
};

// A legacy named folder; read only when places become access directories, never made here.
struct Place {
  std::string id;
  std::string name;
  std::string local_path;
  bool persistent = false;
  bool invalid = false;
  bool drive_read_only = false;
  std::string drive_id;
  std::string path;
  bool can_write = false;
  std::string group_id;
  std::string user_id;
  base::Time created_at;
  base::Time updated_at;
  std::optional<base::Time> deleted_at;
  static constexpr auto json_fields() {
    using base::json::field;
    return base::Fields{field("id", &Place::id),
                        field("name", &Place::name),
                        field("fullPath", &Place::local_path),
                        field("persistent", &Place::persistent),
                        field("invalid", &Place::invalid),
                        field("driveReadOnly", &Place::drive_read_only),
                        field("driveID", &Place::drive_id),
                        field("path", &Place::path),
                        field("canWrite", &Place::can_write),
                        field("groupID", &Place::group_id),
                        field("userID", &Place::user_id),
                        field("createdAt", &Place::created_at),
                        field("updatedAt", &Place::updated_at),
                        field("deletedAt", &Place::deleted_at, base::json::omit_empty)};
  }
};

}  // namespace storage
