// One launched application behind its own handler chain: the bundle's files, "/config.js" with
// the launch configuration, and the "/proxy" routes through which the application reaches the
// local VM server, storage accounts and tunnels. The launcher keeps the running one and hands it
// every request outside "/connect" and "/swagger".
//
// An appServer is complete before it becomes the running application and is then shared by
// every request thread; a request under way keeps it alive after the launcher has dropped it.
// Only the local VM server's fields change afterwards, under vmMutex.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "base/json/reader.h"
#include "base/json/writer.h"
#include "launcher/launch_config.h"
#include "launcher/tunnel_manager.h"
#include "net/http/file_system.h"
#include "net/http/handler.h"

namespace vmserver {
class VMServer;
class UserManagerInterface;
}  // namespace vmserver
namespace vmcontrol {
class Store;
}  // namespace vmcontrol

namespace launcher {

class appServer {
 public:
  appServer() = default;
  appServer(const appServer&) = delete;
  appServer& operator=(const appServer&) = delete;

  // Serves one request through the handler chain.
  void serve_http(http::Request& r, http::ResponseWriter& w) const { httpHandler(r, w); }

  // Closes the application's tunnels (and refuses new ones). Never fails.
  base::Result<void> stop();

  // The local VM server as it is now (null before the application set it up), read under
  // vmMutex; the caller works with the copy without the lock.
  std::shared_ptr<vmserver::VMServer> vm_server() const;

  // Fixed by spawn_application_server.
  std::uint32_t id = 0;
  // Shared with the launcher, which reads it for "/connect/running".
  std::shared_ptr<LaunchConfig> configuration;
  http::Handler httpHandler;
  std::shared_ptr<tunnel::Manager> tunManager;
  // The registry of connected storage accounts (none in this build).
  std::shared_ptr<vmserver::UserManagerInterface> oauthManager;
  int port = 0;
  bool Webview = false;
  // The bundle's files.
  std::shared_ptr<http::FileSystem> files;

  // Written once by the application's first local VM set-up.
  mutable std::mutex vmMutex;  // guards VMServer, vmPubDER, vmStore, vnHost
  std::shared_ptr<vmserver::VMServer> VMServer;
  base::Bytes vmPubDER;
  std::shared_ptr<vmcontrol::Store> vmStore;
  std::string vnHost;
};

// Builds the handler chain of `server` over its files and configuration: a route logger, the
// header manager with `content_security_policy` and the three Cache-Control values, then the
// route table. Exposed for tests; spawn_application_server calls it.
void build_application_handler(appServer& server, std::string content_security_policy);

// --- Reply functions shared by the application server's routes. ---

// Logs "<status> - <quoted message>" and answers the plain-text error: the status,
// "text/plain; charset=utf-8", "X-Content-Type-Options: nosniff", the message and a line feed.
void http_err(http::ResponseWriter& w, std::string_view message, int status);

// Answers {"code":"","error":<the error's text>} with the status, "application/json;
// charset=utf-8" and the body's length.
void send_error_json(http::ResponseWriter& w, const base::Error& err, int status);

// Answers already encoded JSON (or the encoder's failure) with status 200, "application/json;
// charset=utf-8" and the body's length.
void send_json_text(http::ResponseWriter& w, const base::Result<std::string>& encoded);

// Answers `value` as compact JSON with status 200; an encoding failure is answered 500 through
// send_error_json.
template <typename T>
void send_json(http::ResponseWriter& w, const T& value) {
  send_json_text(w, base::json::encode(value));
}

// The error of a request body that is not JSON of the expected shape, as read_json answers it:
// "bad request body: <body>: <decoder's message>".
base::Error bad_request_body(std::string_view body, const base::Error& decode_error);

// Fills `dest` from the request body. A body that does not decode is answered 400 through
// send_error_json and returned as the error; the reply is then complete.
template <typename T>
base::Result<void> read_json(http::ResponseWriter& w, const http::Request& r, T& dest) {
  if (auto ok = base::json::decode(r.body, dest); !ok) {
    base::Error err = bad_request_body(r.body, ok.error());
    send_error_json(w, err, 400);
    return base::fail(err);
  }
  return {};
}

}  // namespace launcher
