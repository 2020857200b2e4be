// The window application object: the lifecycle hooks of the main window and the methods bound
// for the window page's scripts. Its request methods run the window's instance of the launcher
// route table in process, into an in-memory writer.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/json/field.h"
#include "net/http/handler.h"
#include "net/http/header.h"
#include "shell/desktop.h"

namespace launcher {

class LauncherState;

// The reply of a request run through the bridge. `status` 0: the handler set none.
struct HTTPReply {
  std::string body;
  int status = 0;
  std::optional<http::Header::Map> header;  // absent when the request could not be built

  static constexpr auto json_fields() {
    return base::Fields{base::json::field("body", &HTTPReply::body), base::json::field("status", &HTTPReply::status),
                        base::json::field("Header", &HTTPReply::header)};
  }
};

class App {
 public:
  // `route_handler` is the window's instance of the launcher route table over `state`.
  App(http::Handler route_handler, LauncherState& state);

  // Lifecycle hooks of the main window.
  void startup(shell::Desktop& window);
  void dom_ready(shell::Desktop& window);
  void shutdown(shell::Desktop& window);
  bool before_close(shell::Desktop& window);
  void on_second_instance_launch(const shell::SecondLaunch& launch);

  // Request methods: never fail as calls; every failure is a reply record.
  HTTPReply http(std::string_view method, std::string_view uri);
  HTTPReply http_w_body(std::string_view method, std::string_view uri, std::string_view body);
  HTTPReply http_binary(std::string_view method, std::string_view uri, std::string_view body_b64);

  void reload();
  void open_url(std::string_view url);
  void mfa_open(std::string_view url);
  // "unsupported provider" for a name other than box, dropbox, googledrive and onedrive;
  // otherwise the provider's sign-in page opens in the system browser.
  base::Result<void> start_oauth(std::string_view provider);
  // Writes the text to a private "Varnic-*.rdp" file in the temporary folder, removed 30 s
  // later, and opens it with the default application.
  base::Result<void> start_rdp(std::string_view text);
  // Asks where to save, then writes the bytes there (mode 0644). False when the user cancelled
  // the dialog.
  base::Result<bool> save_file(const std::string& bytes, std::string_view name);
  base::Result<void> show_dialog();
  // Hands the VM-control connection to the running application's local VM server.
  base::Result<void> connect();
  base::Result<void> stop_app();
  void check_for_updates_and_install();
  void set_version(std::string_view version);

  // The one table of bound methods, by name, converting the page's JSON arguments and results
  // (bound_methods.cpp). A method whose operation fails with a reason the page expects as a
  // text result answers that text; "" means success.
  std::map<std::string, shell::BoundMethod> bound_methods();

  shell::Desktop* window() const { return window_.load(); }

 private:
  HTTPReply run(std::string_view method, std::string_view uri, std::string body, std::string content_type);

  std::atomic<shell::Desktop*> window_{nullptr};
  http::Handler route_handler_;
  LauncherState& state_;
};

// "Creating new App" on standard output, then the App.
std::unique_ptr<App> new_webview_app(http::Handler route_handler, LauncherState& state);

}  // namespace launcher
