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
  std::optional<base::json::Object> raw;

  std::string application;
  std::string deployment;
  std::string logo_url;
  std::string terms;
  std::string store_priv_key;
  std::int64_t purge_key_timeout = 0;
  std::int64_t lock_sess_timeout = 0;
  // The platform's base address, an http or https URL.
  std::string base_url;
  std::string registration_token;
  StringListMap xss_headers;
  std::string update_repository;
  // None when the file has no "releases" key (written as null), which differs from an empty
  // list (written as []).
  std::optional<std::vector<std::string>> allowed_releases;
  // The launcher program's version, set by the application server at launch.
  std::string connect_version;
  StringListMap external_servers;
  std::string store_multifactor_token;
  std::int64_t refresh_page_timeout = 0;
  std::int64_t days_sharing_expires = 0;
  std::int64_t password_length = 0;
  std::int64_t required_password_strength = 0;
  std::string mailbox_url;
  bool external_view = false;
  std::string login_logo;
  std::string navbar_logo;
  // The application runs inside the desktop window; set from the launcher at every launch.
  bool webview = false;

  static constexpr auto json_fields() {
    using base::json::field;
    return base::Fields{
        field("applicationName", &LaunchConfig::application),
        field("deploymentName", &LaunchConfig::deployment),
        field("logoAddress", &LaunchConfig::logo_url),
        field("termsAndConditions", &LaunchConfig::terms),
        field("storeEncryptedPrivateKey", &LaunchConfig::store_priv_key),
        field("purgeKeyTimeout", &LaunchConfig::purge_key_timeout),
        field("lockSessionTimeout", &LaunchConfig::lock_sess_timeout),
        field("baseURL", &LaunchConfig::base_url),
        field("registrationToken", &LaunchConfig::registration_token),
        field("xssHeaders", &LaunchConfig::xss_headers),
        field("updateRepo", &LaunchConfig::update_repository),
        field("releases", &LaunchConfig::allowed_releases),
        field("connectVersion", &LaunchConfig::connect_version, base::json::omit_empty),
        field("externalServers", &LaunchConfig::external_servers),
        field("storeMultifactorToken", &LaunchConfig::store_multifactor_token),
        field("refreshPageWhenLockedTimeout", &LaunchConfig::refresh_page_timeout),
        field("daysSharingExpires", &LaunchConfig::days_sharing_expires),
        field("passwordLength", &LaunchConfig::password_length),
        field("requiredPasswordStrength", &LaunchConfig::required_password_strength),
        field("mailboxUrl", &LaunchConfig::mailbox_url),
        field("externalView", &LaunchConfig::external_view),
        field("loginLogo", &LaunchConfig::login_logo),
        field("navbarLogo", &LaunchConfig::navbar_logo),
        field("webview", &LaunchConfig::webview),
    };
  }
};

// The platform's configuration of a deployment, answered by its "/info/deployment".
//
// decode_platform_configuration() reads it leniently: a key whose value has the wrong type is
// dropped alone and the other keys are used.
struct BackendLaunchConfig {
  // The keys whose platform values win over the deployment's own.
  std::vector<std::string> prioritize;
  StringListMap external_servers;
  std::int64_t purge_key_timeout = 0;
  std::string store_priv_key;
  std::string store_multifactor_token;
  std::int64_t lock_sess_timeout = 0;
  std::int64_t refresh_page_timeout = 0;
  std::int64_t days_sharing_expires = 0;
  std::int64_t password_length = 0;
  std::int64_t required_password_strength = 0;
  std::string mailbox_url;
  // The deployment's update repository; stored by the launch, never merged.
  std::string update_url;
  bool external_view = false;
  std::string login_logo;
  std::string navbar_logo;
  StringListMap xss_headers;

  static constexpr auto json_fields() {
    using base::json::field;
    return base::Fields{
        field("prioritize", &BackendLaunchConfig::prioritize),
        field("externalServers", &BackendLaunchConfig::external_servers),
        field("purgeKeyTimeout", &BackendLaunchConfig::purge_key_timeout),
        field("storeEncryptedPrivateKey", &BackendLaunchConfig::store_priv_key),
        field("storeMultifactorToken", &BackendLaunchConfig::store_multifactor_token),
        field("lockSessionTimeout", &BackendLaunchConfig::lock_sess_timeout),
        field("refreshPageWhenLockedTimeout", &BackendLaunchConfig::refresh_page_timeout),
        field("daysSharingExpires", &BackendLaunchConfig::days_sharing_expires),
        field("passwordLength", &BackendLaunchConfig::password_length),
        field("requiredPasswordStrength", &BackendLaunchConfig::required_password_strength),
        field("mailboxUrl", &BackendLaunchConfig::mailbox_url),
        field("updateURL", &BackendLaunchConfig::update_url),
        field("externalView", &BackendLaunchConfig::external_view),
        field("loginLogo", &BackendLaunchConfig::login_logo),
        field("navbarLogo", &BackendLaunchConfig::navbar_logo),
        field("xssHeaders", &BackendLaunchConfig::xss_headers),
    };
  }
};

// Reads a configuration text. The text must be one JSON object (or "null", which gives an
// empty record without Raw) whose known keys have their fields' types; other keys are kept
// in Raw only. Errors:
//   "invalid JSON object given as launcher config: <decoder's message>"
//   "launcher configuration does not have proper structure: <decoder's message>"
base::Result<LaunchConfig> parse_launch_config(std::string_view text);

// The platform's reply body as a BackendLaunchConfig: a body that is not a JSON object gives
// the empty record; a key whose value does not decode into its field is left out (and logged),
// the others decode as usual.
BackendLaunchConfig decode_platform_configuration(std::string_view body);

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
// script: only its connect-src, img-src, media-src, font-src, style-src, frame-src, child-src
// and manifest-src entries are taken, and of those every directive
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
