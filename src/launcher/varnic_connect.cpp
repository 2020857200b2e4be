#include "launcher/varnic_connect.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <thread>

#include <openssl/crypto.h>

#include "base/base64.h"
#include "base/json/reader.h"
#include "base/json/writer.h"
#include "base/log.h"
#include "crypto/random.h"
#include "launcher/application_server.h"
#include "launcher/embedded_fs.h"
#include "launcher/header_manager.h"
#include "launcher/route_logger.h"
#include "launcher/settings.h"
#include "net/http/dir_file_system.h"
#include "net/http/file_server.h"
#include "net/http/router.h"
#include "shell/desktop.h"

namespace launcher {

std::string ConnectFrontendAssetsDir;
std::string AppDataOverride;

namespace {

constexpr int kFirstPort = 8080;
constexpr int kLastScannedPort = 8089;
constexpr int kLastPreferredPort = 8090;

void not_implemented(http::Request&, http::ResponseWriter& w) { write_text(w, 501, "not implemented"); }

bool constant_time_equal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

void write_text(http::ResponseWriter& w, int status, std::string_view text) {
  w.write_header(status);
  (void)w.write(text);
}

int cache_failure_status(const base::Error& err, int otherwise) {
  return base::has_code(err, kDbUnavailable) ? 503 : otherwise;
}

std::unique_ptr<VarnicConnect> VarnicConnect::New(bool webview, const std::string& cache_dir) {
  auto secret = crypto::random_bytes(32);
  if (!secret) base::fatal("Error generating secret: " + secret.error().text());
  std::error_code ec;
  std::filesystem::create_directories(cache_dir, ec);
  if (ec) base::fatal("Error making launcher cache directory: " + ec.message());
  std::string db_path = metaCache::database_path(cache_dir);
  auto database = db::Database::open(db_path);
  if (!database) base::fatal("Error opening database [" + db_path + "]: " + database.error().text() + "\n");
  base::log_line(std::string("Webview: ") + (webview ? "true" : "false"));

  std::unique_ptr<VarnicConnect> vc(new VarnicConnect(metaCache::init_cache(std::move(*database), cache_dir)));
  vc->Secret = base::base64_encode(std::span<const std::uint8_t>(*secret), base::Base64::raw_url);
  vc->notify = new_service();
  vc->Webview = webview;
  return vc;
}

base::Result<http::Listener> VarnicConnect::find_port_and_listen() {
  auto settings = Cache.get_settings();
  if (!settings) {
    base::log_line("Failed to read settings from database for preferred port to serve on: " + settings.error().text());
  } else if (settings->application_port >= kFirstPort && settings->application_port <= kLastPreferredPort) {
    if (auto l = http::Listener::listen("127.0.0.1", static_cast<std::uint16_t>(settings->application_port))) {
      Port = static_cast<int>(settings->application_port);
      return l;
    }
  }
  for (int port = kFirstPort; port <= kLastScannedPort; ++port) {
    if (auto l = http::Listener::listen("127.0.0.1", static_cast<std::uint16_t>(port))) {
      Port = port;
      return l;
    }
  }
  return base::fail("could not find a valid port between 8080 and 8090");
}

base::Result<void> VarnicConnect::serve(http::Listener listener, bool no_browser) {
  auto shared = std::make_shared<http::Listener>(std::move(listener));
  {
    std::lock_guard lock(listener_mu_);
    listener_ = shared;
  }
  BaseURL = "http://127.0.0.1:" + std::to_string(Port);
  std::printf("BaseURL: %s\n", BaseURL.c_str());
  std::fflush(stdout);
  URL = BaseURL + "/connect?secret=" + Secret;
  on_user_reactivate(no_browser);
  return http::Server::serve(*shared, get_handler(true));
}

void VarnicConnect::on_user_reactivate(bool no_browser) {
  if (no_browser) {
    std::printf("URL: %s\n", URL.c_str());
    std::fflush(stdout);
    return;
  }
  // The program always passes no_browser; opening the preferred browser comes with its route.
  std::printf("URL: %s\n", URL.c_str());
  std::fflush(stdout);
}

http::Handler VarnicConnect::webview_handler() { return get_handler(false); }

bool VarnicConnect::check_secret(http::ResponseWriter& w, const http::Request& r) const {
  if (r.vars.contains("door:inprocess")) return true;
  std::string given = r.header.has("Secret") ? r.header.get("Secret") : r.query("secret");
  if (!given.empty() && constant_time_equal(given, Secret)) return true;
  http::write_error(w, "unauthorized", 401);
  return false;
}

std::shared_ptr<http::FileSystem> VarnicConnect::frontend_asset_fs() const {
  if (!ConnectFrontendAssetsDir.empty()) return std::make_shared<http::DirFileSystem>(ConnectFrontendAssetsDir);
  auto fs = open_embedded_fs(EmbeddedFiles::builtin(), "frontend/dist");
  if (!fs) base::fatal("Could not get embedded Connect frontend assets: " + fs.error().text());
  return *fs;
}

std::shared_ptr<http::FileSystem> VarnicConnect::swagger_asset_fs() const {
  auto fs = open_embedded_fs(EmbeddedFiles::builtin(), "swagger");
  if (!fs) base::fatal("Could not get embedded Connect swagger assets: " + fs.error().text());
  return *fs;
}

http::Handler VarnicConnect::get_handler(bool network_door) {
  using H = void (VarnicConnect::*)(http::Request&, http::ResponseWriter&);
  auto bind = [this](H h) { return [this, h](http::Request& r, http::ResponseWriter& w) { (this->*h)(r, w); }; };
  // Routes that require the secret check it before their handler runs.
  auto secret = [this](http::Handler h) {
    return [this, h = std::move(h)](http::Request& r, http::ResponseWriter& w) {
      if (check_secret(w, r)) h(r, w);
    };
  };

  http::Router router;
  http::Router connect = router.group("/connect");
  connect.use(loggingMiddleware);
  connect.handle("/apps", secret(bind(&VarnicConnect::get_apps))).method("GET");
  connect.handle("/apps", secret(bind(&VarnicConnect::new_app))).method("POST");
  connect.handle("/apps", bind(&VarnicConnect::delete_app)).method("DELETE");
  connect.handle("/deployments", secret(bind(&VarnicConnect::get_deployments))).method("GET");
  connect.handle("/deployments", secret(bind(&VarnicConnect::new_deployment))).method("POST");
  connect.handle("/deployments", bind(&VarnicConnect::set_preferred_application_version)).method("PUT");
  connect.handle("/deployments", bind(&VarnicConnect::delete_deployment)).method("DELETE");
  connect.handle("/running", secret(bind(&VarnicConnect::get_active))).method("GET");
  connect.handle("/running", secret(bind(&VarnicConnect::launch_app))).method("POST");
  connect.handle("/running", secret(bind(&VarnicConnect::kill_active))).method("DELETE");
  connect.handle("/bypass-cors-get-url", not_implemented).method("GET");
  connect.handle("/settings", bind(&VarnicConnect::get_settings)).method("GET");
  connect.handle("/settings", bind(&VarnicConnect::update_settings)).method("PUT");
  connect.handle("/beforeStop", bind(&VarnicConnect::before_stop)).method("POST");
  connect.handle("/stop", bind(&VarnicConnect::stop)).method("POST");
  connect.handle("/info", bind(&VarnicConnect::get_metadata)).method("GET");
  connect.handle("/listen", secret(bind(&VarnicConnect::web_socket)));
  connect.handle("/mfa", not_implemented).method("GET");
  connect.handle("/mfa", not_implemented).method("POST");
  connect.handle("/update", not_implemented).method("GET");
  connect.handle("/update", not_implemented).method("POST");
  connect.handle("/redirect", not_implemented).method("GET");
  connect.handle("/os", [](http::Request&, http::ResponseWriter& w) { (void)w.write("darwin"); }).method("GET");

  router.handle_prefix("/connect", http::strip_prefix("/connect", routeLogger("CONNECT FRONTEND",
                                                                             http::file_server(frontend_asset_fs()))));
  router.handle_prefix("/swagger", http::strip_prefix("/swagger", routeLogger("CONNECT SWAGGER",
                                                                             http::file_server(swagger_asset_fs()))));
  router.handle_prefix("/", [this](http::Request& r, http::ResponseWriter& w) {
    if (auto running = Running.load()) {
      running->serve_http(r, w);
      return;
    }
    auto fs = frontend_asset_fs();
    http::serve_files(*fs, r, w);
  });

  HeaderManager headers;
  headers.Headers = {
      {"Access-Control-Allow-Origin", {"*"}},
      {"Access-Control-Allow-Methods", {"GET"}},
      {"Access-Control-Allow-Headers",
       {"Accept, Content-Type, Content-Length, Accept-Encoding, X-CSRF-Token, Authorization"}},
  };
  headers.Handler = router.handler();
  if (network_door) return headers;
  // The window's doors are inside the process: mark their requests so the secret check lets
  // them through.
  return [headers = std::move(headers)](http::Request& r, http::ResponseWriter& w) {
    r.vars["door:inprocess"] = "1";
    headers.serve_http(r, w);
  };
}

void VarnicConnect::get_metadata(http::Request&, http::ResponseWriter& w) {
  auto meta = Cache.get_launcher_meta();
  if (!meta) {
    write_text(w, cache_failure_status(meta.error(), 501), meta.error().text());
    return;
  }
  base::json::EncodeOptions options;
  options.trailing_newline = true;
  auto text = base::json::encode(*meta, options);
  if (!text) {
    write_text(w, 500, text.error().text());
    return;
  }
  (void)w.write(*text);
}

void VarnicConnect::web_socket(http::Request& r, http::ResponseWriter& w) {
  if (auto ok = notify->upgrade_and_register(w, r); !ok) write_text(w, 507, ok.error().text());
}

void VarnicConnect::before_stop(http::Request&, http::ResponseWriter& w) {
  shell::Desktop* window = Context.load();
  if (window == nullptr) {
    write_text(w, 503, "window not ready");
    return;
  }
  shell::Position pos = window->position();
  shell::Size size = window->size();
  if (auto saved = Cache.save_app_window({pos.x, pos.y, size.width, size.height}); !saved) {
    write_text(w, cache_failure_status(saved.error(), 500), saved.error().text());
  }
}

void VarnicConnect::stop(http::Request&, http::ResponseWriter& w) {
  w.write_header(202);
  Notification closed;
  closed.type = "server_closed";
  closed.time_stamp = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  (void)notify->emit(closed);
  Cache.close();
  notify->close_connections();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  std::shared_ptr<http::Listener> listener;
  {
    std::lock_guard lock(listener_mu_);
    listener = listener_;
  }
  if (listener) {
    if (auto closed_ok = listener->close(); !closed_ok) {
      base::log_line("Failed to close HTTP listener: " + closed_ok.error().text() + "\n");
    }
  }
  std::thread([] {
    base::log_line("Attempted to close all connections, shutting down in 3s...");
    std::this_thread::sleep_for(std::chrono::seconds(3));
    std::fflush(nullptr);
    std::_Exit(0);
  }).detach();
}

void VarnicConnect::get_settings(http::Request&, http::ResponseWriter& w) {
  auto text = Cache.get_settings_json();
  if (!text) {
    w.write_header(cache_failure_status(text.error(), 500));
    return;
  }
  w.write_header(200);
  (void)w.write(*text);
}

void VarnicConnect::update_settings(http::Request& r, http::ResponseWriter& w) {
  Settings settings;
  auto first = base::json::first_value(r.body);
  if (!first || !base::json::decode(*first, settings)) {
    w.write_header(400);
    return;
  }
  auto text = base::json::encode(settings);
  if (!text) {
    w.write_header(400);
    return;
  }
  if (auto saved = Cache.save_settings_json(*text); !saved) {
    w.write_header(cache_failure_status(saved.error(), 500));
    return;
  }
  w.write_header(200);
}

}  // namespace launcher
