// One launched application behind its own handler chain: the bundle's files, "/config.js" with
// the launch configuration, and the "/proxy" routes through which the application reaches the
// local VM server, storage accounts and tunnels. The launcher keeps the running one and hands it
// every request outside "/connect" and "/swagger".
//
// An appServer is made whole from one appServerSetup, which it keeps const, before it becomes
// the running application; it is then shared by every request thread, and a request under way
// keeps it alive after the launcher has dropped it. Only the local VM server's fields and the
// VMs' forwarders change afterwards, each behind the methods that take their lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "launcher/deployments/launch_config.h"
#include "tunnels/forwarders.h"
#include "tunnels/manager.h"
#include "net/http/file_system.h"
#include "net/http/handler.h"
#include "net/http/router.h"

namespace vmserver {
class VMServer;
}  // namespace vmserver
namespace vmserver::accounts {
class UserManagerInterface;
}  // namespace vmserver::accounts
namespace storage {
class Store;
}  // namespace storage

namespace launcher {

// What an application server is made of (LauncherState::spawn_application_server fills it);
// the server keeps it unchanged for its life.
struct appServerSetup {
  // The launcher's number for the application; its local VM's folders and stores are named by it.
  std::uint32_t id = 0;
  // Shared with the launcher, which reads it for "/connect/running".
  std::shared_ptr<LaunchConfig> configuration;
  std::shared_ptr<tunnels::Manager> tun_manager;
  // The registry of connected storage accounts.
  std::shared_ptr<vmserver::accounts::UserManagerInterface> oauth_manager;
  // The launcher's TCP door's port, to which the providers send the user back after a sign-in.
  int port = 0;
  // The application runs in the window (and reaches its local VM server through it).
  bool webview = false;
  // Posts a message on the BroadcastChannel of that name in the window's page, where the
  // application runs in the window's own origin; does nothing without a window. Empty in a
  // server built without a launcher.
  std::function<void(std::string_view channel, std::string_view message)> post_to_window;
  // The bundle's files.
  std::shared_ptr<http::FileSystem> files;
  // The launcher's cache folder; the local VM keeps its drive and link folders under it.
  std::string cache_dir;
  // The Content-Security-Policy header of the application's replies.
  std::string content_security_policy;
  // Served instead of the server's own handler chain when given (tests that need only a page).
  http::Handler http_handler;
};

class appServer {
 public:
  // A server of nothing (no files, configuration or managers), for tests of single routes.
  appServer();
  // The server of `setup`, with its handler chain: a route logger, the header manager with the
  // Content-Security-Policy and the three Cache-Control values, then application_router's table.
  explicit appServer(appServerSetup setup);
  appServer(const appServer&) = delete;
  appServer& operator=(const appServer&) = delete;

  // Serves one request through the handler chain.
  void serve_http(http::Request& r, http::ResponseWriter& w) const { http_handler_(r, w); }

  // The most body bytes a request of the application may bring, judged from its header: its
  // routes that take a body are the POST and DELETE ones under "/proxy/", each a small JSON
  // object; the rest (the page's files among them) take none (0).
  static std::size_t body_limit(const http::Request& head);

  // Closes the application's tunnels (and refuses new ones); a failure to close one is logged.
  // Then, per VM, stops its port forwarders (each closed and its connections ended), waits
  // until each is done and closes the VM's SSH connection; last, its local VM server's
  // connections. Never fails.
  base::Result<void> stop();

  // What the server was made of (see appServerSetup).
  std::uint32_t id() const { return setup_.id; }
  const std::shared_ptr<LaunchConfig>& configuration() const { return setup_.configuration; }
  const std::shared_ptr<tunnels::Manager>& tun_manager() const { return setup_.tun_manager; }
  const std::shared_ptr<vmserver::accounts::UserManagerInterface>& oauth_manager() const { return setup_.oauth_manager; }
  int port() const { return setup_.port; }
  bool webview() const { return setup_.webview; }
  const std::shared_ptr<http::FileSystem>& files() const { return setup_.files; }
  const std::string& cache_dir() const { return setup_.cache_dir; }
  // Posts on the window page's BroadcastChannel `channel` (see appServerSetup::post_to_window);
  // does nothing in a server without a window to post to.
  void post_to_window(std::string_view channel, std::string_view message) const {
    if (setup_.post_to_window) setup_.post_to_window(channel, message);
  }

  // The local VM server's fields, made by the application's first local VM set-up.
  struct LocalVM {
    std::shared_ptr<vmserver::VMServer> vm;
    base::Bytes vm_pub_der;
    std::shared_ptr<storage::Store> vm_store;
    std::string vn_host;
  };
  // Runs `f` with the local VM's fields under their lock, so that one set-up or refresh runs at
  // a time and no reader sees the fields half written. `f` must not call back into the lock.
  template <class F>
  decltype(auto) with_local_vm(F&& f) {
    std::lock_guard lock(vm_mutex_);
    return std::forward<F>(f)(local_vm_);
  }
  // The local VM server as it is now (null before the application set it up); the caller
  // works with the copy without the lock.
  std::shared_ptr<vmserver::VMServer> vm_server() const;
  // The platform host the local VM was set up with (empty before).
  std::string vn_host() const;

  // A VM's SSH connection and the port forwarders carried over it.
  struct VMForwarders {
    std::shared_ptr<ssh::Session> ssh;
    std::vector<std::shared_ptr<tunnels::PortForwarder>> forwarders;
  };
  // Adds a port forwarder carried over the VM's connection; stop() closes it.
  void add_vm_forwarder(const std::string& vm, std::shared_ptr<tunnels::PortForwarder> forwarder);
  // True when no VM has a forwarder (none added, or stop() has closed them).
  bool vm_forwarders_empty() const;

 private:
  const appServerSetup setup_;
  // Its routes hold the server by pointer: the server owns the chain, so the chain never
  // outlives it.
  const http::Handler http_handler_;

  mutable std::mutex forwarders_mutex_;  // guards vm_forwarders_
  std::map<std::string, VMForwarders> vm_forwarders_;
  // Written once by the application's first local VM set-up.
  mutable std::mutex vm_mutex_;  // guards local_vm_
  LocalVM local_vm_;
};

// The route table of `server` alone, without the logger and headers around it.
http::Router application_router(appServer& server);

}  // namespace launcher
