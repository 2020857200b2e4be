// The launcher's routes for installed application bundles: list, install, uninstall.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/format.h"
#include "base/fs.h"
#include "base/json/reader.h"
#include "base/json/writer.h"
#include "base/log.h"
#include "launcher/bundles/bundle.h"
#include "launcher/cache/bundle_store.h"
#include "launcher/routes/handlers.h"
#include "launcher/reply/reply.h"

namespace launcher::routes {

namespace {

// An application name with one of its versions: the reply to an install and the body of an
// uninstall.
struct AppVersionInfo {
  std::string name;
  IVersion version;

  static constexpr auto json_fields() {
    return base::Fields{base::json::field("name", &AppVersionInfo::name),
                        base::json::field("version", &AppVersionInfo::version)};
  }
};

}  // namespace

void get_apps(LauncherState& s, Req&, Writer& w) {
  auto apps = s.cache.get_applications();
  if (!apps) {
    base::log_line("error reading installed applications: " + apps.error().text());
    write_text(w, cache_failure_status(apps.error(), 500), "Server failed while sending application list.");
    return;
  }
  auto text = base::json::encode(*apps);
  if (!text) {
    write_text(w, 500, "Server failed while sending application list.");
    return;
  }
  write_text(w, 200, *text);
}

void new_app(LauncherState& s, Req& r, Writer& w) {
  // The body goes straight to a file in the cache folder, hashed on its way there.
  std::uint64_t size = 0;
  auto installed = receive_bundle(s.cache, [&](const auto& sink) {
    return r.read_body([&](std::string_view piece) {
      size += piece.size();
      return sink(piece);
    });
  });
  base::log_line("Received " + std::to_string(size) + " bytes of application data.\n");
  if (!installed) {
    const base::Error& err = installed.error();
    base::log_line("error installing application: " + err.text());
    if (base::has_code(err, kBundleInvalid)) {
      write_text(w, 400, "The file you uploaded is either not a Varnic application, or has been tampered with.");
    } else if (base::has_code(err, kBundleWriteFailed) || base::has_code(err, kDbUnavailable) ||
               base::has_code(err, base::kDiskFull) || err.http_status() == 0) {
      write_text(w, cache_failure_status(err, 500), "Failed to write new application to disk! " + err.text());
    } else {
      // The body itself broke off or was refused by the door.
      write_text(w, err.http_status(), err.text());
    }
    return;
  }
  const appMeta* meta = &installed->meta;
  auto text = base::json::encode(AppVersionInfo{meta->name, meta->version});
  if (!text) {
    write_text(w, 500, "Application installed, but server failed to reply with description. Please refresh the page.");
    return;
  }
  write_text(w, 201, *text);
}

void delete_app(LauncherState& s, Req& r, Writer& w) {
  AppVersionInfo app;
  if (auto decoded = base::json::decode(r.body, app); !decoded) {
    http_err(w, "Request is not of type 'iApplication'.", 400);
    return;
  }
  std::string version = app.version.log_text();
  base::log_line("Deleting application '" + app.name + "' version '" + version + "'");

  // The row and its file go together; an install of the same version waits.
  auto lock = s.cache.lock_bundle_files();
  // The file is not read: a bundle that is missing or no longer genuine is removed all the same.
  auto path = s.cache.find_application_file(app.name, app.version);
  if (!path) {
    if (base::has_code(path.error(), kApplicationNotFound)) {
      http_err(w, "Application not found to delete.", 404);
    } else {
      http_err(w, "Error looking up application file from database.", cache_failure_status(path.error(), 500));
    }
    return;
  }
  base::log_line("Deleting application file '" + *path + "'");
  if (auto removed = s.cache.delete_application(app.name, app.version); !removed) {
    if (base::has_code(removed.error(), kApplicationNotFound)) {
      http_err(w, "Application not found to delete.", 404);
    } else {
      http_err(w, "Error removing application from database.", cache_failure_status(removed.error(), 500));
    }
    return;
  }
  if (std::remove(path->c_str()) != 0 && errno != ENOENT) {
    base::log_line("error deleting application file " + *path + ": " + std::strerror(errno));
    http_err(w,
             "Error deleting application file! It may have been removed by something else, or it may be floating "
             "in your computer, in which case you can manually delete it yourself: '" +
                 *path + "'.",
             500);
    return;
  }
  base::log_line("Application '" + app.name + "' version '" + version + "' deleted path '" + *path + "'.");
  write_text(w, 200, "Application uninstalled!");
}

}  // namespace launcher::routes
