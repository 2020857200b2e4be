// The launch routes on "/connect/running": which application runs, launching one behind its
// application server, and stopping it.
#include <chrono>
#include <cstdio>
#include <string>
#include <tuple>

#include "base/format.h"
#include "base/json/reader.h"
#include "base/json/writer.h"
#include "base/log.h"
#include "launcher/app_version.h"
#include "launcher/application_server.h"
#include "launcher/launch_config.h"
#include "launcher/varnic_connect.h"
#include "net/http/client.h"
#include "net/http/url.h"
#include "shell/desktop.h"

namespace launcher {
namespace {

constexpr std::string_view kDeploymentMissing = "The deployment you specified was not found. Try reinstalling it.";
// The platform's configuration is optional: a slow platform must not hold the launch.
constexpr auto kPlatformRequestLimit = std::chrono::seconds(10);

constexpr int kAppWidth = 1040;
constexpr int kAppHeight = 912;

struct iLaunchRequest {
  std::string Application;
  std::string Deployment;
  IVersion Version;

  static constexpr auto json_fields() {
    return std::tuple{base::json::field("application", &iLaunchRequest::Application),
                      base::json::field("deployment", &iLaunchRequest::Deployment),
                      base::json::field("version", &iLaunchRequest::Version)};
  }
};

// The reply of both get_active and launch_app. They fill it by position, so a change in the order
// of the members must be made in both braced lists too.
struct iActiveApplication {
  std::string Application;
  std::string Deployment;
  std::string LogoURL;
  IVersion Version;
  std::string Address;

  static constexpr auto json_fields() {
    return std::tuple{base::json::field("application", &iActiveApplication::Application),
                      base::json::field("deployment", &iActiveApplication::Deployment),
                      base::json::field("logoURL", &iActiveApplication::LogoURL),
                      base::json::field("version", &iActiveApplication::Version),
                      base::json::field("address", &iActiveApplication::Address)};
  }
};

void print_line(const std::string& text) {
  // The text is written by length and not as a format string, so a percent sign in an error
  // message is printed as it is.
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// A saved geometry is used only when it is plausibly one of the application's own.
bool acceptable_geometry(const WindowGeometry& g) {
  // A zero on either axis is refused, so the fallback in launch_app, 800 by 600 at 0,0, leads to
  // centring. A window of 1040 by 912 at 10,20 passes; one 1039 wide does not.
  return g.x != 0 && g.y != 0 && g.w >= kAppWidth && g.h >= kAppHeight;
}

bool is_loopback_host(std::string_view host) {
  return host == "127.0.0.1" || host == "localhost" || host == "[::1]" || host.starts_with("127.");
}

// The registration token travels in the query: it is sent in the clear only to this machine.
base::Result<void> check_platform_address(std::string_view url) {
  if (url.starts_with("https://")) return {};
  if (url.starts_with("http://")) {
    std::string_view rest = url.substr(7);
    // The authority ends at the first slash, question mark or hash; when there is none,
    // find_first_of gives npos and the whole rest is kept.
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    // User information before the last '@' is dropped before the host is judged. Without this,
    // "localhost:1@other" would be cut at its first colon and pass as "localhost", though the
    // request goes to "other". It also keeps that part out of the error text below.
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
    std::string_view host = authority;
    // A bracketed IPv6 host has colons of its own, so it is cut after the bracket: "[::1]:8080"
    // gives "[::1]", and "localhost:8080" gives "localhost". With no closing bracket, npos + 1
    // wraps to 0, the host is empty and the address is refused.
    if (!host.starts_with('[')) host = host.substr(0, host.find(':'));
    else host = host.substr(0, host.find(']') + 1);
    if (is_loopback_host(host)) return {};
    return base::fail("refusing to send the registration token over plain http to " + std::string(authority));
  }
  return base::fail("unsupported platform address " + base::quote(url));
}

// The platform's current configuration of the deployment, or the reason there is none.
base::Result<http::ClientResponse> fetch_platform_configuration(const LaunchConfig& config) {
  // The token is escaped so that a character such as '&' in it cannot end the parameter early.
  std::string url = config.BaseURL + "/info/deployment?token=" + http::escape_query(config.RegistrationToken);
  // The check comes before the client is made, so nothing is sent to a refused address. launch_app
  // treats the refusal like any other failed fetch and goes on with the stored configuration.
  if (auto ok = check_platform_address(url); !ok) return base::fail(ok.error());
  http::ClientOptions options;
  options.timeout = kPlatformRequestLimit;
  auto client = http::Client::create(options);
  if (!client) return base::fail(client.error());
  http::ClientRequest request;
  request.url = url;
  // A reply with an error status still comes back as a reply; launch_app tests for 200 itself.
  return (*client)->send(request);
}

}  // namespace

void VarnicConnect::get_active(http::Request&, http::ResponseWriter& w) {
  std::shared_ptr<appServer> running;
  IVersion version;
  {
    // The server and its version are copied under one lock, so they belong to the same launch. The
    // copied pointer keeps the server object alive after the lock is released, even if kill_active
    // takes it out of Running meanwhile.
    std::lock_guard lock(launchMutex);
    running = Running.load();
    version = runningV;
  }
  if (!running) {
    // Having nothing running is not an error: the client gets an empty object with status 200.
    write_text(w, 200, "{}");
    return;
  }
  iActiveApplication active{running->configuration->Application, running->configuration->Deployment,
                            running->configuration->LogoURL, version, BaseURL};
  auto text = base::json::encode(active);
  if (!text) {
    write_text(w, 500, "There was an error marshalling active application information.");
    return;
  }
  write_text(w, 200, *text);
}

void VarnicConnect::launch_app(http::Request& r, http::ResponseWriter& w) {
  // The window takes the application's geometry for every launch request, whatever its outcome.
  if (shell::Desktop* window = Context.load()) {
    WindowGeometry g = Cache.get_app_window().value_or(WindowGeometry{0, 0, 800, 600});
    if (acceptable_geometry(g)) {
      window->set_position({static_cast<int>(g.x), static_cast<int>(g.y)});
      window->set_size({static_cast<int>(g.w), static_cast<int>(g.h)});
    } else {
      window->centre();
      window->set_size({kAppWidth, kAppHeight});
    }
  }

  {
    std::lock_guard lock(launchMutex);
    // Running covers a server that is up; launching covers the long stretch in which another
    // request fetches the configuration and spawns without holding the mutex. Either one gives
    // 409.
    if (Running.load() || launching) {
      write_text(w, 409, "Application already running.");
      return;
    }
    launching = true;
  }
  // Every way out below frees the launch slot; success fills it in the same locked step.
  std::shared_ptr<appServer> started;
  IVersion started_version;
  // Holds references, not copies, because the server and version are assigned after this object is
  // made. At the end of the block a null server means the launch failed, and only the flag is
  // cleared.
  struct Release {
    VarnicConnect& vc;
    std::shared_ptr<appServer>& server;
    IVersion& version;
    ~Release() {
      std::lock_guard lock(vc.launchMutex);
      if (server) {
        vc.Running.store(server);
        vc.runningV = version;
      }
      vc.launching = false;
    }
  };

  iLaunchRequest req;
  {
    // Must exist before the first return of this block: if launching stayed set, every later
    // launch would be answered with 409.
    Release release{*this, started, started_version};

    if (auto ok = base::json::decode(r.body, req); !ok) {
      write_text(w, 400, "Bad request (" + ok.error().text() + ").");
      return;
    }

    auto path = Cache.get_application_path(req.Application, req.Version);
    if (!path) {
      base::log_line("Failed to find application for launch request " + base::vtext(req) + ": " + path.error().text());
      if (base::has_code(path.error(), kDbUnavailable)) {
        write_text(w, 503, path.error().text());
      } else if (path.error().text() == kApplicationFailedAuthentication) {
        write_text(w, 401, "Application has been tampered with. Please reinstall.");
      } else {
        write_text(w, 404, "The requested application is either missing or obstructed. Please reinstall.");
      }
      return;
    }

    auto deployment = Cache.get_deployment(req.Deployment);
    {
      std::lock_guard lock(launchMutex);
      // Written even when the lookup failed, so that Deployment does not keep the details of an
      // earlier launch.
      Deployment = deployment ? *deployment : DeploymentInfo{};
    }
    if (!deployment) {
      write_text(w, cache_failure_status(deployment.error(), 404), kDeploymentMissing);
      return;
    }

    auto stored = Cache.get_deployment_configuration(req.Deployment);
    // The lookup can fail, or succeed and hold no configuration; the second case has no error to
    // translate and is a plain 404.
    if (!stored || !*stored) {
      write_text(w, stored ? 404 : cache_failure_status(stored.error(), 404), kDeploymentMissing);
      return;
    }

    auto reply = fetch_platform_configuration(**stored);
    // A failed fetch does not end the launch; it is printed, and the stored configuration is used
    // below.
    if (!reply) {
      print_line("Deployment Configuration endpoint does not exist in the current backend. (" + reply.error().text() +
                 ").");
    }

    LaunchConfig config = **stored;
    // The launcher's own Webview setting replaces the stored one before the merge; the log lines
    // before and after the merge show whether the platform's record changed it.
    config.Webview = Webview;
    base::log_line("Local deployment configuration: " + std::string(base::bool_text(config.Webview)) + ", " +
                   std::string(base::bool_text(Webview)));

    if (reply && reply->status == 200) {
      print_line("Deployment configuration obtained successfully.");
      // Whatever decodes is used: a body that is not JSON merges as an empty record.
      BackendLaunchConfig platform;
      (void)base::json::decode(reply->body, platform);
      config = dep_config_merger(config, platform);
      (void)Cache.set_update_url(req.Deployment, platform.UpdateURL);
    } else {
      // Only a reply with another status is reported here, since a missing reply was already
      // printed above.
      if (reply) {
        print_line("Deployment Configuration Request failed with code: " + std::to_string(reply->status) + " " +
                   std::string(http::status_text(reply->status)));
      }
      print_line("Using local deployment configuration.");
    }
    base::log_line("Config after merge: " + std::string(base::bool_text(config.Webview)));

    (void)Cache.set_last_launched(req.Deployment);

    // config is moved from here and must not be read afterwards. The launch mutex is not held
    // during the spawn; the launching flag keeps other launches out.
    auto server = spawn_application_server(*path, std::make_shared<LaunchConfig>(std::move(config)));
    if (!server) {
      base::log_line("error launching application: " + server.error().text());
      http_err(w, "An unknown error occurred during application launch: " + server.error().text(), 500);
      return;
    }
    // Setting started is what makes Release record the server, so it belongs after the last return
    // of the block; a return below it would leave a running application behind an error reply.
    started = std::move(*server);
    started_version = req.Version;
  }

  // Release has already run, so the application counts as running even if the encoding below
  // fails. started holds its own reference, so the configuration stays readable if a stop request
  // comes in between.
  iActiveApplication active{req.Application, req.Deployment, started->configuration->LogoURL, req.Version, BaseURL};
  auto text = base::json::encode(active);
  if (!text) {
    write_text(w, 500, "There was an error marshalling the application launch result.");
    return;
  }
  if (Webview) {
    if (shell::Desktop* window = Context.load()) window->reload();
  }
  write_text(w, 200, *text);
}

void VarnicConnect::kill_active(http::Request&, http::ResponseWriter& w) {
  // Taken out in one locked step, so two stop requests cannot both stop it.
  std::shared_ptr<appServer> running;
  {
    std::lock_guard lock(launchMutex);
    // A second stop request finds null and gets 412, as does one that arrives while a launch is
    // still under way. runningV keeps its old value, which get_active does not report while
    // Running is empty.
    running = Running.exchange(nullptr);
  }
  if (!running) {
    http_err(w, "No running application to stop.", 412);
    return;
  }
  // The position and size are saved at the stop so that the next launch_app can restore them, if
  // acceptable_geometry agrees.
  if (shell::Desktop* window = Context.load()) {
    shell::Position pos = window->position();
    shell::Size size = window->size();
    (void)Cache.save_app_window({pos.x, pos.y, size.width, size.height});
  }
  (void)running->stop();
  write_text(w, 200, "Successfully shut down application!");
}

}  // namespace launcher
