/*
 * Builds a launched application's server and holds the reply helpers its routes share.
 * spawn_application_server opens the bundle, fills in an appServer and lets
 * build_application_handler assemble its chain before anyone else sees the object. A request then
 * passes the route logger, the header manager and the router, which leads to the start page, the
 * configuration script, the "/proxy" routes or the bundle's files. The reply helpers set their
 * headers before the status and the body.
 */
#include "launcher/application_server.h"

#include <array>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/log.h"
#include "launcher/bundle.h"
#include "launcher/header_manager.h"
#include "launcher/route_logger.h"
#include "launcher/varnic_connect.h"
#include "net/http/file_server.h"
#include "net/http/router.h"

namespace launcher {
namespace {

// Shared by the success and error replies, so both announce the same type.
constexpr std::string_view kJSONType = "application/json; charset=utf-8";

// The "/proxy" routes whose handlers are not part of this build.
void not_implemented(http::Request&, http::ResponseWriter& w) {
  w.write_header(501);
  (void)w.write("not implemented");
}

// Route 1: the bundle's start page, copied as it is; the content type is left to the door.
void serve_index(const appServer& server, http::ResponseWriter& w) {
  // A server without files takes the same path as a bundle without a start page: both end in the
  // 404 below.
  auto file = server.files ? server.files->open("/index.html")
                           : base::Result<std::unique_ptr<http::File>>(base::fail("no files"));
  if (!file) {
    http_err(w, "Page Not Found", 404);
    return;
  }
  w.write_header(200);
  std::array<char, 32 * 1024> buf;
  // Copies in pieces of up to 32 KiB, so the page's size does not matter. The status has gone out
  // by now, so a failed read can only end the body, and a failed write ends the copying.
  for (;;) {
    auto n = (*file)->read(buf.data(), buf.size());
    if (!n || *n == 0) break;
    if (!w.write(std::string_view(buf.data(), *n))) break;
  }
  (void)(*file)->close();
}

}  // namespace

base::Result<void> appServer::stop() {
  // close_all cannot fail; a failure of a future manager would be logged here and not returned.
  if (tunManager) tunManager->close_all();
  return {};
}

// Copying the shared pointer under the lock keeps the VM server alive for the caller, even if the
// field changes right after.
std::shared_ptr<vmserver::VMServer> appServer::vm_server() const {
  std::lock_guard lock(vmMutex);
  return VMServer;
}

void build_application_handler(appServer& server, std::string content_security_policy) {
  // The handlers hold the record by plain pointer: the record owns the chain, so the chain
  // never outlives it.
  appServer* self = &server;
  http::Router router;
  router.handle("/", [self](http::Request&, http::ResponseWriter& w) { serve_index(*self, w); }).method("GET");
  // The configuration is read through `self` at request time, so it must be set before the first
  // request, though not before this function runs.
  router.handle("/config.js", [self](http::Request& r, http::ResponseWriter& w) {
    send_as_javascript_variable(*self->configuration, w, r);
  }).method("GET");
  router.handle("/proxy/tunnel/certificate", not_implemented).method("GET");
  router.handle("/proxy/tunnel/info", not_implemented).method("GET").query("id", "");
  router.handle("/proxy/tunnel/info", not_implemented).method("GET");
  router.handle("/proxy/tunnel/forward", not_implemented).method("POST");
  router.handle("/proxy/tunnel/direct", not_implemented).method("POST");
  router.handle("/proxy/tunnel/stop", not_implemented).method("POST");
  router.handle("/proxy/vm/setup", not_implemented).method("POST");
  router.handle("/proxy/vm/ws", not_implemented).methods({"GET", "CONNECT"});
  router.handle("/proxy/vm/refresh", not_implemented).method("POST");
  router.handle("/proxy/drives/providers", not_implemented).method("GET");
  router.handle("/proxy/drives", not_implemented).method("GET");
  router.handle("/proxy/drive/mounted", not_implemented).method("GET");
  router.handle("/proxy/drive", not_implemented).method("POST");
  router.handle("/proxy/drive", not_implemented).method("DELETE");
  // The four names are the ones App::start_oauth accepts; a new provider has to be added in both
  // places.
  for (const char* provider : {"dropbox", "onedrive", "googledrive", "box"}) {
    router.handle(std::string("/proxy/oauth/") + provider, not_implemented).method("GET");
  }
  for (const char* provider : {"dropbox", "onedrive", "googledrive", "box"}) {
    router.handle(std::string("/proxy/oauth/") + provider + "/accesstoken", not_implemented).method("GET");
  }
  router.handle("/proxy/sftp", not_implemented).method("POST");
  router.handle("/proxy/sftprw", not_implemented).method("POST");
  router.handle("/proxy/oauth", not_implemented).method("GET");
  router.handle("/proxy/oauth", not_implemented).method("DELETE");
  // Takes the files as they are now, so `server.files` must be set before the chain is built. The
  // prefix "/" covers every path, which is why it stands after the specific routes.
  router.handle_prefix("/", http::file_server(server.files));

  HeaderManager headers;
  headers.Headers = {
      {"Content-Security-Policy", {std::move(content_security_policy)}},
      {"Cache-Control", {"no-cache", "no-store", "must-revalidate"}},
  };
  headers.Handler = router.handler();
  // The chain is wrapped from the inside out: the router goes into the header manager and that
  // into the logger, so the logger is the first to see a request.
  server.httpHandler = routeLogger("", std::move(headers));
}

base::Result<std::shared_ptr<appServer>> VarnicConnect::spawn_application_server(
    const std::string& bundle_path, std::shared_ptr<LaunchConfig> config) {
  // The bundle is checked first, so a bad one fails before an id is used up or a tunnel manager is
  // made.
  auto files = check_and_open_application_fs(bundle_path);
  if (!files) return base::fail(files.error());

  auto server = std::make_shared<appServer>();
  // fetch_add returns the value before the increment, so launches at the same time still get
  // different ids. A launch that fails further down leaves a gap in the numbering.
  server->id = nextAppID.fetch_add(1);
  server->files = std::move(*files);
  // `config` is empty after the move; later lines must use `server->configuration`. The caller
  // must pass a non-null one, as it is dereferenced below.
  server->configuration = std::move(config);
  server->Webview = Webview;
  server->port = Port;

  auto manager = tunnel::new_manager();
  if (!manager) return base::fail(base::Error::wrap(manager.error(), "failed to initialize TLS tunnel manager"));
  server->tunManager = std::move(*manager);

  auto meta = Cache.get_launcher_meta();
  if (!meta) return base::fail(meta.error());
  auto version = meta->find("version");
  // Metadata without a "version" entry gives an empty version and does not stop the launch. This
  // write also shows in the launcher's view, because the configuration is shared.
  server->configuration->ConnectVersion = version == meta->end() ? std::string() : version->second;

  // Comes last because the policy is computed from the finished configuration and the chain needs
  // the files.
  build_application_handler(*server, content_security_policy(*server->configuration, BaseURL));
  return server;
}

void http_err(http::ResponseWriter& w, std::string_view message, int status) {
  base::log_line(std::to_string(status) + " - " + base::quote(message) + "\n");
  http::write_error(w, message, status);
}

// An error text of "no files" gives {"code":"","error":"no files"} with a length of 30. The code
// is written empty for every error, so the message is what tells them apart.
void send_error_json(http::ResponseWriter& w, const base::Error& err, int status) {
  base::json::Writer out;
  out.begin_object();
  out.key("code");
  out.string("");
  out.key("error");
  out.string(err.text());
  out.end_object();
  auto body = std::move(out).finish();
  // When the error itself cannot be encoded, plain text with both messages is sent. That reply has
  // status 500 whatever `status` the caller asked for.
  if (!body) {
    base::log_line("failed to encode JSON error response: " + body.error().text());
    base::log_line("original error: " + err.text());
    std::string text = "Failed to encode response:\n" + err.text() + "\nAlso failed to encode JSON error response:\n" +
                       body.error().text();
    w.header().set("Content-Type", "text/plain; charset=utf-8");
    w.header().set("Content-Length", std::to_string(text.size()));
    w.write_header(500);
    if (auto ok = w.write(text); !ok) {
      base::log_line("failed to write plain-text error to response: " + ok.error().text());
    }
    return;
  }
  w.header().set("Content-Type", std::string(kJSONType));
  w.header().set("Content-Length", std::to_string(body->size()));
  w.write_header(status);
  // With the status already sent, a failed write cannot be answered any more, so it is only
  // logged.
  if (auto ok = w.write(*body); !ok) base::log_line("failed to write error JSON to response: " + ok.error().text());
}

// Takes the encoder's Result as it is, so send_json needs no error branch of its own. Nothing has
// been written when a failure is seen, which leaves send_error_json free to set status and
// headers.
void send_json_text(http::ResponseWriter& w, const base::Result<std::string>& encoded) {
  if (!encoded) {
    send_error_json(w, encoded.error(), 500);
    return;
  }
  w.header().set("Content-Type", std::string(kJSONType));
  w.header().set("Content-Length", std::to_string(encoded->size()));
  w.write_header(200);
  if (auto ok = w.write(*encoded); !ok) base::log_line("failed to write JSON response: " + ok.error().text());
}

// The text carries the full body followed by the decoder's message, and read_json sends it back to
// the client. The decoder's error is also attached as the cause, so code further up can still
// examine it.
base::Error bad_request_body(std::string_view body, const base::Error& decode_error) {
  return base::Error("bad request body: " + std::string(body) + ": " + decode_error.text()).with_cause(decode_error);
}

}  // namespace launcher
