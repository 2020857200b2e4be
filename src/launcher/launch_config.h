// A deployment's launch configuration: the JSON object signed inside its deployment file
// (LaunchConfig), and the platform's own configuration fetched at every launch
// (BackendLaunchConfig).
//
// Both records decode the way the rest of the launcher reads JSON: unknown keys are ignored, a
// key matches a field whose key differs only in letter case (an exact match wins), and a
// missing key leaves the field empty. A configuration record is a plain value; once built it
// is only read, so any number of threads may read one at a time.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/json/field.h"
#include "base/json/value.h"
#include "net/http/handler.h"

namespace launcher {

// A Content-Security-Policy directive name -> extra sources, or a server name -> addresses.
// An empty map and a missing one mean the same.
using StringListMap = std::map<std::string, std::vector<std::string>>;

struct LaunchConfig {
  // The whole configuration object as decoded, every key with its value; none for the text
  // "null". Not one of the JSON fields: "/config.js" is built from it.
  std::optional<base::json::Object> Raw;

  std::string Application;
  std::string Deployment;
  std::string LogoURL;
  std::string Terms;
  std::string StorePrivKey;
  std::int64_t PurgeKeyTimeout = 0;
  std::int64_t LockSessTimeout = 0;
  // The platform's base address, an http or https URL.
  std::string BaseURL;
  std::string RegistrationToken;
  StringListMap XSSHeaders;
  std::string UpdateRepository;
  // None when the file has no "releases" key (written as null), which differs from an empty
  // list (written as []).
  std::optional<std::vector<std::string>> AllowedReleases;
  // The launcher program's version, set by the application server at launch.
  std::string ConnectVersion;
  StringListMap ExternalServers;
  std::string StoreMultifactorToken;
  std::int64_t RefreshPageTimeout = 0;
  std::int64_t DaysSharingExpires = 0;
  std::int64_t PasswordLength = 0;
  std::int64_t RequiredPasswordStrength = 0;
  std::string MailboxURL;
  bool ExternalView = false;
  std::string LoginLogo;
  std::string NavbarLogo;
  // The application runs inside the desktop window; set from the launcher at every launch.
  bool Webview = false;

  static constexpr auto json_fields() {
    using base::json::field;
    return std::tuple{
        field("applicationName", &LaunchConfig::Application),
        field("deploymentName", &LaunchConfig::Deployment),
        field("logoAddress", &LaunchConfig::LogoURL),
        field("termsAndConditions", &LaunchConfig::Terms),
        field("storeEncryptedPrivateKey", &LaunchConfig::StorePrivKey),
        field("purgeKeyTimeout", &LaunchConfig::PurgeKeyTimeout),
        field("lockSessionTimeout", &LaunchConfig::LockSessTimeout),
        field("baseURL", &LaunchConfig::BaseURL),
        field("registrationToken", &LaunchConfig::RegistrationToken),
        field("xssHeaders", &LaunchConfig::XSSHeaders),
        field("updateRepo", &LaunchConfig::UpdateRepository),
        field("releases", &LaunchConfig::AllowedReleases),
        field("connectVersion", &LaunchConfig::ConnectVersion, base::json::omit_empty),
        field("externalServers", &LaunchConfig::ExternalServers),
        field("storeMultifactorToken", &LaunchConfig::StoreMultifactorToken),
        field("refreshPageWhenLockedTimeout", &LaunchConfig::RefreshPageTimeout),
        field("daysSharingExpires", &LaunchConfig::DaysSharingExpires),
        field("passwordLength", &LaunchConfig::PasswordLength),
        field("requiredPasswordStrength", &LaunchConfig::RequiredPasswordStrength),
        field("mailboxUrl", &LaunchConfig::MailboxURL),
        field("externalView", &LaunchConfig::ExternalView),
        field("loginLogo", &LaunchConfig::LoginLogo),
        field("navbarLogo", &LaunchConfig::NavbarLogo),
        field("webview", &LaunchConfig::Webview),
    };
  }
};

// The platform's configuration of a deployment, answered by its "/info/deployment".
struct BackendLaunchConfig {
  // The keys whose platform values win over the deployment's own.
  std::vector<std::string> Prioritize;
  StringListMap ExternalServers;
  std::int64_t PurgeKeyTimeout = 0;
  std::string StorePrivKey;
  std::string StoreMultifactorToken;
  std::int64_t LockSessTimeout = 0;
  std::int64_t RefreshPageTimeout = 0;
  std::int64_t DaysSharingExpires = 0;
  std::int64_t PasswordLength = 0;
  std::int64_t RequiredPasswordStrength = 0;
  std::string MailboxURL;
  // The deployment's update repository; stored by the launch, never merged.
  std::string UpdateURL;
  bool ExternalView = false;
  std::string LoginLogo;
  std::string NavbarLogo;
  StringListMap XSSHeaders;

  static constexpr auto json_fields() {
    using base::json::field;
    return std::tuple{
        field("prioritize", &BackendLaunchConfig::Prioritize),
        field("externalServers", &BackendLaunchConfig::ExternalServers),
        field("purgeKeyTimeout", &BackendLaunchConfig::PurgeKeyTimeout),
        field("storeEncryptedPrivateKey", &BackendLaunchConfig::StorePrivKey),
        field("storeMultifactorToken", &BackendLaunchConfig::StoreMultifactorToken),
        field("lockSessionTimeout", &BackendLaunchConfig::LockSessTimeout),
        field("refreshPageWhenLockedTimeout", &BackendLaunchConfig::RefreshPageTimeout),
        field("daysSharingExpires", &BackendLaunchConfig::DaysSharingExpires),
        field("passwordLength", &BackendLaunchConfig::PasswordLength),
        field("requiredPasswordStrength", &BackendLaunchConfig::RequiredPasswordStrength),
        field("mailboxUrl", &BackendLaunchConfig::MailboxURL),
        field("updateURL", &BackendLaunchConfig::UpdateURL),
        field("externalView", &BackendLaunchConfig::ExternalView),
        field("loginLogo", &BackendLaunchConfig::LoginLogo),
        field("navbarLogo", &BackendLaunchConfig::NavbarLogo),
        field("xssHeaders", &BackendLaunchConfig::XSSHeaders),
    };
  }
};

// Reads a configuration text. The text must be one JSON object (or "null", which gives an
// empty record without Raw) whose known keys have their fields' types; other keys are kept
// in Raw only. Errors:
//   "invalid JSON object given as launcher config: <decoder's message>"
//   "launcher configuration does not have proper structure: <decoder's message>"
base::Result<LaunchConfig> parse_launch_config(std::string_view text);

// --- Merging the platform's configuration and serving the result. ---

// The merge rules, each given the deployment's value, the platform's value and whether the
// platform's key is prioritised.
std::int64_t int_merger(std::int64_t local, std::int64_t platform, bool prioritised);
std::string string_merger(const std::string& local, const std::string& platform, bool prioritised);
bool bool_merger(bool local, bool platform, bool prioritised);
StringListMap stsa_map_merger(const StringListMap& local, const StringListMap& platform, bool prioritised);
// Each text of `list` once, in no fixed order.
std::vector<std::string> remove_duplicates_from_slice(const std::vector<std::string>& list);
bool map_contains(const std::vector<std::string>& prioritised, std::string_view key);

// The launch configuration: the deployment's own record with the platform's values merged in
// by the rules above, and the merged external servers added to the "connect-src" sources.
//
// The platform's answer is not signed, so it may add sources but not loosen what runs as
// script: its "script-src" and "default-src" entries are ignored, and so is every directive
// name or source (its own or an external server's) that would change the header's syntax
// (blanks, control characters, ";" or ","). Each entry ignored is logged.
LaunchConfig dep_config_merger(const LaunchConfig& local, const BackendLaunchConfig& platform);

// The Content-Security-Policy header of the running application: the default directives, the
// platform's base address (http and ws forms), the configuration's XSSHeaders, `serve_host`
// (the launcher's own address) in "child-src", and "frame-src" equal to "child-src". Sources
// holding control characters are left out, since they cannot stand in a header.
std::string content_security_policy(const LaunchConfig& config, std::string_view serve_host);

// The settings object of "/config.js": every key of Raw, then "appName" (the deployment name),
// "baseUrl", "regToken", "webview" and "connectVersion" over them.
base::json::Object config_js_settings(const LaunchConfig& config);

// GET "/config.js": "var settings = <settings object>;" as compact JSON with sorted keys,
// "application/javascript; charset=utf-8". The registration token never reaches the log.
void send_as_javascript_variable(const LaunchConfig& config, http::ResponseWriter& w, const http::Request& r);

}  // namespace launcher
