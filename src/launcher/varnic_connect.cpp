#include "launcher/varnic_connect.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>

#include "base/base64.h"
#include "base/log.h"
#include "crypto/random.h"
#include "launcher/appserver/account_routes.h"
#include "launcher/bundles/embedded_fs.h"
#include "launcher/routes/preferred_browser.h"
#include "launcher/cache/bundle_store.h"
#include "launcher/reply/reply.h"
#include "launcher/routes/state.h"
#include "launcher/routes/table.h"
#include "launcher/window/window_app.h"
#include "net/http/dir_file_system.h"
#include "net/http/server.h"
#include "net/http/site_rules.h"
#include "vmserver/oauth/settings.h"

namespace launcher {

namespace {

constexpr int kFirstPort = 8080;
constexpr int kLastScannedPort = 8089;
constexpr int kLastPreferredPort = 8090;

std::shared_ptr<http::FileSystem> embedded_tree(std::string_view root, std::string_view what) {
  auto fs = open_embedded_fs(EmbeddedFiles::builtin(), root);
  if (!fs) base::fatal("Could not get embedded Connect " + std::string(what) + " assets: " + fs.error().text());
  return *fs;
}

// The cache holds each deployment's registration token, so only the user may read it. SQLite
// gives a journal the mode of its database, so a database file made 0600 before SQLite opens it
// has its journals made 0600 too; an older database and journals made wider are narrowed.
void keep_database_private(const std::string& path) {
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
    const std::string file = path + suffix;
    const int flags = O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | (*suffix == '\0' ? O_CREAT : 0);
    const int fd = ::open(file.c_str(), flags, 0600);
    if (fd < 0) continue;  // none yet, or SQLite reports why it cannot open the database
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) != 0 && ::fchmod(fd, 0600) != 0) {
      base::log_line("Could not make " + file + " private: " + std::strerror(errno));
    }
    ::close(fd);
  }
}

}  // namespace

VarnicConnect::VarnicConnect(std::unique_ptr<LauncherState> state) : state_(std::move(state)) {}

VarnicConnect::~VarnicConnect() = default;

std::unique_ptr<VarnicConnect> VarnicConnect::create(Options options) {
  auto secret = crypto::random_bytes(32);
  if (!secret) base::fatal("Error generating secret: " + secret.error().text());
  if (auto made = metaCache::make_directory(options.cache_dir); !made) {
    base::fatal("Error making launcher cache directory: " + made.error().text());
  }
  // A first start makes its database beside the door's opening, so that the sync of the new
  // file is not on the way to the first answer; what reads or writes the cache waits for it.
  std::optional<metaCache> cache = metaCache::open_new(options.cache_dir, keep_database_private);
  if (!cache) {
    std::string db_path = metaCache::database_path(options.cache_dir);
    auto made = metaCache::make_database(db_path);
    if (!made) base::fatal("Error opening database [" + db_path + "]: " + made.error().text() + "\n");
    keep_database_private(db_path);
    auto database = db::Database::open(db_path);
    if (!database) base::fatal("Error opening database [" + db_path + "]: " + database.error().text() + "\n");
    cache = metaCache::init_cache(std::move(*database), options.cache_dir, kProgramVersion,
                                  *made ? metaCache::Schema::just_made : metaCache::Schema::check);
  }
  base::log_line(std::string("Webview: ") + (options.webview ? "true" : "false"));
  // The storage providers' client settings; without them the providers keep their public
  // endpoints and no sign-in can start.
  if (auto loaded = vmserver::oauth::load_provider_settings(options.cache_dir); !loaded) {
    base::log_line(std::string("Failed to read ") + vmserver::oauth::kSettingsFile + ": " + loaded.error().text());
  }

  LauncherConfig config;
  config.secret = base::base64_encode(std::span<const std::uint8_t>(*secret), base::Base64::raw_url);
  config.webview = options.webview;
  config.app_files_dir = options.app_files_dir;
  config.launcher_args = options.args;
  // Opened once: every request of the catch-all route and of "/connect" reads the same tree.
  config.frontend_files = options.frontend_dir.empty() ? embedded_tree("frontend/dist", "frontend")
                                                       : std::make_shared<http::DirFileSystem>(options.frontend_dir);
  config.swagger_files = embedded_tree("swagger", "swagger");
  auto state = std::make_unique<LauncherState>(std::move(*cache), std::move(config));
  return std::unique_ptr<VarnicConnect>(new VarnicConnect(std::move(state)));
}

int VarnicConnect::port() const { return state_->port(); }

std::string VarnicConnect::url() const { return url_; }

std::string VarnicConnect::base_url() const { return state_->base_url(); }

void VarnicConnect::set_instance_lock(std::shared_ptr<shell::InstanceLock> lock) {
  state_->set_instance_lock(std::move(lock));
}

// A port counts as free only when both of its loopback addresses are: the door holds
// 127.0.0.1 and [::1] alike, so that no other user can answer a browser's "localhost" visit.
// The failure names every port tried and why it was refused.
base::Result<http::Listener> VarnicConnect::find_port_and_listen() {
  std::string refusals;
  auto try_port = [&](int port) -> std::optional<http::Listener> {
    auto l = http::Listener::listen_loopback(static_cast<std::uint16_t>(port));
    if (l) {
      state_->set_port(port);
      return std::move(*l);
    }
    refusals += (refusals.empty() ? "" : "; ") + l.error().text();
    return std::nullopt;
  };
  // A new database holds the default settings, which prefer no port: nothing to wait for.
  auto settings = state_->cache.new_database() ? base::Result<Settings>(Settings{}) : state_->cache.get_settings();
  if (!settings) {
    base::log_line("Failed to read settings from database for preferred port to serve on: " + settings.error().text());
  } else if (settings->application_port >= kFirstPort && settings->application_port <= kLastPreferredPort) {
    if (auto l = try_port(static_cast<int>(settings->application_port))) return std::move(*l);
  }
  for (int port = kFirstPort; port <= kLastScannedPort; ++port) {
    if (auto l = try_port(port)) return std::move(*l);
  }
  return base::fail("could not find a valid port between 8080 and 8090 (" + refusals + ")");
}

void VarnicConnect::open_door(http::Listener listener) {
  auto shared = std::make_shared<http::Listener>(std::move(listener));
  {
    std::lock_guard lock(listener_mu_);
    listener_ = shared;
  }
  state_->set_close_listener([this] {
    std::shared_ptr<http::Listener> serving;
    {
      std::lock_guard lock(listener_mu_);
      serving = listener_;
    }
    if (!serving) return;
    if (auto closed = serving->close(); !closed) {
      base::log_line("Failed to close HTTP listener: " + closed.error().text() + "\n");
    }
  });
  const std::string base_url = state_->base_url();
  std::printf("BaseURL: %s\n", base_url.c_str());
  std::fflush(stdout);
  url_ = base_url + "/connect?secret=" + state_->config.secret;
}

base::Result<void> VarnicConnect::serve(bool no_browser) {
  std::shared_ptr<http::Listener> serving;
  {
    std::lock_guard lock(listener_mu_);
    serving = listener_;
  }
  if (!serving) return base::fail("the TCP door has no listener");
  on_user_reactivate(no_browser);
  DoorRouteTable routes = door_route_table(*state_);
  return http::Server::serve(*serving, routes.handler, door_options(static_cast<std::uint16_t>(state_->port()), routes));
}

// The TCP door serves only the user who runs the program: any local user can reach a loopback
// port, and the routes of the launcher and of the launched application act with this user's
// files and accounts. It answers only requests addressed to this machine by its own name (a
// DNS-rebinding page uses a name of its own) and refuses what pages of other sites send. The platform's sign-in
// page posts the MFA result from its own origin; the MFA window, which opens on top at the
// caller's address, may not be started by another site even through a link, nor may a
// storage-account sign-in, which replaces the pending one (the application's page starts it
// from its own origin, and the provider's return is no start). A route that needs
// the secret refuses a request without it before its body is read, and a body is read only up
// to what its route takes.
http::ServerOptions VarnicConnect::door_options(std::uint16_t port, const DoorRouteTable& routes) {
  http::ServerOptions options;
  options.own_user_only = true;
  options.local_host_only = true;
  options.accept_head = [port, check_route = routes.accept_head](const http::Request& head, http::ResponseWriter& w) {
    bool mfa = head.path == "/connect/mfa";
    if (mfa && head.method == "POST") return check_route(head, w);
    auto navigation = mfa || starts_sign_in(head) ? http::Navigation::refused : http::Navigation::allowed;
    if (auto why = http::cross_site_refusal(head, port, navigation)) {
      write_text(w, 403, *why);
      return false;
    }
    return check_route(head, w);
  };
  options.stream_body = routes.stream_body;
  options.body_limit = routes.body_limit;
  return options;
}

void VarnicConnect::on_user_reactivate(bool no_browser) {
  if (!no_browser) {
    open_preferred_browser(url_);
    return;
  }
  std::printf("URL: %s\n", url_.c_str());
  std::fflush(stdout);
}

void VarnicConnect::open_preferred_browser(std::string_view url) {
  launcher::open_preferred_browser(state_->cache, url, url_);
}

void VarnicConnect::clean_cache_folder() {
  if (auto cleaned = clean_bundle_folder(state_->cache); !cleaned) {
    base::log_line("error cleaning the cache folder: " + cleaned.error().text());
  }
}

http::Handler VarnicConnect::webview_handler() { return route_table(*state_, false); }

std::function<bool(const http::Request& head)> VarnicConnect::webview_stream_body() {
  return window_stream_body(*state_);
}

std::unique_ptr<App> VarnicConnect::new_window_app(http::Handler route_handler) {
  return new_webview_app(std::move(route_handler), *state_);
}

}  // namespace launcher
