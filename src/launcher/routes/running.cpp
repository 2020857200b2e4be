// The launch routes on "/connect/running": which application runs, launching one behind its
// application server, and stopping it.
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>

#include "base/format.h"
#include "base/json/reader.h"
#include "base/json/writer.h"
#include "base/log.h"
#include "launcher/bundles/app_version.h"
#include "launcher/appserver/application_server.h"
#include "launcher/deployments/launch_config.h"
#include "launcher/routes/handlers.h"
#include "launcher/routes/running.h"
#include "launcher/reply/reply.h"
#include "net/http/client.h"
#include "net/http/url.h"
#include "shell/desktop.h"

namespace launcher::routes {
namespace {

constexpr std::string_view kDeploymentMissing = "The deployment you specified was not found. Try reinstalling it.";
// The platform's configuration is optional: a slow platform must not hold the launch.
constexpr auto kPlatformRequestLimit = std::chrono::seconds(10);

constexpr int kAppWidth = 1040;
constexpr int kAppHeight = 912;

struct iLaunchRequest {
  std::string application;
  std::string deployment;
  IVersion version;

  static constexpr auto json_fields() {
    return base::Fields{base::json::field("application", &iLaunchRequest::application),
                        base::json::field("deployment", &iLaunchRequest::deployment),
                        base::json::field("version", &iLaunchRequest::version)};
  }
};

void print_line(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// A saved geometry is used only when it is plausibly one of the application's own.
bool acceptable_geometry(const WindowGeometry& g) {
  return g.x != 0 && g.y != 0 && g.w >= kAppWidth && g.h >= kAppHeight;
}

// The registration token travels in the query: it is sent in the clear only to this machine.
base::Result<void> check_platform_address(std::string_view url) {
  auto parts = http::split_url(url);
  if (!parts || (parts->scheme != "https" && parts->scheme != "http")) {
    return base::fail("unsupported platform address " + base::quote(url));
  }
  if (parts->scheme == "https" || http::is_loopback_host(parts->host)) return {};
  std::string authority = parts->host + (parts->port.empty() ? "" : ":" + parts->port);
  return base::fail("refusing to send the registration token over plain http to " + authority);
}

// The platform's current configuration of the deployment, or the reason there is none.
base::Result<http::ClientResponse> fetch_platform_configuration(const LaunchConfig& config) {
  std::string url = config.base_url + "/info/deployment?token=" + http::escape_query(config.registration_token);
  if (auto ok = check_platform_address(url); !ok) return base::fail(ok.error());
  http::ClientOptions options;
  options.timeout = kPlatformRequestLimit;
  auto client = http::Client::create(options);
  if (!client) return base::fail(client.error());
  http::ClientRequest request;
  request.url = url;
  return (*client)->send(request);
}

// What the application starts with: the stored configuration with this program's window
// setting, merged with the platform's current one when the platform gives it (whose update
// address is kept for the deployment).
LaunchConfig launch_configuration(LauncherState& s, const std::string& deployment, const LaunchConfig& stored) {
  auto reply = fetch_platform_configuration(stored);
  if (!reply) {
    print_line("Deployment Configuration endpoint does not exist in the current backend. (" + reply.error().text() +
               ").");
  }

  LaunchConfig config = stored;
  config.webview = s.config.webview;
  base::log_line("Local deployment configuration: " + std::string(base::bool_text(config.webview)) + ", " +
                 std::string(base::bool_text(s.config.webview)));

  if (reply && reply->status == 200) {
    print_line("Deployment configuration obtained successfully.");
    // Whatever decodes is used: a body that is not JSON merges as an empty record, a key of
    // the wrong type is left out alone.
    BackendLaunchConfig platform = decode_platform_configuration(reply->body);
    config = dep_config_merger(config, platform);
    (void)s.cache.set_update_url(deployment, platform.update_url);
  } else {
    if (reply) {
      print_line("Deployment Configuration Request failed with code: " + std::to_string(reply->status) + " " +
                 std::string(http::status_text(reply->status)));
    }
    print_line("Using local deployment configuration.");
  }
  base::log_line("Config after merge: " + std::string(base::bool_text(config.webview)));
  return config;
}

}  // namespace

void get_active(LauncherState& s, Req&, Writer& w) {
  auto [running, version] = s.running_with_version();
  if (!running) {
    write_text(w, 200, "{}");
    return;
  }
  iActiveApplication active{running->configuration()->application, running->configuration()->deployment,
                            running->configuration()->logo_url, version, s.base_url()};
  auto text = base::json::encode(active);
  if (!text) {
    write_text(w, 500, "There was an error marshalling active application information.");
    return;
  }
  write_text(w, 200, *text);
}

void launch_app(LauncherState& s, Req& r, Writer& w) {
  // The window takes the application's geometry for every launch request; one that fails below
  // gives the window the launcher's own back.
  struct Placement {
    shell::Position position;
    shell::Size size;
  };
  std::optional<Placement> launcher_placement;
  if (shell::Desktop* window = s.window.load()) {
    launcher_placement = Placement{window->position(), window->size()};
    WindowGeometry g = s.cache.get_app_window().value_or(WindowGeometry{0, 0, 800, 600});
    if (acceptable_geometry(g)) {
      window->set_position({static_cast<int>(g.x), static_cast<int>(g.y)});
      window->set_size({static_cast<int>(g.w), static_cast<int>(g.h)});
    } else {
      window->centre();
      window->set_size({kAppWidth, kAppHeight});
    }
  }

  if (!s.reserve_launch()) {
    write_text(w, 409, "Application already running.");
    return;
  }
  // Every way out below frees the launch slot; success fills it in the same locked step.
  std::shared_ptr<appServer> started;
  IVersion started_version;
  struct Release {
    LauncherState& state;
    std::shared_ptr<appServer>& server;
    IVersion& version;
    const std::optional<Placement>& placement;
    ~Release() {
      state.finish_launch(server, version);
      shell::Desktop* window = state.window.load();
      if (server || !placement || window == nullptr) return;
      window->set_position(placement->position);
      window->set_size(placement->size);
    }
  };

  iLaunchRequest req;
  {
    Release release{s, started, started_version, launcher_placement};

    if (auto ok = base::json::decode(r.body, req); !ok) {
      write_text(w, 400, "Bad request (" + ok.error().text() + ").");
      return;
    }

    auto path = s.cache.get_application_path(req.application, req.version);
    if (!path) {
      base::log_line("Failed to find application for launch request " + base::vtext(req) + ": " + path.error().text());
      if (base::has_code(path.error(), kDbUnavailable)) {
        write_text(w, 503, path.error().text());
      } else if (base::has_code(path.error(), kApplicationFailedAuthentication)) {
        write_text(w, 401, "Application has been tampered with. Please reinstall.");
      } else {
        write_text(w, 404, "The requested application is either missing or obstructed. Please reinstall.");
      }
      return;
    }

    auto deployment = s.cache.get_deployment(req.deployment);
    s.set_deployment(deployment ? *deployment : DeploymentInfo{});
    if (!deployment) {
      write_text(w, cache_failure_status(deployment.error(), 404), kDeploymentMissing);
      return;
    }

    auto stored = s.cache.get_deployment_configuration(req.deployment);
    if (!stored || !*stored) {
      write_text(w, stored ? 404 : cache_failure_status(stored.error(), 404), kDeploymentMissing);
      return;
    }

    LaunchConfig config = launch_configuration(s, req.deployment, **stored);

    (void)s.cache.set_last_launched(req.deployment);

    auto server = s.spawn_application_server(*path, std::make_shared<LaunchConfig>(std::move(config)));
    if (!server) {
      base::log_line("error launching application: " + server.error().text());
      http_err(w, "An unknown error occurred during application launch: " + server.error().text(), 500);
      return;
    }
    started = std::move(*server);
    started_version = req.version;
  }

  iActiveApplication active{req.application, req.deployment, started->configuration()->logo_url, req.version, s.base_url()};
  auto text = base::json::encode(active);
  if (!text) {
    write_text(w, 500, "There was an error marshalling the application launch result.");
    return;
  }
  if (s.config.webview) {
    if (shell::Desktop* window = s.window.load()) window->reload();
  }
  write_text(w, 200, *text);
}

void kill_active(LauncherState& s, Req&, Writer& w) {
  // Taken out in one locked step, so two stop requests cannot both stop it.
  std::shared_ptr<appServer> running = s.take_running();
  if (!running) {
    http_err(w, "No running application to stop.", 412);
    return;
  }
  if (shell::Desktop* window = s.window.load()) {
    shell::Position pos = window->position();
    shell::Size size = window->size();
    (void)s.cache.save_app_window({pos.x, pos.y, size.width, size.height});
  }
  (void)running->stop();
  write_text(w, 200, "Successfully shut down application!");
}

}  // namespace launcher::routes
