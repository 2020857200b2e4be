// The installed deployments as the launcher lists them: an ordinary deployment runs one
// platform application (DeploymentInfo); an enclave deployment names enclave servers
// (iEnclaveDeployment). Both are made by the cache from its deps table and written as JSON to
// the launcher front end.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "base/json/field.h"
#include "base/json/writer.h"

namespace launcher {

struct DeploymentInfo {
  std::string Application;
  // The application version the deployment prefers; empty for none.
  std::string AppVersion;
  std::string Name;
  std::string LogoURL;
  // The "baseURL" of the deployment's launch configuration, where the operation reads it.
  std::string BackendURL;
  std::string UpdateRepo;
  // Release tags allowed for update. None (null) only for a freshly installed file without a
  // "releases" key; a stored empty list reads back as one empty text.
  std::optional<std::vector<std::string>> Releases;
  // Unix seconds of the last launch, 0 when never launched.
  std::int64_t LastLaunched = 0;

  static constexpr auto json_fields() {
    using base::json::field;
    return std::tuple{
        field("application", &DeploymentInfo::Application),
        field("appVersion", &DeploymentInfo::AppVersion, base::json::omit_empty),
        field("name", &DeploymentInfo::Name),
        field("logoURL", &DeploymentInfo::LogoURL),
        field("backendURL", &DeploymentInfo::BackendURL),
        field("updateRepo", &DeploymentInfo::UpdateRepo),
        field("releases", &DeploymentInfo::Releases),
        field("lastLaunched", &DeploymentInfo::LastLaunched),
    };
  }

  bool operator==(const DeploymentInfo&) const = default;
};

struct iEnclaveDeployment {
  std::string Name;
  std::string LogoURL;
  // The enclave servers; none (null) when a configuration has no "enclaves" key.
  std::optional<std::vector<std::string>> Servers;

  static constexpr auto json_fields() {
    using base::json::field;
    return std::tuple{
        field("name", &iEnclaveDeployment::Name),
        field("logoURL", &iEnclaveDeployment::LogoURL),
        field("enclaves", &iEnclaveDeployment::Servers),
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
