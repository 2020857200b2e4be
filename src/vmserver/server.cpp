/*
 * Builds the VM-control services over one store and serves them to an application through window
 * events or through WebSocket connections. make_parts gathers the inputs, assemble creates the
 * managers in dependency order and fills the handler table, and the finished LocalVMParts moves
 * into one of two VMServer variants. The webview variant returns from a hand-off at once and sends
 * later window events to the newest connection record. The WebSocket variant serves each socket on
 * the thread that hands it over, until the connection ends. Each variant guards its connection
 * state with a mutex but reads the parts without it, so services must be registered before the
 * first hand-off.
 */
#include "vmserver/server.h"

#include <algorithm>
#include <cstdio>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "base/log.h"
#include "base/time.h"
#include "shell/desktop.h"
#include "storage/drives/drive_manager.h"
#include "storage/drives/mount_manager.h"
#include "storage/store/store.h"
#include "vmcontrol/requests/platform_client.h"
#include "vmcontrol/secure/handshake.h"
#include "vmcontrol/secure/secure_conn.h"
#include "vmcontrol/secure/websocket_conn.h"
#include "vmcontrol/users/driver.h"
#include "vmcontrol/users/users_manager.h"
#include "storage/accessmanager/manager.h"
#include "storage/service/file_system.h"
#include "vmserver/services/access_directories.h"
#include "vmserver/services/core.h"
#include "vmserver/services/drives.h"
#include "vmserver/services/fs.h"
#include "vmserver/services/service_failed.h"
#include "vmserver/services/store_users.h"
#include "vmserver/services/um.h"
#include "vmserver/webview/webview_connection.h"

namespace vmserver {
namespace {

void print_line(const LocalVMOptions& options, std::string_view line) {
  if (options.print) {
    options.print(line);
    return;
  }
  // A string_view need not end in a zero byte, so the length is passed as the precision.
  std::printf("%.*s\n", static_cast<int>(line.size()), line.data());
  // Standard output is usually fully buffered when it is a pipe, and a launcher reading it would
  // otherwise see the line late.
  std::fflush(stdout);
}

// The mount manager's one look-up, answered by the store.
class DeviceLookup : public storage::DriveByDeviceStore {
 public:
  explicit DeviceLookup(std::shared_ptr<storage::Store> store) : store_(std::move(store)) {}
  base::Result<storage::Drive> get_drive_by_device_name(const std::string& device_name) override {
    return store_->get_drive_by_device_name(device_name);
  }

 private:
  std::shared_ptr<storage::Store> store_;
};

// The um service's calls on the access-directory manager.
services::UserHomeDirectories home_directories_of(std::shared_ptr<storage::accessmanager::AccessDirectoriesManager> m) {
  services::UserHomeDirectories calls;
  // Each closure holds its own reference to the manager, which therefore lives as long as the
  // calls do.
  calls.create_access_directory = [m](const storage::CreateAccessDirectoryParams& p) {
    return m->create_access_directory(p);
  };
  calls.delete_user_home_access_directory = [m](const std::string& user_id) {
    return m->delete_user_home_access_directory(user_id);
  };
  calls.fix_entries_of_deleted_user = [m](const std::string& owner_id, const std::string& owner_name,
                                          const std::string& deleted_user_id) {
    return m->fix_entries_of_deleted_user(owner_id, owner_name, deleted_user_id);
  };
  return calls;
}

// What both variants are made of.
struct LocalVMParts {
  // Shared, so that a webview connection can hold the table itself.
  std::shared_ptr<vmcontrol::HandlerMap> handlers = std::make_shared<vmcontrol::HandlerMap>();
  std::shared_ptr<vmcontrol::UserInfo> owner;
  std::shared_ptr<storage::Store> store;
  std::shared_ptr<storage::DriveManager> drive_manager;
  std::shared_ptr<vmcontrol::UsersManager> users_manager;
  std::string vn_host;
  LocalVMOptions options;

  // A constructor that fails still fills its name, with a handler made from the error, so one
  // broken service neither stops the others nor leaves a gap in the table.
  void add_service(const std::string& name, const ServiceConstructor& make) {
    auto made = make();
    if (!made) {
      (*handlers)[name] = services::new_service_failed_handler(made.error());
      return;
    }
    (*handlers)[name] = std::move(*made);
  }
};

// Steps shared by both variants: the managers, then the five services.
void assemble(LocalVMParts& p, std::shared_ptr<vmcontrol::UserManagementDriver> users_driver) {
  // The managers are built in the order they need each other: the mount manager goes into the
  // drive manager, that one into the access-directory manager, and both of these into the file
  // system.
  auto mount_manager = storage::new_mount_manager({}, std::make_shared<DeviceLookup>(p.store));
  p.drive_manager = storage::new_drive_manager(
      p.store, mount_manager, p.store, *p.owner, p.options.host_paths,
      [store = p.store](const std::string& drive_id) -> base::Result<bool> {
        // Tells the drive manager whether a drive has rules. The store is asked directly because
        // the access-directory manager is made later and itself needs the drive manager.
        auto rules = store->get_access_directories_for_drive(drive_id);
        if (!rules) return base::fail(rules.error());
        return !rules->empty();
      });
  std::shared_ptr<storage::accessmanager::AccessDirectoriesManager> access_directories =
      storage::accessmanager::new_access_directories_manager(p.store, storage::access_directory_drives(p.drive_manager),
                                                          p.store, p.options.host_paths);
  auto users = services::store_users(p.store);
  std::shared_ptr<storage::service::FileSystem> file_system =
      storage::service::new_file_system(p.drive_manager, storage::service::governing_directories_of(access_directories),
                                        users, p.store, *p.owner, {p.options.host_paths.program});
  // The webview variant passes a null driver here; the WebSocket variant passes a real one.
  p.users_manager = vmcontrol::new_users_manager(std::move(users_driver), p.store, p.store, vmcontrol::AddUserOpts{});
  // Role changes and registrations put users into "Managers" and "Everybody": without the
  // groups every role change fails with "group-dne". A failure leaves the other services usable.
  if (auto r = p.users_manager->sync_native_groups(); !r) {
    base::logf("failed to sync native groups: %s", r.error().text().c_str());
  }

  // Capturing locals by reference works here because add_service runs the constructor before it
  // returns; what a service keeps must be handed over by value.
  p.add_service("accessDirectories", [&]() -> base::Result<std::shared_ptr<vmcontrol::Handler>> {
    return services::new_access_directories_handler(access_directories, p.drive_manager, p.store);
  });
  p.add_service("drives", [&]() -> base::Result<std::shared_ptr<vmcontrol::Handler>> {
    return services::new_drive_handler(p.drive_manager, [store = p.store]() -> base::Result<std::string> {
      // Looked up at each call, so a change of the recorded owner is noticed. A store without an
      // owner gives an empty id, not an error.
      auto owner = store->get_vm_owner();
      if (!owner) return base::fail(owner.error());
      return *owner ? (*owner)->id : std::string();
    });
  });
  p.add_service("fs", [&]() -> base::Result<std::shared_ptr<vmcontrol::Handler>> {
    return services::new_fs_handler(file_system, users);
  });
  p.add_service("um", [&]() -> base::Result<std::shared_ptr<vmcontrol::Handler>> {
    // The owner's id is fixed here for the life of the service, unlike in "drives", which asks the
    // store each time.
    return services::new_user_management_handler(p.owner->id, home_directories_of(access_directories),
                                                 p.drive_manager, p.users_manager);
  });
  // Registered last, because core copies the names and methods it finds at this moment: a service
  // added afterwards would work but be absent from its list.
  p.add_service("core", [&p]() -> base::Result<std::shared_ptr<vmcontrol::Handler>> {
    services::CoreOptions o;
    // A callable that does nothing: an unforced stop request gets its reply and the server keeps
    // running.
    o.stopper = [] {};
    // Turns an absent primary drive into an error. Core looks only at whether the result has a
    // value, so a failed look-up and a missing drive both read as "not attached".
    o.primary_drive = [drives = p.drive_manager]() -> base::Result<storage::Drive> {
      auto primary = drives->get_primary_drive();
      if (!primary) return base::fail(primary.error());
      if (!*primary) return base::fail("no primary drive found");
      return **primary;
    };
    o.repair_db = [store = p.store](vmcontrol::IRunCommand& runner) { return store->repair_db(runner); };
    auto core = services::CoreHandler::create(std::move(o));
    // Read while the table is still without "core": the service lists the others only.
    core->add_services(*p.handlers);
    return core;
  });
}

// Serves one window. The mutable state sits behind a shared pointer, so that the event callback
// can hold it weakly and find out when the server is gone. A new hand-off replaces the connection
// record, while the event subscription is made once and kept until close().
class WebviewVMServer final : public VMServer {
 public:
  explicit WebviewVMServer(LocalVMParts parts) : state_(std::make_shared<State>()) {
    state_->parts = std::move(parts);
  }
  // An earlier explicit close() makes this one return at once.
  ~WebviewVMServer() override { close(); }

  void add_service(const std::string& name, const ServiceConstructor& make) override {
    state_->parts.add_service(name, make);
  }
  std::shared_ptr<storage::DriveManager> get_drive_manager() override { return state_->parts.drive_manager; }
  const vmcontrol::HandlerMap& services() const override { return *state_->parts.handlers; }

  // Builds a platform client and an owner session for the window, then makes the new record the
  // current one. It returns without waiting for requests; the socket argument is ignored.
  base::Result<void> handoff_conn(shell::Desktop* window, std::shared_ptr<vmcontrol::WebSocketConn>) override {
    if (window == nullptr) return base::fail("no window context for the window-event connection");
    const LocalVMParts& p = state_->parts;
    auto client = vmcontrol::new_platform_client(p.vn_host);
    if (!client) {
      // The error is printed as well as returned, so the line appears even if the caller drops the
      // result.
      print_line(p.options, client.error().text());
      return base::fail(base::Error::wrap(client.error(), "Failed to create new varnic client "));
    }
    auto session = std::make_shared<vmcontrol::Session>();
    session->id = "me";
    session->connected = base::Time::now();
    session->last_action = session->connected;
    // The session shares the owner record with the parts instead of copying it.
    session->user = p.owner;
    auto record = WebviewConnection::create(p.handlers, std::move(session), std::move(*client), p.options.print);
    record->attach(*window);

    // The closed check, the swap and the first subscription share one lock. Otherwise close()
    // could run between them and leave a subscription that nobody removes.
    std::lock_guard lock(state_->mu);
    if (state_->closed) return base::fail("the local VM server is closed");
    state_->connection = std::move(record);
    // A non-null window also means that the subscription exists, so later hand-offs only swap the
    // record.
    if (state_->window == nullptr) {
      // One subscription for the server's life; each delivery takes the record in place then.
      std::weak_ptr<State> weak = state_;
      state_->window = window;
      // A strong capture would keep the state and all services alive for as long as the window
      // holds the callback.
      state_->subscription = window->on_event("webview:request", [weak](std::string_view data) {
        auto state = weak.lock();
        if (!state) return;
        // The record is copied under the lock and used outside it. The copy keeps it alive if a
        // hand-off replaces it meanwhile, and a request that leads back to close() does not lock
        // the same mutex twice.
        std::shared_ptr<WebviewConnection> current;
        {
          std::lock_guard held(state->mu);
          current = state->connection;
        }
        if (current) current->on_request_event(data);
      });
    }
    return {};
  }

  void close() override {
    std::lock_guard lock(state_->mu);
    // Makes close() repeatable: the subscription is removed once.
    if (state_->closed) return;
    state_->closed = true;
    if (state_->window != nullptr) state_->window->off_event(state_->subscription);
    // A delivery already under way has its own reference, so the record lasts until that delivery
    // ends.
    state_->connection.reset();
  }

 private:
  struct State {
    LocalVMParts parts;  // written during construction only
    std::mutex mu;  // guards connection, window, subscription, closed
    // Null before the first hand-off and after close(); events arriving then are dropped.
    std::shared_ptr<WebviewConnection> connection;
    shell::Desktop* window = nullptr;
    shell::EventSubscription subscription = 0;
    bool closed = false;
  };
  std::shared_ptr<State> state_;
};

// Serves many sockets, each on its caller's thread. A socket is in live_ for its whole hand-off.
// It starts in handshaking_ and moves to a count in per_user_ once admit() accepts its user;
// leave() gives that count back. The mutex is held for these book-keeping steps only, never while
// a socket is served or closed.
class WebSocketVMServer final : public VMServer {
 public:
  WebSocketVMServer(LocalVMParts parts, crypto::PrivateKey key) : parts_(std::move(parts)), key_(std::move(key)) {}
  ~WebSocketVMServer() override { close(); }

  void add_service(const std::string& name, const ServiceConstructor& make) override { parts_.add_service(name, make); }
  std::shared_ptr<storage::DriveManager> get_drive_manager() override { return parts_.drive_manager; }
  const vmcontrol::HandlerMap& services() const override { return *parts_.handlers; }

  // Blocks until the connection ends and returns the reason, so the caller needs a thread per
  // socket.
  base::Result<void> handoff_conn(shell::Desktop*, std::shared_ptr<vmcontrol::WebSocketConn> socket) override {
    if (!socket) return base::fail("no WebSocket connection to serve");
    // Picked under the lock but closed after it, since closing can wait for the peer and would
    // hold up the other hand-offs.
    std::shared_ptr<vmcontrol::WebSocketConn> oldest;
    {
      std::lock_guard lock(mu_);
      if (closed_) return base::fail("the local VM server is closed");
      // With 64 sockets waiting, the 65th pushes out the front one and the list stays at 64.
      // Leaving the list is also how admit() learns that a socket was displaced.
      if (handshaking_.size() >= kHandshakingConnections) {
        oldest = std::move(handshaking_.front());
        handshaking_.pop_front();
      }
      handshaking_.push_back(socket);
      // A displaced socket stays in live_ until its own hand-off call returns and erases it.
      live_.insert(socket);
    }
    if (oldest) {
      base::logf("closing the VM-control connection that has waited longest for its hello: %zu wait at most",
                 kHandshakingConnections);
      oldest->close();
    }
    auto result = serve(socket);
    // Reached on every outcome of serve(), so a refused or failed handshake does not leave the
    // socket open.
    socket->close();
    std::lock_guard lock(mu_);
    live_.erase(socket);
    // Does nothing for a socket that was admitted or displaced; it matters when the handshake
    // ended before the user was known.
    handshaking_.remove(socket);
    return result;
  }

  void close() override {
    std::vector<std::shared_ptr<vmcontrol::WebSocketConn>> sockets;
    {
      // Setting the flag and copying the set under one lock leaves no gap: a concurrent hand-off
      // is either in the copy or refused. The lock is released before the closing, because the
      // serving threads need it to finish their own clean-up.
      std::lock_guard lock(mu_);
      closed_ = true;
      sockets.assign(live_.begin(), live_.end());
    }
    // Every peer is told first, and then one wait serves all their answers, on this thread:
    // stopping takes one close's wait at most, however many peers there are and whether they
    // answer.
    vmcontrol::close_all(sockets, vmcontrol::kCloseGoingAway);
  }

 private:
  // Moves `socket`, whose hello has shown `user`, from the handshaking places to its user's;
  // fails when the user (or the other users together) hold all theirs, or when the socket was
  // closed for a newer one meanwhile.
  base::Result<void> admit(const std::shared_ptr<vmcontrol::WebSocketConn>& socket, const vmcontrol::UserInfo& user,
                           std::optional<base::Error>& refused) {
    std::lock_guard lock(mu_);
    const auto waiting = std::find(handshaking_.begin(), handshaking_.end(), socket);
    if (waiting == handshaking_.end()) return base::fail("the connection was closed for a newer one");
    const bool owner = user.id == parts_.owner->id;
    // Searched with find, because operator[] would leave an entry of zero behind for a user who is
    // then refused.
    const auto it = per_user_.find(user.id);
    const std::size_t held = it == per_user_.end() ? 0 : it->second;
    // A user holding 63 connections gets one more; at 64 the next is refused, the owner's
    // included.
    if (held >= kUserConnections) {
      base::logf("refusing a VM-control connection of user %s: it holds %zu already", user.id.c_str(), held);
      // Filled in only when a limit is reached. serve() uses it to tell such a refusal from other
      // handshake failures and to send the policy close code.
      refused = base::Error("the user holds as many VM-control connections as it may");
      return base::fail(*refused);
    }
    // Four users with 64 connections each reach 256, and a fifth user's first connection is then
    // refused although that user holds none. The owner is not counted here.
    if (!owner && others_ >= kOtherUsersConnections) {
      base::logf("refusing a VM-control connection of user %s: the users other than the owner hold %zu already",
                 user.id.c_str(), others_);
      refused = base::Error("the VM's other users hold as many VM-control connections as they may");
      return base::fail(*refused);
    }
    // The counts change only after every check has passed, so a refusal has nothing to undo.
    ++per_user_[user.id];
    if (!owner) ++others_;
    handshaking_.erase(waiting);
    return {};
  }

  // Gives back the place `user` took with admit().
  void leave(const std::string& user) {
    // Must run exactly once for each successful admit(): others_ is unsigned and would wrap around
    // on an extra call. An entry that drops to zero is erased, so the map does not grow with users
    // who have left.
    std::lock_guard lock(mu_);
    if (auto it = per_user_.find(user); it != per_user_.end() && --it->second == 0) per_user_.erase(it);
    if (user != parts_.owner->id) --others_;
  }

  // Runs the handshake, then the connection, on the calling thread. Every path after a successful
  // admit() passes through leave().
  base::Result<void> serve(const std::shared_ptr<vmcontrol::WebSocketConn>& socket) {
    vmcontrol::ServerOpts opts;
    opts.signing_key = key_;
    opts.pbkdf2_iterations = 100000;
    opts.host = parts_.vn_host;
    opts.owner = parts_.owner;
    opts.store = parts_.store;
    opts.handlers = *parts_.handlers;
    // The connection counts against its user from its hello on.
    std::optional<std::string> counted;
    std::optional<base::Error> refused;
    // Refers to locals of this function. The connection is declared after them and so is destroyed
    // before them.
    opts.admit = [&](const vmcontrol::UserInfo& user) -> base::Result<void> {
      auto admitted = admit(socket, user, refused);
      // Set only on success, so a place is given back only if one was taken.
      if (admitted) counted = user.id;
      return admitted;
    };
    auto conn = vmcontrol::new_secure_conn_server(socket, 1, opts);
    if (!conn) {
      // The handshake can still fail after the user was admitted, and the place must not stay
      // taken.
      if (counted) leave(*counted);
      if (refused) {
        // Told without waiting for the peer's answer: the socket is closed once this returns.
        (void)socket->send_close(kClosePolicyViolation);
        return base::fail(*refused);
      }
      // A connection that broke off without a close frame keeps its own error; other handshake
      // failures are wrapped with the step that failed.
      const bool gone = vmcontrol::close_error_code(conn.error()) == vmcontrol::kCloseAbnormalClosure;
      if (gone) return base::fail(conn.error());
      return base::fail(base::Error::wrap(conn.error(), "failed to create secure conn"));
    }
    auto served = (*conn)->serve();
    (*conn)->wait_finished();
    // Given back only after wait_finished(), so a connection still winding down keeps counting
    // against its user.
    if (counted) leave(*counted);
    return served;
  }

  static constexpr int kClosePolicyViolation = 1008;

  LocalVMParts parts_;  // written during construction only
  const crypto::PrivateKey key_;
  std::mutex mu_;  // guards handshaking_, live_, per_user_, others_, closed_
  // Sockets whose hello has not shown their user yet, the one that came first in front.
  std::list<std::shared_ptr<vmcontrol::WebSocketConn>> handshaking_;
  // Admitted or not, these are the sockets that close() has to reach.
  std::set<std::shared_ptr<vmcontrol::WebSocketConn>> live_;
  std::map<std::string, std::size_t> per_user_;  // the connections each user holds, by user id
  std::size_t others_ = 0;                       // of those, the users' other than the owner
  bool closed_ = false;
};

LocalVMParts make_parts(std::shared_ptr<storage::Store> store, vmcontrol::UserInfo owner, std::string host,
                 LocalVMOptions options) {
  LocalVMParts p;
  p.vn_host = std::move(host);
  // Put behind a shared pointer because sessions and the secure channel's options hold the same
  // record.
  p.owner = std::make_shared<vmcontrol::UserInfo>(std::move(owner));
  p.store = std::move(store);
  p.options = std::move(options);
  return p;
}

}  // namespace

std::shared_ptr<VMServer> new_webview_server(std::shared_ptr<storage::Store> store, vmcontrol::UserInfo owner,
                                             std::string platform_host, LocalVMOptions options) {
  LocalVMParts p = make_parts(std::move(store), std::move(owner), std::move(platform_host), std::move(options));
  assemble(p, nullptr);

  // The store gets a copy, so the call cannot alter the owner record that the services share.
  vmcontrol::UserInfo recorded = *p.owner;
  if (auto r = p.store->user_create_or_update_permissions(recorded); !r) {
    print_line(p.options, "failed to add user permissions: " + r.error().text());
  }
  // Needs the drive manager that assemble() made. A failure here or in the steps around it does
  // not stop the server from being created.
  if (auto r = refresh_drive_information(*p.drive_manager, p.store.get(), p.options.home); !r) {
    base::logf("failed to refresh drive information: %s", r.error().text().c_str());
  }
  if (auto r = setup_home_place(*p.store, *p.owner, p.options.home); !r) {
    base::logf("failed to setup place for user home: %s", r.error().text().c_str());
  }
  // Moved last, because the steps above still read the parts.
  return std::make_shared<WebviewVMServer>(std::move(p));
}

std::shared_ptr<VMServer> new_websocket_server(std::shared_ptr<storage::Store> store, vmcontrol::UserInfo owner,
                                               std::string platform_host, crypto::PrivateKey signing_key,
                                               LocalVMOptions options) {
  LocalVMParts p = make_parts(std::move(store), std::move(owner), std::move(platform_host), std::move(options));
  assemble(p, vmcontrol::new_default_user_manager_driver(""));
  return std::make_shared<WebSocketVMServer>(std::move(p), std::move(signing_key));
}

}  // namespace vmserver
