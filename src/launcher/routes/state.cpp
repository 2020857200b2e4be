/*
 * Keeps the launcher's shared state consistent across threads and builds application servers from
 * it. A launch calls reserve_launch(), then spawn_application_server() without the launch lock,
 * then finish_launch(), which must follow every successful reservation or later launches stay
 * refused. One mutex covers the running slot with its version and deployment, another the hooks
 * and the instance lock; no method here takes both.
 */
#include "launcher/routes/state.h"

#include "base/json/value.h"
#include "launcher/bundles/bundle.h"
#include "shell/desktop.h"
#include "tunnels/manager.h"
#include "vmserver/accounts/user_manager.h"

namespace launcher {

LauncherState::LauncherState(metaCache cache_, LauncherConfig config_)
    : config(std::move(config_)), cache(std::move(cache_)) {}

void LauncherState::set_port(int port) { port_.store(port); }

std::string LauncherState::base_url() const {
  const int port = port_.load();
  return port == 0 ? std::string() : "http://127.0.0.1:" + std::to_string(port);
}

void LauncherState::set_close_listener(std::function<void()> close) {
  std::lock_guard lock(hooks_mutex_);
  close_listener_ = std::move(close);
}

void LauncherState::close_listener() const {
  if (auto close = hook(close_listener_)) close();
}

void LauncherState::set_instance_lock(std::shared_ptr<shell::InstanceLock> lock) {
  std::lock_guard held(hooks_mutex_);
  instance_lock_ = std::move(lock);
}

std::shared_ptr<shell::InstanceLock> LauncherState::instance_lock() const {
  std::lock_guard held(hooks_mutex_);
  return instance_lock_;
}

void LauncherState::set_stop_after_update(std::function<void()> stop) {
  std::lock_guard lock(hooks_mutex_);
  stop_after_update_ = std::move(stop);
}

bool LauncherState::stop_after_update() const {
  auto stop = hook(stop_after_update_);
  if (!stop) return false;
  stop();
  return true;
}

std::function<void()> LauncherState::hook(const std::function<void()>& which) const {
  // A copy, run without the lock, so that it may set the hooks itself.
  std::lock_guard lock(hooks_mutex_);
  // The copy is complete before the guard unlocks, so a setter on another thread cannot change the
  // function halfway through.
  return which;
}

std::string LauncherState::update_repo() const {
  std::lock_guard lock(launch_mutex_);
  return deployment_.update_repo;
}

bool LauncherState::reserve_launch() {
  std::lock_guard lock(launch_mutex_);
  // running_ covers a filled slot and launching_ one still being filled; without the second test,
  // two requests could both start a server.
  if (running_.load() || launching_) return false;
  launching_ = true;
  return true;
}

void LauncherState::finish_launch(std::shared_ptr<appServer> server, const IVersion& version) {
  std::lock_guard lock(launch_mutex_);
  // A null server means the launch failed: only the reservation is dropped.
  if (server) {
    running_.store(std::move(server));
    running_version_ = version;
  }
  launching_ = false;
}

void LauncherState::set_deployment(DeploymentInfo deployment) {
  std::lock_guard lock(launch_mutex_);
  deployment_ = std::move(deployment);
}

std::pair<std::shared_ptr<appServer>, IVersion> LauncherState::running_with_version() const {
  std::lock_guard lock(launch_mutex_);
  return {running_.load(), running_version_};
}

std::shared_ptr<appServer> LauncherState::take_running() {
  std::lock_guard lock(launch_mutex_);
  // running_version_ keeps its old value, so a reader must test the pointer before using the
  // version.
  return running_.exchange(nullptr);
}

void LauncherState::set_running(std::shared_ptr<appServer> server) {
  std::lock_guard lock(launch_mutex_);
  running_.store(std::move(server));
}

base::Result<std::shared_ptr<appServer>> LauncherState::spawn_application_server(
    const std::string& bundle_path, std::shared_ptr<LaunchConfig> launch_config) {
  // Opened first, so that a bundle that fails here uses up no id.
  auto files = check_and_open_application_fs(bundle_path, config.app_files_dir);
  if (!files) return base::fail(files.error());

  appServerSetup setup;
  setup.id = next_app_id_.fetch_add(1);
  setup.oauth_manager = vmserver::accounts::new_user_manager();
  setup.files = std::move(*files);
  setup.configuration = std::move(launch_config);
  setup.webview = config.webview;
  setup.port = port();
  // Runs later, whenever the server posts, so this state must outlive the server. The window is
  // loaded anew for each message, and a message is dropped while there is none.
  setup.post_to_window = [this](std::string_view channel, std::string_view message) {
    shell::Desktop* d = window.load();
    if (d == nullptr) return;
    base::json::Object data{{"channel", base::json::Value(channel)}, {"message", base::json::Value(message)}};
    d->emit(shell::kBroadcastEvent, base::json::Value(std::move(data)).to_string());
  };
  setup.cache_dir = cache.directory();

  auto manager = tunnels::new_manager();
  if (!manager) return base::fail(base::Error::wrap(manager.error(), "failed to initialize TLS tunnel manager"));
  setup.tun_manager = std::move(*manager);

  auto meta = cache.get_launcher_meta();
  if (!meta) return base::fail(meta.error());
  auto version = meta->find("version");
  // Written through the shared pointer, which must not be null; a cache without a "version" entry
  // gives an empty string.
  setup.configuration->connect_version = version == meta->end() ? std::string() : version->second;

  // Reads setup.configuration because launch_config was moved from above, and comes after
  // connect_version so that the policy is built from the finished configuration.
  setup.content_security_policy = content_security_policy(*setup.configuration, base_url());
  auto server = std::make_shared<appServer>(std::move(setup));
  return server;
}

}  // namespace launcher
