/*
 * Builds the handler chain of one launched application and takes the application down again. A
 * request passes the route logger, then the header manager, then the route table, which picks a
 * tunnel, VM, drive or account handler or a bundle file. The chain is built once, in the
 * constructor, and its handlers reach the server through a plain pointer. The forwarders and the
 * local VM's fields have separate locks, which the methods here hold just long enough to copy,
 * swap or add.
 */
#include "launcher/appserver/application_server.h"

#include <array>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/log.h"
#include "launcher/appserver/account_routes.h"
#include "launcher/appserver/application_tunnel.h"
#include "launcher/appserver/drive_routes.h"
#include "launcher/appserver/vm_routes.h"
#include "launcher/reply/middleware.h"
#include "launcher/reply/reply.h"
#include "net/http/file_server.h"
#include "net/http/router.h"
#include "net/ssh/session.h"
#include "vmserver/server.h"

namespace launcher {
namespace {

// The bundle's start page, copied as it is; the content type is left to the door.
void serve_index(const appServer& server, http::ResponseWriter& w) {
  auto file = server.files() ? server.files()->open("/index.html")
                           : base::Result<std::unique_ptr<http::File>>(base::fail("no files"));
  if (!file) {
    http_err(w, "Page Not Found", 404);
    return;
  }
  w.write_header(200);
  // The status is already out, so a failed read or write can only cut the page short. A page of 70
  // KiB takes reads of 32, 32 and 6 KiB if each fills the buffer, then an empty read ends the
  // loop.
  std::array<char, 32 * 1024> buf;
  for (;;) {
    auto n = (*file)->read(buf.data(), buf.size());
    if (!n || *n == 0) break;
    if (!w.write(std::string_view(buf.data(), *n))) break;
  }
  (void)(*file)->close();
}

// The chain a server serves: the setup's own when it has one, else the route logger, the
// headers and the server's route table.
http::Handler handler_chain(appServer& server, const appServerSetup& setup) {
  // A given handler replaces the whole chain, so its replies get neither the logging nor the
  // headers set below.
  if (setup.http_handler) return setup.http_handler;
  http::Router router = application_router(server);
  HeaderManager headers;
  headers.headers = {
      {"Content-Security-Policy", {setup.content_security_policy}},
      {"Cache-Control", {"no-cache", "no-store", "must-revalidate"}},
  };
  headers.handler = router.handler();
  return route_logger("", std::move(headers));
}

}  // namespace

appServer::appServer() : appServer(appServerSetup{}) {}

// setup_ is declared before http_handler_ and so is ready when handler_chain reads it. The locks
// and the state they guard are declared later and do not exist yet, so building the chain may keep
// the server's address but must not call methods that lock.
appServer::appServer(appServerSetup setup) : setup_(std::move(setup)), http_handler_(handler_chain(*this, setup_)) {}

base::Result<void> appServer::stop() {
  // A tunnel that could not be closed is gone for the application either way, and one that
  // had already ended by itself (its connection closed) is no error.
  if (setup_.tun_manager) {
    if (auto closed = setup_.tun_manager->close_all(); !closed && !base::has_code(closed.error(), base::kErrClosed)) {
      base::logf("error while closing tunnels: %s", closed.error().text().c_str());
    }
  }
  std::map<std::string, VMForwarders> vms;
  {
    // The map is emptied under the lock and worked through without it, so add_vm_forwarder and
    // vm_forwarders_empty do not wait while connections close.
    std::lock_guard lock(forwarders_mutex_);
    vms.swap(vm_forwarders_);
  }
  for (auto& entry : vms) {
    VMForwarders& machine = entry.second;
    for (const auto& f : machine.forwarders) {
      // A listener that fails to close accepts nothing more either way.
      (void)f->close();
      f->close_connections();
    }
    // All of the VM's forwarders are closed before the first wait, so they wind down side by side,
    // and the SSH connection that carries them is closed only once each is done.
    for (const auto& f : machine.forwarders) f->done().wait();
    if (machine.ssh) machine.ssh->close();
  }
  // The next application must not reach this one's local VM through its window or sockets.
  if (auto local_vm = vm_server()) local_vm->close();
  return {};
}

std::size_t appServer::body_limit(const http::Request& head) {
  // 1 << 20 is 1,048,576 bytes. POST "/proxy/drive" may bring that much, while GET "/proxy/drives"
  // and CONNECT "/proxy/vm/ws" get 0. A new route that takes a body under another method needs
  // adding here.
  constexpr std::size_t kProxyBodyBytes = 1 << 20;
  const bool takes_body = (head.method == "POST" || head.method == "DELETE") && head.path.starts_with("/proxy/");
  return takes_body ? kProxyBodyBytes : 0;
}

std::shared_ptr<vmserver::VMServer> appServer::vm_server() const {
  std::lock_guard lock(vm_mutex_);
  return local_vm_.vm;
}

std::string appServer::vn_host() const {
  std::lock_guard lock(vm_mutex_);
  return local_vm_.vn_host;
}

void appServer::add_vm_forwarder(const std::string& vm, std::shared_ptr<tunnels::PortForwarder> forwarder) {
  std::lock_guard lock(forwarders_mutex_);
  // A VM's first forwarder creates its entry, so no entry is without one and vm_forwarders_empty
  // need only look at the map.
  vm_forwarders_[vm].forwarders.push_back(std::move(forwarder));
}

bool appServer::vm_forwarders_empty() const {
  std::lock_guard lock(forwarders_mutex_);
  return vm_forwarders_.empty();
}

http::Router application_router(appServer& server) {
  // The handlers hold the record by plain pointer: the record owns the chain, so the chain
  // never outlives it.
  appServer* self = &server;
  http::Router router;
  router.handle("/", [self](http::Request&, http::ResponseWriter& w) { serve_index(*self, w); }).method("GET");
  router.handle("/config.js", [self](http::Request& r, http::ResponseWriter& w) {
    send_as_javascript_variable(*self->configuration(), w, r);
  }).method("GET");
  // Adapts a handler that takes the server to the router's two-argument form. Both captures are by
  // value because the returned closure outlives this function.
  auto tunnel_route = [self](void (*handler)(const appServer&, http::Request&, http::ResponseWriter&)) {
    return [self, handler](http::Request& r, http::ResponseWriter& w) { handler(*self, r, w); };
  };
  router.handle("/proxy/tunnel/certificate", tunnel_route(handle_get_tunnel_cert)).method("GET");
  router.handle("/proxy/tunnel/info", tunnel_route(handle_get_tunnel_info)).method("GET").query("id", "");
  router.handle("/proxy/tunnel/info", tunnel_route(handle_get_tunnel_info)).method("GET");
  router.handle("/proxy/tunnel/forward", tunnel_route(handle_tunnel_connect)).method("POST");
  router.handle("/proxy/tunnel/direct", tunnel_route(handle_tunnel_direct)).method("POST");
  router.handle("/proxy/tunnel/stop", tunnel_route(handle_tunnel_close)).method("POST");
  auto vm_route = [self](void (*handler)(appServer&, http::Request&, http::ResponseWriter&)) {
    return [self, handler](http::Request& r, http::ResponseWriter& w) { handler(*self, r, w); };
  };
  router.handle("/proxy/vm/setup", vm_route(handle_vm_setup)).method("POST");
  router.handle("/proxy/vm/ws", vm_route(handle_vm_websocket)).methods({"GET", "CONNECT"});
  router.handle("/proxy/vm/refresh", vm_route(handle_vm_refresh)).method("POST");
  auto drive_route = [self](void (*handler)(const appServer&, storage::DriveManager*, http::Request&,
                                             http::ResponseWriter&)) {
    return [self, handler](http::Request& r, http::ResponseWriter& w) {
      // The drive manager is looked up anew for each request, and the returned temporary lives
      // until the handler has returned, which keeps the plain pointer valid for the call.
      handler(*self, local_drive_manager(*self).get(), r, w);
    };
  };
  router.handle("/proxy/drives/providers", handle_list_storage_providers).method("GET");
  router.handle("/proxy/drives", drive_route(handle_list_drives)).method("GET");
  router.handle("/proxy/drive/mounted", [self](http::Request& r, http::ResponseWriter& w) {
    handle_list_mounted_drives(local_drive_manager(*self).get(), r, w);
  }).method("GET");
  router.handle("/proxy/drive", drive_route(handle_mount)).method("POST");
  router.handle("/proxy/drive", [self](http::Request& r, http::ResponseWriter& w) {
    handle_unmount(local_drive_manager(*self).get(), r, w);
  }).method("DELETE");
  auto server_route = tunnel_route;
  // Each provider has two routes, one to start and one to come back to. Another provider needs its
  // name in both lists and a branch in setup_api_client.
  for (const char* provider : {"dropbox", "onedrive", "googledrive", "box"}) {
    router.handle(std::string("/proxy/oauth/") + provider, server_route(handle_get_auth_token)).method("GET");
  }
  for (const char* provider : {"dropbox", "onedrive", "googledrive", "box"}) {
    router.handle(std::string("/proxy/oauth/") + provider + "/accesstoken", server_route(handle_get_access_token))
        .method("GET");
  }
  router.handle("/proxy/sftp", server_route(handle_create_sftp_ro_client)).method("POST");
  router.handle("/proxy/sftprw", server_route(handle_create_sftp_rw_client)).method("POST");
  router.handle("/proxy/oauth", server_route(handle_get_logged_in_accounts)).method("GET");
  router.handle("/proxy/oauth", server_route(handle_logout)).method("DELETE");
  // This prefix covers every path, so it stands after the specific routes. The files are taken
  // from the server now, while the handlers above go through self on each request.
  router.handle_prefix("/", http::file_server(server.files()));
  return router;
}

}  // namespace launcher
