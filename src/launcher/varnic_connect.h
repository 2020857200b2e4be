// The launcher server: the one object that owns the program's shared state and answers the
// local HTTP API through every door (the TCP listener, the window's asset handler and the
// window's bound methods). It assembles the launcher's parts; the routes and the window
// application act on its state through the LauncherState it hands them.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "net/http/handler.h"
#include "net/http/server.h"

namespace shell {
class InstanceLock;
}

namespace launcher {

class App;
class LauncherState;
struct DoorRouteTable;

class VarnicConnect {
 public:
  struct Options {
    // The program runs with its desktop window (the launched application inside it).
    bool webview = true;
    // The cache folder: cache.db, installed bundles, the log.
    std::string cache_dir;
    // Debug options: a folder served instead of the embedded launcher front end, and one served
    // instead of every bundle's files. Empty for none.
    std::string frontend_dir;
    std::string app_files_dir;
    // The command-line arguments (without the program's name) an updated build starts with.
    std::vector<std::string> args;
  };

  // The secret, the cache folder with its database, the listeners, the front end's files.
  // Failures end the process.
  static std::unique_ptr<VarnicConnect> create(Options options);
  ~VarnicConnect();

  VarnicConnect(const VarnicConnect&) = delete;
  VarnicConnect& operator=(const VarnicConnect&) = delete;

  // The preferred port when it lies in 8080..8090, else the first free one of 8080..8089.
  base::Result<http::Listener> find_port_and_listen();
  // Takes the TCP door's listener and prints its address: a client may connect at once, and its
  // connection waits in the listener's queue until serve() answers it.
  void open_door(http::Listener listener);
  // Prints the front end's address (or, unless `no_browser`, opens it in the browser), then
  // serves the door's route table until the listener is closed. After open_door().
  base::Result<void> serve(bool no_browser);
  void on_user_reactivate(bool no_browser);
  // Opens `url` in the browser of the settings, else with the default browser opener; waits
  // for the browser's command to end. Failures are logged only.
  void open_preferred_browser(std::string_view url);
  // Removes what installs interrupted in an earlier run left in the cache folder. Only once this
  // instance holds the single-instance lock: a second launch must not touch the files of the
  // instance that runs.
  void clean_cache_folder();
  // A new instance of the route table for the window's doors (no secret needed there).
  http::Handler webview_handler();
  // Which requests of the window's page the route table reads as their bodies arrive.
  std::function<bool(const http::Request& head)> webview_stream_body();
  // The window application over this launcher, its requests going through `route_handler`.
  std::unique_ptr<App> new_window_app(http::Handler route_handler);

  // The single-instance lock the program holds, which a self-update hands to its new copy.
  void set_instance_lock(std::shared_ptr<shell::InstanceLock> lock);

  // The TCP door's port, 0 before find_port_and_listen().
  int port() const;
  // "http://127.0.0.1:<port>", "" before find_port_and_listen().
  std::string base_url() const;
  // The front end's address with the secret, "" before open_door().
  std::string url() const;

 private:
  explicit VarnicConnect(std::unique_ptr<LauncherState> state);
  static http::ServerOptions door_options(std::uint16_t port, const DoorRouteTable& routes);

  std::unique_ptr<LauncherState> state_;
  std::string url_;  // fixed by open_door() before the TCP door answers

  std::mutex listener_mu_;  // guards listener_
  std::shared_ptr<http::Listener> listener_;
};

}  // namespace launcher
