// The launcher's routes for installed deployments: list, install, preferred version, remove.
#include <cstdio>
#include <tuple>

#include "base/format.h"
#include "base/json/reader.h"
#include "base/json/writer.h"
#include "base/log.h"
#include "launcher/deployment_file.h"
#include "launcher/application_server.h"
#include "launcher/varnic_connect.h"
#include "net/http/handler.h"

namespace launcher {

namespace {

// Decoded from the body of the preferred version request; json_fields pairs each member with its
// JSON key, so renaming a key there changes what the client must send.
struct iUpdatePreferredAppVersionRequest {
  std::string deployment;
  std::string appVersion;

  static constexpr auto json_fields() {
    return std::tuple{base::json::field("deployment", &iUpdatePreferredAppVersionRequest::deployment),
                      base::json::field("appVersion", &iUpdatePreferredAppVersionRequest::appVersion)};
  }
};

constexpr std::string_view kMalformed = "Malformed configuration file, does not follow standard.";
constexpr std::string_view kTampered = "This configuration has been tampered with. Installation refused.";

}  // namespace

void VarnicConnect::get_deployments(http::Request& r, http::ResponseWriter& w) {
  std::printf("GET /connect/deployments path: %s\n", base::quote(r.path).c_str());
  // Standard output is usually block buffered when it is a pipe or a file; the flush makes the
  // line appear at once.
  std::fflush(stdout);
  auto list = Cache.get_deployments();
  if (!list) {
    base::log_line("error reading installed deployments: " + list.error().text());
    write_text(w, cache_failure_status(list.error(), 500), "Server failed while sending deployment list.");
    return;
  }
  base::json::EncodeOptions options;
  options.trailing_newline = true;
  auto text = base::json::encode(*list, options);
  // The list is encoded in full before anything is written, so a failure can still answer 500;
  // after a 200 had gone out the status could not change.
  if (!text) {
    write_text(w, 500, "Server failed while sending deployment list.");
    return;
  }
  write_text(w, 200, *text);
}

void VarnicConnect::new_deployment(http::Request& r, http::ResponseWriter& w) {
  auto content = parse_deployment(r.body);
  if (!content) {
    base::log_line(content.error().text());
    // An error that is_malformed_deployment_error recognises gives 400; every other parse failure
    // is answered as tampering, with 401.
    if (is_malformed_deployment_error(content.error())) {
      write_text(w, 400, kMalformed);
    } else {
      write_text(w, 401, kTampered);
    }
    return;
  }
  auto stored = Cache.new_deployment(content->configuration, content->signature, content->certificateChain);
  if (!stored) {
    base::log_line(stored.error().text());
    // These codes come from the cache, after parsing has succeeded. They get the same 400 as a
    // body that did not parse, so the client sees one answer for a bad configuration whichever
    // step found it.
    if (stored.error().code() == kBadEnclaveConfiguration || stored.error().code() == kBadLaunchConfiguration) {
      write_text(w, 400, kMalformed);
    } else {
      write_text(w, cache_failure_status(stored.error(), 500), "Deployment could not be installed.");
    }
    return;
  }
  auto text = base::json::encode(stored->record);
  if (!text) {
    // The deployment is already stored and is not rolled back here, so the text reports the
    // install and asks for a refresh.
    write_text(w, 500, "Deployment installed, but server failed to reply with description. Please refresh the page.");
    return;
  }
  // A deployment that the cache reports as already existing answers 200, a new one 201; the body
  // is its record in both cases.
  write_text(w, stored->existed ? 200 : 201, *text);
}

void VarnicConnect::set_preferred_application_version(http::Request& r, http::ResponseWriter& w) {
  iUpdatePreferredAppVersionRequest request;
  if (auto decoded = base::json::decode(r.body, request); !decoded) {
    write_text(w, 400, "bad json: " + decoded.error().text());
    return;
  }
  if (auto saved = Cache.set_preferred_application_version(request.deployment, request.appVersion); !saved) {
    write_text(w, cache_failure_status(saved.error(), 500),
               "error saving preferred application version to database: " + saved.error().text());
    return;
  }
  w.write_header(200);
}

void VarnicConnect::delete_deployment(http::Request& r, http::ResponseWriter& w) {
  // The body is the name exactly as sent: no JSON quoting, no trimming.
  if (auto removed = Cache.delete_deployment(r.body); !removed) {
    // Not found is recognised by the error's whole text. An error with even a prefix added to it
    // would take the other branch and lose its 404.
    if (removed.error().text() == kDeploymentNotFound) {
      http_err(w, "Deployment not found to delete.", 404);
    } else {
      http_err(w, "Error removing deployment from database.", cache_failure_status(removed.error(), 500));
    }
    return;
  }
  write_text(w, 200, "Deployment uninstalled!");
}

}  // namespace launcher
