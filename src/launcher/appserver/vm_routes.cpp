/*
 * Creates the application's local VM server on demand, records the users who set it up, and serves
 * WebSockets and drive refreshes from it. Set-up has to come first: the other two routes answer
 * 424 until a server exists. Set-up and refresh work on the LocalVM fields inside with_local_vm,
 * while the WebSocket route takes only a shared pointer to the server, so a long connection does
 * not hold those fields.
 */
#include "launcher/appserver/vm_routes.h"

#include <cstdio>
#include <filesystem>
#include <memory>

#include "base/json/writer.h"
#include "base/log.h"
#include "crypto/keys.h"
#include "crypto/rsa.h"
#include "launcher/appserver/application_server.h"
#include "launcher/reply/reply.h"
#include "net/ws/connection.h"
#include "shell/paths.h"
#include "storage/files/registry.h"
#include "storage/store/store.h"
#include "vmcontrol/secure/websocket_conn.h"
#include "vmserver/fileops/remote_file_operator.h"
#include "vmserver/localdrives.h"
#include "vmserver/server.h"

namespace launcher {
namespace {

// Writes by length because a string_view need not end in a null character, and flushes so that the
// text appears at once even when stdout is a pipe. No newline is added; callers supply their own.
void print(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// The drive and link folders of one application's local VM, in a folder of its own under the
// cache folder (never one an earlier launch left with its drives' files and links), which is
// the owner's alone however the VM's drives reach it.
base::Result<storage::HostPaths> host_paths_of(const appServer& server) {
  auto root = shell::new_numbered_folder(server.cache_dir() + "/local-vm", server.id());
  if (!root) return base::fail(root.error());
  // Filled by position. The drive and link folders lie under this launch's own root, whereas the
  // last entry is the cache folder itself.
  storage::HostPaths paths{*root + "/drives", "/dev", *root + "/accessDirectories", server.cache_dir()};
  std::error_code ec;
  std::filesystem::create_directories(paths.drives, ec);
  std::filesystem::create_directories(paths.access_directories, ec);
  return paths;
}

}  // namespace

// Builds everything in local variables and fills `local` only at the end, so a failed attempt
// leaves `local.vm` null and the next set-up starts afresh.
base::Result<void> create_local_vm(const appServer& server, appServer::LocalVM& local, const std::string& host,
                                   const vmcontrol::UserInfo& owner) {
  print("Making DB");
  auto store = storage::Store::make_store_for_connect(storage::persist_memory_dsn(server.id()),
                                                      storage::temp_memory_dsn(server.id()), nullptr);
  if (!store) return base::fail(base::Error::wrap(store.error(), "failed to create store"));
  print("DB created");
  // Made in both modes: the webview server is not given the key, but the set-up reply carries its
  // public half either way.
  auto key = crypto::gen_key_rsa();
  if (!key) return base::fail(base::Error::wrap(key.error(), "failed to generate key"));

  vmserver::LocalVMOptions options;
  auto host_paths = host_paths_of(server);
  if (!host_paths) return base::fail(base::Error::wrap(host_paths.error(), "failed to make the local VM's folder"));
  options.host_paths = std::move(*host_paths);
  std::shared_ptr<vmserver::VMServer> vm =
      server.webview() ? vmserver::new_webview_server(*store, owner, host, options)
                     : vmserver::new_websocket_server(*store, owner, host, *key, options);
  auto der = crypto::pub_key_to_der(key->public_key());
  if (!der) {
    // The server already exists at this point, so it is closed before this early return drops it.
    vm->close();
    return base::fail(base::Error::wrap(der.error(), "failed to DER encode server key"));
  }
  // Placed after the last step that can fail, so an abandoned set-up registers nothing.
  vmserver::fileops::register_remote_file_operators(storage::files::file_operator_registry());

  // From here on nothing fails, so the fields are set together: a non-null `vm` means that the
  // store and the public key are there too, which set-up and refresh rely on.
  local.vm = std::move(vm);
  local.vm_pub_der = std::move(*der);
  local.vm_store = std::move(*store);
  local.vn_host = host;
  print("Server created \n\n");
  return {};
}

namespace {

// "/proxy/vm/setup" with the local VM's fields held.
void setup_local_vm(const appServer& server, appServer::LocalVM& local, http::Request& r, http::ResponseWriter& w) {
  setupBody body;
  if (!read_json(w, r, body)) return;

  vmcontrol::UserInfo owner;
  owner.id = body.user_id;
  owner.public_key_der = body.public_key_der;
  // Every user who sets up gets this role and these permissions, not just the one whose request
  // makes the server.
  owner.role = vmcontrol::RoleManager;
  owner.permissions = vmcontrol::PermDrives | vmcontrol::PermFiles | vmcontrol::PermDownloadFiles |
                      vmcontrol::PermUploadFiles | vmcontrol::PermAccessDirectories;

  // The host matters only while there is no server. A later set-up may leave it blank, and a
  // different one is ignored.
  if (!local.vm) {
    if (body.varnic_host.empty()) {
      http_err(w, "varnicHost field is blank", 400);
      return;
    }
    if (auto made = create_local_vm(server, local, body.varnic_host, owner); !made) {
      http_err(w, "error initializing local VM: " + made.error().text(), 500);
      return;
    }
  }
  // The store works on a copy, so setup_home_place below gets `owner` exactly as built above.
  vmcontrol::UserInfo recorded = owner;
  if (auto r2 = local.vm_store->user_create_or_update_permissions(recorded); !r2) {
    print("failed to add user permissions: " + r2.error().text() + "\n");
    http_err(w, "failed to add user permissions", 500);
    return;
  }
  // A missing home place does not fail the set-up: it is logged and the key is still sent.
  if (auto home = vmserver::setup_home_place(*local.vm_store, owner); !home) {
    base::logf("failed to setup place for user home: %s", home.error().text().c_str());
  }
  auto encoded = base::json::encode(setupReply{local.vm_pub_der});
  if (!encoded) {
    http_err(w, "failed to encode response", 500);
    return;
  }
  // The newline is part of the body, so it is added before the length is taken: 40 bytes of JSON
  // give a Content-Length of 41.
  std::string text = *encoded + "\n";
  w.header().set("Content-Type", "application/json; charset=utf-8");
  w.header().set("Content-Length", std::to_string(text.size()));
  w.write_header(200);
  (void)w.write(text);
}

}  // namespace

void handle_vm_setup(appServer& server, http::Request& r, http::ResponseWriter& w) {
  server.with_local_vm([&](appServer::LocalVM& local) { setup_local_vm(server, local, r, w); });
}

void handle_vm_websocket(appServer& server, http::Request& r, http::ResponseWriter& w) {
  // Holding this shared pointer keeps the server alive until the connection has ended.
  std::shared_ptr<vmserver::VMServer> vm = server.vm_server();
  if (!vm) {
    http_err(w, "no local VM server available", 424);
    return;
  }
  auto upgraded = w.hijack_websocket(r);
  if (!upgraded) {
    base::logf("websocket upgrade failed: %s", upgraded.error().text().c_str());
    // A status of 0 means the error carries none, and 400 stands in for it.
    const int status = upgraded.error().http_status() != 0 ? upgraded.error().http_status() : 400;
    // Once a header has gone out, a second reply would corrupt the response, so the failure is
    // then only logged.
    if (!w.wrote_header()) http_err(w, upgraded.error().text(), status);
    return;
  }
  auto socket = vmcontrol::websocket_conn_over(std::move(*upgraded));
  if (auto served = vm->handoff_conn(nullptr, socket); !served) {
    base::logf("ws connection closed: %s", served.error().text().c_str());
    // A server that refused the socket leaves it open: it is told why it goes.
    (void)socket->write_message(vmcontrol::kCloseMessage, vmcontrol::format_close_message(1011, ""));
    // Comes after the close message, which could not be sent on a closed socket. Code 1011 in that
    // message is the WebSocket code for an internal server error.
    socket->close();
  }
}

void handle_vm_refresh(appServer& server, http::Request&, http::ResponseWriter& w) {
  server.with_local_vm([&](appServer::LocalVM& local) {
    // This check covers the store as well, since create_local_vm sets both together.
    if (!local.vm) {
      http_err(w, "no local VM server available", 424);
      return;
    }
    // Without a window the drives come only now, and with them the owner's "Home" rule.
    if (auto refreshed = vmserver::refresh_drive_information(*local.vm->get_drive_manager(), local.vm_store.get());
        !refreshed) {
      http_err(w, "failed to refresh drive information", 500);
      return;
    }
    w.write_header(204);
  });
}

}  // namespace launcher
