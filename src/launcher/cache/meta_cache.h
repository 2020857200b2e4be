// The launcher's cache database ("cache.db" in the cache folder): settings, window geometry,
// version metadata, installed applications and deployments.
//
// A metaCache is a small value. Copies share one connection, its prepared statements and the
// cache mutex, so any copy may be used from any thread. Operations that must not overlap hold
// the cache mutex for their whole run; the others wait only for the connection.
//
// After close(), every operation on every copy fails at once with the code "db-unavailable"
// instead of waiting for a connection that will never come back.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "crypto/bytes.h"
#include "crypto/x509.h"
#include "db/database.h"
#include "launcher/bundles/app_version.h"
#include "launcher/deployments/deployment_info.h"
#include "launcher/bundles/semver.h"
#include "launcher/deployments/launch_config.h"
#include "launcher/cache/settings.h"

namespace launcher {

// The program's own version, recorded in the cache at every start: the project's version in the
// top CMakeLists.txt, the one place it is written.
inline constexpr std::string_view kProgramVersion = VARNIC_PROGRAM_VERSION;

// The code of the error every operation returns once the cache is closed.
inline constexpr std::string_view kDbUnavailable = "db-unavailable";

// The texts (and codes) of the errors that callers tell apart.
inline constexpr std::string_view kApplicationNotFound = "application-not-found";
inline constexpr std::string_view kBadApplicationFile = "bad-application-file";
inline constexpr std::string_view kApplicationFailedAuthentication = "application-failed-authentication";
inline constexpr std::string_view kDeploymentNotFound = "deployment-not-found";

// Application name -> its installed versions, in the cache's order (numbers ascending, then
// the release tag ascending as text).
using ApplicationList = std::map<std::string, std::vector<IVersion>>;

struct NewDeploymentResult {
  DeploymentRecord record;
  // A deployment of that name was installed before and has been replaced.
  bool existed = false;
};

struct NewApplication {
  std::int64_t number = 0;
  // The row was made by this call.
  bool created = false;
};

struct WindowGeometry {
  std::int64_t x = 0;
  std::int64_t y = 0;
  std::int64_t w = 0;
  std::int64_t h = 0;
  bool operator==(const WindowGeometry&) const = default;
};

class metaCache {
 public:
  static constexpr std::string_view kFileName = "cache.db";

  // `directory` joined with "cache.db".
  static std::string database_path(std::string_view directory);

  // Makes the cache folder with its parents, each folder it makes mode 0755 whatever the umask;
  // the program, the launcher server and open() all make it this way. Then the folder, the
  // vendor folder above it ("com.zandmark") and every entry in it must be this user's own and
  // writable by no one else: the folder holds what the program trusts (deployments, settings,
  // its own update), so one that another user made or may change, as in a shared cache place,
  // is refused with the reason, never adopted.
  static base::Result<void> make_directory(const std::string& directory);

  // Makes the cache folder (make_directory), opens or creates its "cache.db" and runs
  // init_cache. A failure logs one line and ends the process.
  static metaCache open(const std::string& directory);

  // When nothing is at `path` yet, makes the database there whole: it is written beside its
  // place with no journal, synced once and then linked into place, so that a first start pays
  // one sync instead of a journal's four, and a crash leaves either no database or a whole one.
  // A database already there (or made meanwhile by another start) is left alone; a start that
  // comes while another makes it waits for that one and then uses its database. The file is
  // made mode 0600. True when this call made the database.
  static base::Result<bool> make_database(const std::string& path, std::string_view version = kProgramVersion);

  // For a cache folder that has no database yet: the cache at once, its database made
  // (make_database), opened and set up on a thread of its own, so that the sync of the new file
  // is off the caller's way. Every operation of the cache waits until that is done, so none
  // answers from a database that is not yet whole on disk. `before_open` runs on that thread
  // between the making and the opening. A failure there logs one line and ends the process, as
  // open() does. Nothing when a database is there already.
  static std::optional<metaCache> open_new(const std::string& directory,
                                           std::function<void(const std::string&)> before_open = {});
  // True when the database was made by open_new(): its settings are then the defaults.
  bool new_database() const;

  // What init_cache takes as known of its database: nothing, or that make_database has just
  // made it with this version, so its schema, version and columns need no second look.
  enum class Schema { check, just_made };

  // Creates the schema, records `version`, brings an older deps table up to date and prepares
  // the statements. A failure logs one line and ends the process.
  static metaCache init_cache(db::Database database, std::string directory,
                              std::string_view version = kProgramVersion, Schema schema = Schema::check);

  // The cache folder; bundle files lie beside the database.
  const std::string& directory() const;

  // --- Meta values. These wait for the connection but not for the cache mutex.

  // The version last installed by self-update, or none when it never ran.
  base::Result<std::optional<SemVer>> lookup_auto_updated_version() const;
  base::Result<> set_auto_updated_version(const SemVer& version) const;
  // Every meta key with its value.
  base::Result<std::map<std::string, std::string>> get_launcher_meta() const;

  // --- Settings. These wait for the connection but not for the cache mutex.

  // The stored text exactly as saved, or "{}" when it was never saved.
  base::Result<std::string> get_settings_json() const;
  // The stored text decoded; missing keys keep their zero values.
  base::Result<Settings> get_settings() const;
  // Stores the text unchanged; the cache does not look into it.
  base::Result<> save_settings_json(std::string_view json) const;

  // --- Applications. Each installed version is one apps row plus the bundle file
  // "<n>.szip" in the cache folder, n being the row's file number. These hold the cache mutex.
  //
  // Failures of the database engine itself end the process, as do the rows' inserts; a stored
  // row that cannot be read is answered as an error.

  base::Result<ApplicationList> get_applications() const;
  // The highest version over every installed bundle, whatever its name; the zero version when
  // none is installed.
  base::Result<IVersion> get_latest_version_application() const;
  // The file number of this name and version: the existing row's, else a new row's (then
  // `created`). The caller writes the bundle file.
  base::Result<NewApplication> new_application(std::string_view name, const IVersion& version) const;
  // Installs a bundle file in one transaction: the row of this name and version (the existing
  // row's number, else a new row's), then `place(number)`, which moves the file to
  // application_file_path(number), then the commit. So either both the row and the file are
  // there or neither is: when placing or committing fails the row is rolled back (and a file
  // placed for a new row removed), while the number stays used, so that the next install never
  // tries a place that could not be written. Failures come back as errors, a full disk with the
  // code base::kDiskFull; none ends the process.
  base::Result<NewApplication> install_application(
      std::string_view name, const IVersion& version,
      const std::function<base::Result<void>(std::int64_t number)>& place) const;
  // Removes the row, not the file. "application-not-found" when there was no row.
  base::Result<void> delete_application(std::string_view name, const IVersion& version) const;
  // The bundle file's path after reading and verifying the whole file: "application-not-found"
  // (no row), "bad-application-file" (unreadable), "application-failed-authentication" (not
  // genuine).
  base::Result<std::string> get_application_path(std::string_view name, const IVersion& version) const;
  // The bundle file's path without looking at the file; "application-not-found" when there is
  // no row.
  base::Result<std::string> find_application_file(std::string_view name, const IVersion& version) const;
  // The cache folder joined with "<number>.szip".
  std::string application_file_path(std::int64_t number) const;
  // Every file number that has a row.
  base::Result<std::vector<std::int64_t>> application_file_numbers() const;

  // --- Deployments. These hold the cache mutex, except set_preferred_application_version.

  // Ordinary deployments first, then enclave deployments, each group in the database's order.
  base::Result<std::vector<DeploymentRecord>> get_deployments() const;
  // Stores a verified deployment file: the configuration text unchanged, the signature in
  // standard base64 and the chain (trust root last) as concatenated PEM blocks. A text that
  // names enclaves anywhere is stored as an enclave deployment. Re-installing a name replaces
  // its row, with its preferred version and last launch time. A configuration that cannot be
  // decoded as its kind is refused with the code "bad-enclave-configuration" or
  // "bad-launch-configuration", and nothing is stored. A cache that cannot be written answers an
  // error (base::kDiskFull for a full disk); the process goes on.
  base::Result<NewDeploymentResult> new_deployment(std::string_view configuration, crypto::ByteView signature,
                                                   std::span<const crypto::Certificate> chain) const;
  // "deployment-not-found" when there was no row.
  base::Result<void> delete_deployment(std::string_view name) const;
  // The stored record (no BackendURL, LastLaunched 0); "deployment-not-found" when there is
  // none, in which case callers use an empty record.
  base::Result<DeploymentInfo> get_deployment(std::string_view name) const;
  // The stored configuration after verifying it again: the stored signature must verify under
  // the stored signer's key, every link of the stored chain must hold, and the chain must end
  // at the built-in trust root. None when there is no row, no stored certificate, or the
  // signature or anchor does not hold; an error when the stored row cannot be decoded or a
  // link fails.
  base::Result<std::optional<LaunchConfig>> get_deployment_configuration(std::string_view name) const;
  // Stores a non-empty update address that differs from the stored one; logs the change.
  base::Result<void> set_update_url(std::string_view name, std::string_view address) const;
  // The current time as the deployment's last launch; an unknown name changes nothing.
  base::Result<void> set_last_launched(std::string_view name) const;
  // Stores the preferred application version text unchecked; an unknown name changes nothing
  // and is no error. Waits for the connection but not for the cache mutex.
  base::Result<void> set_preferred_application_version(std::string_view deployment,
                                                       std::string_view version) const;

  // --- Main window geometry. These hold the cache mutex.

  // The saved geometry, or 0, 0, 800, 600 when none was saved. A failed read is not reported:
  // values not read stay 0.
  base::Result<WindowGeometry> get_app_window() const;
  // A failed write ends the process.
  base::Result<> save_app_window(const WindowGeometry& geometry) const;

  // Installing and removing bundle files hold this, so that a row and its file change together.
  // It is the cache's own: caches of other folders do not wait for each other.
  std::unique_lock<std::mutex> lock_bundle_files() const;

  // Closes the connection for good, after any operation under way has finished. Safe to call
  // more than once and from any copy.
  void close() const;

 private:
  struct State;
  explicit metaCache(std::shared_ptr<State> state) : state_(std::move(state)) {}

  std::shared_ptr<State> state_;
};

}  // namespace launcher
