// What the launcher's routes and the window application act on: the secret, the cache, the
// listeners of "/connect/listen", the running application and the main window. VarnicConnect
// owns the one instance; the route table and the window application hold it by reference, so
// they see the same running application whichever door a request came through.
//
// What the launcher was started with is its const `config`; the TCP door's address is set once
// when that door starts listening and read through port() and base_url(); the other members
// have locks of their own or are atomic.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "launcher/appserver/application_server.h"
#include "launcher/bundles/app_version.h"
#include "launcher/cache/meta_cache.h"
#include "launcher/deployments/deployment_info.h"
#include "launcher/deployments/launch_config.h"
#include "launcher/routes/delayed_replies.h"
#include "launcher/routes/listen.h"
#include "launcher/routes/mfa.h"
#include "net/http/file_system.h"

namespace shell {
class Desktop;
class InstanceLock;
}

namespace launcher {

// What the launcher is started with, fixed for its run.
struct LauncherConfig {
  // What a request that needs the secret must carry.
  std::string secret;
  // The program runs with its desktop window.
  bool webview = false;
  // A folder served instead of every bundle's files (a debug option); empty for none.
  std::string app_files_dir;
  // The launcher front end's files and the API description page.
  std::shared_ptr<http::FileSystem> frontend_files;
  std::shared_ptr<http::FileSystem> swagger_files;
  // The program's own executable, which the sign-in window runs; empty: the running one.
  std::string self_executable;
  // The launcher's command-line arguments (without the program's name), which an updated
  // build is started with.
  std::vector<std::string> launcher_args;
};

class LauncherState {
 public:
  LauncherState(metaCache cache, LauncherConfig config);
  LauncherState(const LauncherState&) = delete;
  LauncherState& operator=(const LauncherState&) = delete;

  const LauncherConfig config;

  // The TCP door's port, set once when that door starts listening, before it answers anything.
  void set_port(int port);
  // The TCP door's port; 0 before set_port(). Safe from any thread.
  int port() const { return port_.load(); }
  // "http://127.0.0.1:<port>"; "" before set_port(). Safe from any thread.
  std::string base_url() const;

  // --- Each safe from any thread.
  metaCache cache;
  Listeners listeners;

  // What closes the TCP door's listener, set once when that door starts serving; a request on
  // the window's door may ask for it at the same moment.
  void set_close_listener(std::function<void()> close);
  // Closes the TCP door's listener; does nothing before that door serves.
  void close_listener() const;
  // What ends the launcher after a successful self-update, set once before the first request;
  // unset: the stop sequence of POST "/connect/stop".
  void set_stop_after_update(std::function<void()> stop);
  // Runs what was set with set_stop_after_update; false when nothing was.
  bool stop_after_update() const;

  // The single-instance lock this launcher holds, which a self-update lets go of while its new
  // copy starts and takes back when the copy does not serve; set once before the first
  // request, null when the program holds none (tests).
  void set_instance_lock(std::shared_ptr<shell::InstanceLock> lock);
  std::shared_ptr<shell::InstanceLock> instance_lock() const;
  // Held by the self-update under way: one at a time.
  std::mutex updating;

  // The MFA sign-in that waits for its result ("/connect/mfa").
  MfaWaiter mfa;
  // Delayed "/connect/redirect" replies of the TCP door, waiting for their time.
  DelayedReplies delayed_replies;
  // The main window, set by the window's start hook; null before it.
  std::atomic<shell::Desktop*> window{nullptr};

  // The running application, read as one atomic read.
  std::shared_ptr<appServer> running() const { return running_.load(); }
  // The update repository of the last launch request's deployment.
  std::string update_repo() const;

  // A launch reserves the running slot in one locked step and fills or frees it in another;
  // the lock is not held while the launch waits for the platform or builds the server.
  // False (and nothing reserved) when an application runs or another launch is under way.
  bool reserve_launch();
  // Frees the reserved slot, filling it with `server` (running `version`) when not null.
  void finish_launch(std::shared_ptr<appServer> server, const IVersion& version);
  // Records the deployment record of the launch under way.
  void set_deployment(DeploymentInfo deployment);
  // The running application with its version, in one locked step.
  std::pair<std::shared_ptr<appServer>, IVersion> running_with_version() const;
  // Takes the running application out, so two stop requests cannot both stop it.
  std::shared_ptr<appServer> take_running();
  // Makes `server` the running application (tests and the window bridge's set-up).
  void set_running(std::shared_ptr<appServer> server);

  // A new application server for the bundle at `bundle_path` and the merged configuration,
  // whose connect_version it sets. Fails when the bundle does not open or verify (taking no
  // id) or the cache cannot be read (the id is used up).
  base::Result<std::shared_ptr<appServer>> spawn_application_server(const std::string& bundle_path,
                                                                    std::shared_ptr<LaunchConfig> launch_config);
  // The id the next application server takes.
  std::uint32_t next_app_id() const { return next_app_id_.load(); }

 private:
  std::atomic<int> port_{0};
  std::atomic<std::shared_ptr<appServer>> running_;
  std::atomic<std::uint32_t> next_app_id_{0};

  mutable std::mutex hooks_mutex_;  // guards close_listener_, stop_after_update_ and instance_lock_
  std::function<void()> close_listener_;
  std::shared_ptr<shell::InstanceLock> instance_lock_;
  std::function<void()> stop_after_update_;
  // One of the two hooks as it is now.
  std::function<void()> hook(const std::function<void()>& which) const;

  mutable std::mutex launch_mutex_;  // guards running_version_, deployment_, launching_ and every write of running_
  IVersion running_version_;
  DeploymentInfo deployment_;
  bool launching_ = false;
};

}  // namespace launcher
