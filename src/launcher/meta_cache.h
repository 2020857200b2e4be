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
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "db/database.h"
#include "launcher/semver.h"
#include "launcher/settings.h"

namespace launcher {

// The program's own version, recorded in the cache at every start.
inline constexpr std::string_view kProgramVersion = "4.0.16";

// The code of the error every operation returns once the cache is closed.
inline constexpr std::string_view kDbUnavailable = "db-unavailable";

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

  // Makes the cache folder (with its parents, mode 0755), opens or creates its "cache.db" and
  // runs init_cache. A failure logs one line and ends the process.
  static metaCache open(const std::string& directory);

  // Creates the schema, records `version`, brings an older deps table up to date and prepares
  // the statements. A failure logs one line and ends the process.
  static metaCache init_cache(db::Database database, std::string directory,
                              std::string_view version = kProgramVersion);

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

  // --- Main window geometry. These hold the cache mutex.

  // The saved geometry, or 0, 0, 800, 600 when none was saved. A failed read is not reported:
  // values not read stay 0.
  base::Result<WindowGeometry> get_app_window() const;
  // A failed write ends the process.
  base::Result<> save_app_window(const WindowGeometry& geometry) const;

  // Closes the connection for good, after any operation under way has finished. Safe to call
  // more than once and from any copy.
  void close() const;

 private:
  struct State;
  explicit metaCache(std::shared_ptr<State> state) : state_(std::move(state)) {}

  std::shared_ptr<State> state_;
};

}  // namespace launcher
