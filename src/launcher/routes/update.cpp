// "/connect/update": where the program's own update store is (GET) and installing a build from
// it (POST): download, verify with the trust root, write into the cache folder, start it with
// the launcher's own arguments, and hand over to it. This launcher lets go of the
// single-instance lock and goes on serving until the new copy has taken the lock and answers;
// only then does it answer 200 and stop. A copy that ends first, or does not serve in time, is
// answered as a failed update: the previous build and version are put back, the lock taken
// back, and this launcher goes on.
#include <cstdio>
#include <filesystem>
#include <thread>

#include "base/format.h"
#include "base/json/reader.h"
#include "base/json/writer.h"
#include "base/log.h"
#include "base/process.h"
#include "base/thread.h"
#include "launcher/routes/handlers.h"
#include "launcher/reply/reply.h"
#include "launcher/trust/trust_root.h"
#include "launcher/updates/self_update.h"
#include "launcher/updates/updated_copy.h"
#include "net/http/handler.h"
#include "shell/instance_lock.h"

namespace launcher::routes {

void handle_update_info(LauncherState& s, Req&, Writer& w) {
  std::string base(default_update_base_url);
  auto settings = s.cache.get_settings();
  if (!settings) {
    base::log_line("Failed to read settings JSON from database for auto-update base URL: " + settings.error().text());
  } else if (!settings->connect_update_base_url.empty()) {
    base = settings->connect_update_base_url;
    if (base.back() != '/') base += '/';
  }
  auto text = base::json::encode(get_default_repo_info(base));
  if (!text) {
    http::write_error(w, "Failed to marshal response to JSON: " + text.error().text(), 500);
    return;
  }
  w.header().set("Content-Type", "application/json;charset=utf-8");
  w.header().set("Content-Length", std::to_string(text->size()));
  w.write_header(200);
  (void)w.write(*text);
}

namespace {

// Puts the previous build and its recorded version back after a copy that did not start.
void put_previous_back(LauncherState& s, const std::string& target, const std::optional<SemVer>& previous_version) {
  if (auto restored = restore_old_file(target); !restored) {
    base::log_line("Failed to restore old file for application " + target + ": " + restored.error().text());
  }
  if (previous_version) {
    if (auto set = s.cache.set_auto_updated_version(*previous_version); !set) {
      base::log_line("Failed to revert auto-update version in database to " +
                     base::quote(previous_version->to_string()) + ": " + set.error().text());
    }
  }
}

}  // namespace

void handle_update(LauncherState& s, Req& r, Writer& w) {
  ApplicationInfo info;
  if (auto ok = base::json::decode(r.body, info); !ok) {
    http_err(w, "Invalid request body: " + ok.error().text(), 400);
    return;
  }
  if (info.os != kUpdateOS || info.arch != kUpdateArch) {
    http_err(w,
             "Specified Application built for different platorm.\n\nNew application is built for\t: OS=" + info.os +
                 " Arch=" + info.arch + "\nCurrent application is built for: OS=" + std::string(kUpdateOS) +
                 " Arch=" + std::string(kUpdateArch) + "\n",
             400);
    return;
  }
  // Two updates at once would write the same file while a copy starts from it.
  std::unique_lock one_at_a_time(s.updating, std::try_to_lock);
  if (!one_at_a_time.owns_lock()) {
    http_err(w, "An update of Varnic Connect is already under way", 409);
    return;
  }
  auto bytes = download_and_verify_app(info);
  if (!bytes) {
    http_err(w, "Failed to download and verify application: " + bytes.error().text(), 400);
    return;
  }
  const std::string target = (std::filesystem::path(s.cache.directory()) / kUpdatedExecutableName).string();
  if (auto written = rotate_and_write_file(target, *bytes); !written) {
    http_err(w, "Failed to write applicaiton data: " + written.error().text(), 500);
    return;
  }
  std::vector<std::string> argv = {target};
  argv.insert(argv.end(), s.config.launcher_args.begin(), s.config.launcher_args.end());

  auto previous = s.cache.lookup_auto_updated_version();
  std::optional<SemVer> previous_version = previous ? *previous : std::nullopt;
  if (auto set = s.cache.set_auto_updated_version(info.version); !set) {
    base::log_line("Failed to change auto-update version in database to " + base::quote(info.version.to_string()) +
                   ": " + set.error().text());
  }
  auto child = UpdatedCopy::start(argv, {std::string(kUpdatedCopyVariable) + "=1"});
  if (!child) {
    put_previous_back(s, target, previous_version);
    http_err(w, "Failed to execute new application: " + child.error().text(), 500);
    return;
  }
  const std::string version = info.version.to_string();
  base::log_line("Started updated application " + version + " at " + target);
  // The copy takes the lock (and the next free port) while this launcher goes on serving.
  std::shared_ptr<shell::InstanceLock> lock = s.instance_lock();
  if (lock) lock->let_go();
  CopyOutcome outcome = child->wait_until_serving(kCopyServeLimit);
  if (!outcome.serving) {
    if (lock) {
      if (auto back = lock->take_back(); !back) {
        base::log_line("Failed to take the single-instance lock back: " + back.error().text());
      }
    }
    put_previous_back(s, target, previous_version);
    base::log_line("The new version " + version + " did not start (" + outcome.failure + "); this version goes on");
    http_err(w, "The new version " + version + " did not start (" + outcome.failure + "). This version goes on.", 500);
    return;
  }
  base::log_line("The new version " + version + " serves at " + outcome.address + "; this launcher stops");
  // Sent whole by the flush (its length declared, no chunked end to follow): the stop below ends
  // the program on a clock of its own, which may come before this handler has returned.
  w.header().set("Content-Length", "0");
  w.write_header(200);
  w.flush();
  if (!s.stop_after_update()) {
    // The new copy serves already: without a thread of its own, the stop runs here.
    if (!base::start_detached("the launcher's stop after an update", [&s] { stop_launcher(s); })) stop_launcher(s);
  }
}

}  // namespace launcher::routes
