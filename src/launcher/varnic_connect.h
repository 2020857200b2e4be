// The launcher server: the one object that holds the program's shared state and answers the
// local HTTP API through every door (the TCP listener, the window's asset handler and the
// window's bound methods).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "base/channel.h"
#include "base/error.h"
#include "launcher/app_version.h"
#include "launcher/deployment_info.h"
#include "launcher/launch_config.h"
#include "launcher/meta_cache.h"
#include "launcher/notifications.h"
#include "net/http/file_system.h"
#include "net/http/handler.h"
#include "net/http/server.h"

namespace shell {
class Desktop;
}

namespace launcher {

class appServer;

// Process-wide overrides set from the command line (debug options).
extern std::string ConnectFrontendAssetsDir;
extern std::string AppDataOverride;

class VarnicConnect {
 public:
  // The secret, the cache folder with its database, the notification service and the MFA
  // channel. Failures end the process.
  static std::unique_ptr<VarnicConnect> New(bool webview, const std::string& cache_dir);

  VarnicConnect(const VarnicConnect&) = delete;
  VarnicConnect& operator=(const VarnicConnect&) = delete;

  // The preferred port when it lies in 8080..8090, else the first free one of 8080..8089.
  base::Result<http::Listener> find_port_and_listen();
  // Serves the listener's route table until the listener is closed.
  base::Result<void> serve(http::Listener listener, bool no_browser);
  void on_user_reactivate(bool no_browser);
  // A new instance of the route table for the window's doors.
  http::Handler webview_handler();
  // Whether a request on a door may reach a route that requires the secret. On the TCP door
  // the header "Secret" or the query value "secret" must equal Secret; otherwise this answers
  // 401 and returns false. The window's doors are inside the process and need no secret.
  bool check_secret(http::ResponseWriter& w, const http::Request& r) const;
  // The launcher front end's files: the override folder when set, else the embedded tree.
  std::shared_ptr<http::FileSystem> frontend_asset_fs() const;
  std::shared_ptr<http::FileSystem> swagger_asset_fs() const;

  // Fixed once made, or before the first request.
  std::string Secret;
  std::string BaseURL;
  std::string URL;
  bool Webview = false;
  int Port = 0;
  metaCache Cache;
  std::unique_ptr<Service> notify;
  base::Channel<std::string> mfaChannel{0};
  // The main window, set by the window's start hook; null before it.
  std::atomic<shell::Desktop*> Context{nullptr};

  // The running application; replaced as one atomic write, read as one atomic read.
  std::atomic<std::shared_ptr<appServer>> Running;
  std::atomic<std::uint32_t> nextAppID{0};

  // A launch reserves the running slot in one locked step and fills or frees it in another;
  // the lock is not held while the launch waits for the platform or builds the server.
  std::mutex launchMutex;  // guards runningV, Deployment, launching and every write of Running
  IVersion runningV;
  // The deployment record of the last launch request that got as far as reading it.
  DeploymentInfo Deployment;
  bool launching = false;

  // A new application server for the bundle at `bundle_path` and the merged configuration,
  // whose ConnectVersion it sets. Fails when the bundle does not open or verify.
  base::Result<std::shared_ptr<appServer>> spawn_application_server(const std::string& bundle_path,
                                                                    std::shared_ptr<LaunchConfig> config);

 private:
  VarnicConnect(metaCache cache) : Cache(std::move(cache)) {}

  // Builds one instance of the route table; `network_door` marks the TCP listener's instance.
  http::Handler get_handler(bool network_door);

  void get_metadata(http::Request& r, http::ResponseWriter& w);
  void web_socket(http::Request& r, http::ResponseWriter& w);
  void before_stop(http::Request& r, http::ResponseWriter& w);
  void stop(http::Request& r, http::ResponseWriter& w);
  void get_settings(http::Request& r, http::ResponseWriter& w);
  // "/connect/running": the running application, launching one, stopping it.
  void get_active(http::Request& r, http::ResponseWriter& w);
  void launch_app(http::Request& r, http::ResponseWriter& w);
  void kill_active(http::Request& r, http::ResponseWriter& w);
  void update_settings(http::Request& r, http::ResponseWriter& w);

  // Installed application bundles (rest_applications.cpp).
  void get_apps(http::Request& r, http::ResponseWriter& w);
  void new_app(http::Request& r, http::ResponseWriter& w);
  void delete_app(http::Request& r, http::ResponseWriter& w);

  // Installed deployments (rest_deployments.cpp).
  void get_deployments(http::Request& r, http::ResponseWriter& w);
  void new_deployment(http::Request& r, http::ResponseWriter& w);
  void set_preferred_application_version(http::Request& r, http::ResponseWriter& w);
  void delete_deployment(http::Request& r, http::ResponseWriter& w);

  std::mutex listener_mu_;  // guards listener_
  std::shared_ptr<http::Listener> listener_;
};

// The status a route answers for a failed cache call: 503 once the cache is closed,
// `otherwise` for every other failure.
int cache_failure_status(const base::Error& err, int otherwise);

// Writes `status` and `text` as the body, with no content type of its own.
void write_text(http::ResponseWriter& w, int status, std::string_view text);

}  // namespace launcher
