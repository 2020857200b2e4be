// The installed deployments as the launcher lists them: an ordinary deployment runs one
// platform application (DeploymentInfo); an enclave deployment names enclave servers
// (iEnclaveDeployment). Both are made by the cache from its deps table and written as JSON to
// the launcher front end.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json/field.h"
#include "base/json/writer.h"

namespace launcher {

struct DeploymentInfo {
  std::string application;
  // The application version the deployment prefers; empty for none.
  std::string app_version;
  std::string name;
  std::string logo_url;
  // The "baseURL" of the deployment's launch configuration, where the operation reads it.
  std::string backend_url;
  std::string update_repo;
  // Release tags allowed for update. None (null) only for a freshly installed file without a
  // "releases" key; a stored empty list reads back as one empty text.
  std::optional<std::vector<std::string>> releases;
  // Unix seconds of the last launch, 0 when never launched.
  std::int64_t last_launched = 0;

  static constexpr auto json_fields() {
    using base::json::field;
    return base::Fields{
        field("application", &DeploymentInfo::application),
        field("appVersion", &DeploymentInfo::app_version, base::json::omit_empty),
        field("name", &DeploymentInfo::name),
        field("logoURL", &DeploymentInfo::logo_url),
        field("backendURL", &DeploymentInfo::backend_url),
        field("updateRepo", &DeploymentInfo::update_repo),
        field("releases", &DeploymentInfo::releases),
        field("lastLaunched", &DeploymentInfo::last_launched),
    };
  }

  bool operator==(const DeploymentInfo&) const = default;
};

struct iEnclaveDeployment {
  std::string name;
  std::string logo_url;
  // The enclave servers; none (null) when a configuration has no "enclaves" key.
  std::optional<std::vector<std::string>> servers;

  static constexpr auto json_fields() {
    using base::json::field;
    return base::Fields{
        field("name", &iEnclaveDeployment::name),
        field("logoURL", &iEnclaveDeployment::logo_url),
        field("enclaves", &iEnclaveDeployment::servers),
    };
  }

  bool operator==(const iEnclaveDeployment&) const = default;
};

// One entry of the deployment list: either kind, written as that kind's JSON object.
struct DeploymentRecord {
  std::variant<DeploymentInfo, iEnclaveDeployment> value;

  bool is_enclave() const { return std::holds_alternative<iEnclaveDeployment>(value); }
  void json_write(base::json::Writer& w) const {
    std::visit([&w](const auto& record) { w.value(record); }, value);
  }
  bool operator==(const DeploymentRecord&) const = default;
};

// Whether a configuration text describes an enclave deployment. The kind is told by a plain
// search for the word in the whole text, wherever it stands; stored deployments were sorted
// into their kind this way, so it cannot change without moving them.
inline bool is_enclave_configuration(std::string_view configuration) {
  return configuration.find("enclaves") != std::string_view::npos;
}

}  // namespace launcher
