// The "core" service: what the VM offers (its services and their methods, the permission bits,
// the host and the session), whether its home drive is attached, and stopping the controller
// or repairing its database.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json/field.h"
#include "storage/drives/drive.h"
#include "vmcontrol/runner/run_command.h"
#include "vmserver/services/frame.h"

namespace vmserver::services {

struct ServiceInfoResponse {
  std::string arch;
  std::string os;
  vmcontrol::VersionInfo version;
  std::string subvariant;
  std::string config;
  // Absent (nil) until services or start errors are recorded.
  std::optional<std::vector<std::string>> services;
  std::optional<std::map<std::string, std::vector<std::string>>> methods;
  std::optional<std::map<std::string, std::string>> init_errors;

  static constexpr auto json_fields() {
    using base::json::field;
    return base::Fields{field("arch", &ServiceInfoResponse::arch),
                        field("os", &ServiceInfoResponse::os),
                        field("version", &ServiceInfoResponse::version),
                        field("subvariant", &ServiceInfoResponse::subvariant),
                        field("config", &ServiceInfoResponse::config),
                        field("services", &ServiceInfoResponse::services),
                        field("methods", &ServiceInfoResponse::methods),
                        field("initErrors", &ServiceInfoResponse::init_errors)};
  }
};

struct SystemInfoResponse {
  std::string hostname;
  std::string domain;

  static constexpr auto json_fields() {
    using base::json::field;
    return base::Fields{field("hostName", &SystemInfoResponse::hostname), field("domainName", &SystemInfoResponse::domain)};
  }
};

struct SystemStatusResponse {
  std::int64_t date = 0;  // seconds since 1970-01-01 UTC
  bool home_drive_attached = false;

  static constexpr auto json_fields() {
    using base::json::field;
    return base::Fields{field("date", &SystemStatusResponse::date),
                        field("homeDriveAttached", &SystemStatusResponse::home_drive_attached)};
  }
};

struct PermissionInfo {
  std::int64_t index = 0;
  std::uint64_t value = 0;
  std::string name;

  static constexpr auto json_fields() {
    using base::json::field;
    return base::Fields{field("index", &PermissionInfo::index), field("value", &PermissionInfo::value),
                        field("name", &PermissionInfo::name)};
  }
};

struct StopRequest {
  bool force = false;

  static constexpr auto json_fields() { return base::Fields{base::json::field("force", &StopRequest::force)}; }
};

struct CoreOptions {
  vmcontrol::VersionInfo version;
  std::string release;  // kept, never reported
  std::string subvariant;
  std::string config;
  // What stop and a successful repair call to stop the controller.
  std::function<void()> stopper;
  // The drive manager's primary drive.
  std::function<base::Result<storage::Drive>()> primary_drive;
  // The store's repair of its persistent database.
  std::function<base::Result<void>(vmcontrol::IRunCommand&)> repair_db;
  // Ends the process for a forced stop (default: flush and exit).
  std::function<void(int status)> exit;
  // The program asked for the domain name ("-d"), and how long it may take.
  std::string hostname_program = "hostname";
  std::chrono::milliseconds hostname_limit{10'000};
};

class CoreHandler : public Service {
 public:
  // Reads the host name and starts the domain-name lookup, which this does not wait for.
  static std::shared_ptr<CoreHandler> create(CoreOptions options);
  // Waits for the domain-name lookup (at most its time limit).
  ~CoreHandler() override;
  void wait_for_domain_lookup();

  // Records the services for service_info; called before requests arrive.
  void add_services(const vmcontrol::HandlerMap& services);
  // Records start errors for service_info; called before requests arrive.
  void add_init_errors(const std::map<std::string, base::Error>& errors);

  struct State;

 private:
  CoreHandler(std::shared_ptr<State> state, std::vector<Method> methods);

  std::shared_ptr<State> state_;
};

}  // namespace vmserver::services
