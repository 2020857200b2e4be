// The launcher's routes for installed deployments: list, install, preferred version, remove.
#include <cstdio>

#include "base/format.h"
#include "base/json/reader.h"
#include "base/json/writer.h"
#include "base/log.h"
#include "launcher/deployments/deployment_file.h"
#include "launcher/routes/handlers.h"
#include "launcher/reply/reply.h"

namespace launcher::routes {

namespace {

// The JSON body of a preferred-version request. json_fields() pairs each key with a member
// pointer, which is how base::json::decode knows where to put each value.
struct iUpdatePreferredAppVersionRequest {
  std::string deployment;
  std::string appVersion;

  static constexpr auto json_fields() {
    return base::Fields{base::json::field("deployment", &iUpdatePreferredAppVersionRequest::deployment),
                        base::json::field("appVersion", &iUpdatePreferredAppVersionRequest::appVersion)};
  }
};

// Shared by both stages of an install, so the client gets the same answer whether parsing or
// storing found the configuration unusable.
constexpr std::string_view kMalformed = "Malformed configuration file, does not follow standard.";
constexpr std::string_view kTampered = "This configuration has been tampered with. Installation refused.";

}  // namespace

// On failure the cause goes to the log, while the client gets only a fixed text with the status
// cache_failure_status() picks.
void get_deployments(LauncherState& s, Req& r, Writer& w) {
  std::printf("GET /connect/deployments path: %s\n", base::quote(r.path).c_str());
  std::fflush(stdout);
  auto list = s.cache.get_deployments();
  if (!list) {
    base::log_line("error reading installed deployments: " + list.error().text());
    write_text(w, cache_failure_status(list.error(), 500), "Server failed while sending deployment list.");
    return;
  }
  base::json::EncodeOptions options;
  options.trailing_newline = true;
  // The whole list is encoded into a string before anything is written, so an encoding failure can
  // still be answered with a 500.
  auto text = base::json::encode(*list, options);
  if (!text) {
    write_text(w, 500, "Server failed while sending deployment list.");
    return;
  }
  write_text(w, 200, *text);
}

// Installs in two steps: parse_deployment() turns the body into configuration, signature and
// certificate chain, then the cache stores them. A body that fails the first step never reaches
// the cache.
void new_deployment(LauncherState& s, Req& r, Writer& w) {
  auto content = parse_deployment(r.body);
  if (!content) {
    base::log_line(content.error().text());
    // Every parse error that is_malformed_deployment_error() does not recognise is answered as
    // tampering with 401, so a new kind of format error must be added there to get the 400.
    if (is_malformed_deployment_error(content.error())) {
      write_text(w, 400, kMalformed);
    } else {
      write_text(w, 401, kTampered);
    }
    return;
  }
  auto stored = s.cache.new_deployment(content->configuration, content->signature, content->certificate_chain);
  if (!stored) {
    base::log_line(stored.error().text());
    // These two codes mark a configuration that parsed but was turned down when stored; it is
    // still the client's file at fault, hence 400 and not the cache's status.
    if (base::has_code(stored.error(), kBadEnclaveConfiguration) || base::has_code(stored.error(), kBadLaunchConfiguration)) {
      write_text(w, 400, kMalformed);
    } else {
      write_text(w, cache_failure_status(stored.error(), 500), "Deployment could not be installed.");
    }
    return;
  }
  // The deployment is already stored here and a failed encoding does not undo that, so the error
  // text says it is installed.
  auto text = base::json::encode(stored->record);
  if (!text) {
    write_text(w, 500, "Deployment installed, but server failed to reply with description. Please refresh the page.");
    return;
  }
  // 201 for a deployment that is new to the cache, 200 when the cache reports that it existed.
  write_text(w, stored->existed ? 200 : 201, *text);
}

void set_preferred_application_version(LauncherState& s, Req& r, Writer& w) {
  iUpdatePreferredAppVersionRequest request;
  // Returning here keeps a partly filled request from reaching the cache.
  if (auto decoded = base::json::decode(r.body, request); !decoded) {
    write_text(w, 400, "bad json: " + decoded.error().text());
    return;
  }
  if (auto saved = s.cache.set_preferred_application_version(request.deployment, request.appVersion); !saved) {
    write_text(w, cache_failure_status(saved.error(), 500),
               "error saving preferred application version to database: " + saved.error().text());
    return;
  }
  w.write_header(200);
}

void delete_deployment(LauncherState& s, Req& r, Writer& w) {
  // The body is the name exactly as sent: no JSON quoting, no trimming.
  if (auto removed = s.cache.delete_deployment(r.body); !removed) {
    // Tested first so that a missing name gets its own text and 404; other failures take their
    // status from cache_failure_status().
    if (base::has_code(removed.error(), kDeploymentNotFound)) {
      http_err(w, "Deployment not found to delete.", 404);
    } else {
      http_err(w, "Error removing deployment from database.", cache_failure_status(removed.error(), 500));
    }
    return;
  }
  write_text(w, 200, "Deployment uninstalled!");
}

}  // namespace launcher::routes
