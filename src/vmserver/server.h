// The local VM server of one launched application: the VM-control services over one store, the
// user's own computer as its drive, and the connection the application's web code reaches them
// through. Two variants share the interface: the window-event server, served through the
// window's "webview:request" and "webview:reply" events, and the WebSocket server, which serves
// each handed-over socket through the secure channel, for a launcher without a window.
//
// The service table is complete when the constructor returns and is only read afterwards, by
// every request thread. Hand-offs and close may come from any thread.
#pragma once

#include <functional>
#include <memory>
#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"
#include "crypto/keys.h"
#include "storage/drives/host_paths.h"
#include "vmcontrol/requests/handler.h"
#include "vmcontrol/wire/user_records.h"
#include "vmserver/localdrives.h"

namespace shell {
class Desktop;
}
namespace storage {
class DriveManager;
class Store;
}  // namespace storage
namespace vmcontrol {
class WebSocketConn;
}

namespace vmserver {

// Makes one request service; an error leaves the namespace to the service-failed handler.
using ServiceConstructor = std::function<base::Result<std::shared_ptr<vmcontrol::Handler>>()>;

class VMServer {
 public:
  VMServer() = default;
  VMServer(const VMServer&) = delete;
  VMServer& operator=(const VMServer&) = delete;
  virtual ~VMServer() = default;

  // Runs the constructor at once; a second registration of a namespace replaces the first.
  // Meant for construction only: the table is read without a lock afterwards.
  virtual void add_service(const std::string& name, const ServiceConstructor& make) = 0;
  virtual std::shared_ptr<storage::DriveManager> get_drive_manager() = 0;
  // Hands over the application's connection: the window (for the window-event server) or the
  // socket (for the WebSocket server, which serves it until it ends and returns why it ended).
  // Either may be absent; the variant that needs the missing one refuses.
  virtual base::Result<void> handoff_conn(shell::Desktop* window, std::shared_ptr<vmcontrol::WebSocketConn> socket) = 0;
  // Stops serving for good: the window-event server drops its subscription, the WebSocket
  // server closes its sockets with 1001. Later hand-offs are refused.
  virtual void close() = 0;
  // The service table by namespace.
  virtual const vmcontrol::HandlerMap& services() const = 0;
};

struct LocalVMOptions {
  // Where drives are mounted and access-directory links made; never the machine's own folders.
  storage::HostPaths host_paths;
  // The home folder of the user who runs the program (default: the shell's).
  HomeLookup home;
  // Where the lines meant for standard output go (default: standard output).
  std::function<void(std::string_view line)> print;
};

// Records the owner, puts "My Computer" in place of every drive and sets up the owner's home
// access directory; failures of those three steps are printed or logged, never returned.
std::shared_ptr<VMServer> new_webview_server(std::shared_ptr<storage::Store> store, vmcontrol::UserInfo owner,
                                             std::string platform_host, LocalVMOptions options = {});

// The places of the WebSocket server's connections, shared so that no VM user, nor sockets that
// have not shown whose they are, can keep another user out:
// - a socket whose handshake's hello has not yet shown its user holds one of
//   kHandshakingConnections; when all are held, the one held longest is closed for the newcomer,
//   so sockets that never send a hello cannot hold places (an honest hello comes at once);
// - from its hello on, a connection counts against its user: kUserConnections each, the VM's
//   owner's its own, and all other users together at most kOtherUsersConnections (four users'
//   worth). A connection beyond them is closed with 1008 at its hello, before its keys are made.
// In all at most 384, within the door's 448 places for upgraded sockets, so the owner is always
// served on a fresh connection while it holds fewer than kUserConnections.
inline constexpr std::size_t kUserConnections = 64;
inline constexpr std::size_t kOtherUsersConnections = 4 * kUserConnections;
inline constexpr std::size_t kHandshakingConnections = 64;

// The same services without the three set-up steps; `signing_key` signs the secure handshake.
std::shared_ptr<VMServer> new_websocket_server(std::shared_ptr<storage::Store> store, vmcontrol::UserInfo owner,
                                               std::string platform_host, crypto::PrivateKey signing_key,
                                               LocalVMOptions options = {});

}  // namespace vmserver
