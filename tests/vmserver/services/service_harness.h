// What the request-service tests share: one call of a service over the in-memory connection
// from a session of chosen permissions and role, with its reply decoded; and a VM's storage
// over the real store (in-memory databases), the real drive manager with a recording mounter,
// drives on temporary folders, and the real access-directory manager and file service.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host_paths.h"
#include "vmcontrol/log_recorder.h"
#include "vmcontrol/memory_connection.h"
#include "storage/accessmanager/manager.h"
#include "storage/drives/drive_manager.h"
#include "storage/drives/mount_manager.h"
#include "storage/service/file_system.h"
#include "storage/store/store.h"
#include "support.h"
#include "vmserver/services/store_users.h"
#include "vm_store.h"
#include "vmcontrol/wire/errors.h"
#include "vmcontrol/wire/records.h"

namespace services_test {

using vmcontrol::Permission;
using vmcontrol::Role;
using vmcontrol::wire::Any;
using vmcontrol::wire::AnyArray;
using vmcontrol::wire::AnyMap;

template <typename T>
base::Bytes encoded(const T& v) {
  auto bytes = vmcontrol::msgpack_handle().encode(v);
  EXPECT_TRUE(bytes) << bytes.error().text();
  return bytes ? *bytes : base::Bytes{};
}
inline base::Bytes payload(AnyMap m) { return encoded(Any(std::move(m))); }

// The log's info lines since the last take, without their level.
inline std::vector<std::string> info_lines(vmcontrol::testing::LogRecorder& log) {
  std::vector<std::string> out;
  for (auto& line : log.take()) {
    if (line.starts_with("Info: ")) out.push_back(line.substr(6));
  }
  return out;
}

// One request's outcome: its reply (none when the service sent nothing) and the chunks the
// connection carried for it.
struct Outcome {
  std::optional<vmcontrol::Reply> reply;
  std::vector<vmcontrol::StreamChunk> chunks;

  bool ok() const { return reply && !reply->is_error; }
  // The VMError of an error reply; empty for anything else.
  vmcontrol::VMError vm_error() const {
    vmcontrol::VMError err;
    if (reply && reply->is_error) {
      EXPECT_TRUE(vmcontrol::msgpack_handle().decode(reply->payload, err)) << "an error reply carries a VMError";
    }
    return err;
  }
  // The error reply's message, "no reply" or "success" otherwise: one text to compare.
  std::string error() const {
    if (!reply) return "no reply";
    if (!reply->is_error) return "success";
    return vm_error().message;
  }
  const base::Bytes& bytes() const { return reply.value().payload; }
  // The successful reply decoded as any value.
  Any value() const { return as<Any>(); }
  template <typename T>
  T as() const {
    T out{};
    EXPECT_TRUE(ok()) << error();
    if (ok()) {
      EXPECT_TRUE(vmcontrol::msgpack_handle().decode(reply->payload, out));
    }
    return out;
  }
};

// A session user: the id, permissions, role and public key the connection's session carries.
struct Caller {
  Permission perms = vmcontrol::PermAll;
  Role role = vmcontrol::RoleManager;
  std::string user_id = "u1";
  base::Bytes public_key_der = {};
};

// Serves one namespace over a fresh in-memory connection per call.
class Harness {
 public:
  Harness(std::string ns, std::shared_ptr<vmcontrol::Handler> handler,
          std::shared_ptr<vmcontrol::PlatformClient> client = nullptr)
      : ns_(std::move(ns)), handler_(std::move(handler)), client_(std::move(client)) {}

  Outcome call(const std::string& method, base::Bytes payload, Permission perms,
               Role role = vmcontrol::RoleManager) const {
    return call(method, std::move(payload), Caller{perms, role});
  }
  Outcome call(const std::string& method, base::Bytes payload, const Caller& caller) const {
    auto all = call_all({{method, std::move(payload)}}, caller);
    return all[0];
  }

  // Every request at once on one connection (request ids 1, 2, ...), each on its own task;
  // the outcomes in the requests' order. Each request must be answered at most once.
  std::vector<Outcome> call_all(const std::vector<std::pair<std::string, base::Bytes>>& requests,
                                const Caller& caller = {}) const {
    auto conn = connection(caller);
    for (std::size_t i = 0; i < requests.size(); ++i) {
      conn->receive(vmcontrol::Request{static_cast<std::uint32_t>(i + 1), {ns_, requests[i].first},
                                       requests[i].second, {}});
    }
    conn->wait_idle();
    std::vector<Outcome> out(requests.size());
    for (const auto& r : conn->replies()) {
      EXPECT_GE(r.request_id, 1u);
      EXPECT_LE(r.request_id, requests.size());
      if (r.request_id < 1 || r.request_id > requests.size()) continue;
      auto& o = out[r.request_id - 1];
      EXPECT_FALSE(o.reply.has_value()) << "request " << r.request_id << " answered twice";
      o.reply = r;
    }
    for (const auto& c : conn->chunks()) {
      if (c.stream_id >= 1 && c.stream_id <= requests.size()) out[c.stream_id - 1].chunks.push_back(c);
    }
    return out;
  }

  // A connection of the caller's session with the service registered, for tests that drive it
  // themselves.
  std::shared_ptr<vmcontrol::testing::MemoryConnection> connection(const Caller& caller) const {
    auto user = vmcontrol::testing::MemoryConnection::user_with(caller.perms);
    user->role = caller.role;
    user->id = caller.user_id;
    user->public_key_der = caller.public_key_der;
    auto conn = vmcontrol::testing::MemoryConnection::create(user, client_);
    conn->add_handler(ns_, handler_);
    return conn;
  }

 private:
  std::string ns_;
  std::shared_ptr<vmcontrol::Handler> handler_;
  std::shared_ptr<vmcontrol::PlatformClient> client_;
};

// Records "mount <id>", "unmount <id>" and "resize <id>"; each succeeds.
class RecordingMounter : public storage::Mounter {
 public:
  std::vector<std::string> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  base::Result<> mount(const storage::Drive& d, const base::Bytes&,
                       const std::map<std::string, std::string>&) override {
    return record("mount " + d.id);
  }
  base::Result<> resize(const storage::Drive& d) override { return record("resize " + d.id); }
  base::Result<> unmount(const storage::Drive& d) override { return record("unmount " + d.id); }

 private:
  base::Result<> record(std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
    return {};
  }
  std::mutex mu_;
  std::vector<std::string> calls_;
};

// A VM's store and drive manager. Drives of the format "rec" go through the recording mounter;
// other formats through the default mounter, which makes the drive's mount folder.
class Storage : public vmserver_test::VmStore {
 public:
  Storage() : Storage(std::make_shared<RecordingMounter>()) {}

  // Adds a ready-made drive on a folder of its own ("<tmp>/<id>", made here) and returns it.
  std::shared_ptr<storage::SharedDrive> add_drive(const std::string& id, std::int64_t disk_num,
                                                  bool read_only = false, std::string drive_type = "native") {
    storage::Drive d;
    d.id = id;
    d.disk_num = disk_num;
    d.mount_path = host.dir().file("mounts/" + id);
    std::filesystem::create_directories(d.mount_path);
    d.name = "Drive " + id;
    d.device_name = "dev-" + id;
    d.format = "rec";
    d.read_only = read_only;
    d.initialized = true;
    d.drive_type = std::move(drive_type);
    auto shared = std::make_shared<storage::SharedDrive>(std::move(d));
    auto added = drives->add_drive(shared);
    EXPECT_TRUE(added) << added.error().text();
    return shared;
  }

  // Stores a user with these rights (and role) so that services that reload the session's user
  // find it.
  void add_user(const std::string& id, Permission perms, Role role = vmcontrol::RoleManager) {
    vmcontrol::UserInfo u;
    u.id = id;
    u.account_name = "user_" + id;
    u.permissions = perms;
    u.role = role;
    auto added = store->add_user(u);
    EXPECT_TRUE(added) << added.error().text();
  }

  const std::shared_ptr<RecordingMounter> mounter;

 private:
  explicit Storage(std::shared_ptr<RecordingMounter> recording)
      : VmStore(owner_named("owner-1", "olivia"), {{"rec", recording}}), mounter(std::move(recording)) {}

  static vmcontrol::UserInfo owner_named(std::string id, std::string account_name) {
    vmcontrol::UserInfo u;
    u.id = std::move(id);
    u.account_name = std::move(account_name);
    return u;
  }
};

// The access-directory manager and the file service over a Storage.
struct VmFiles {
  explicit VmFiles(Storage& vm)
      : access_directories(storage::accessmanager::new_access_directories_manager(
            vm.store, storage::access_directory_drives(vm.drives), vm.store, vm.host.paths())),
        users(vmserver::services::store_users(vm.store)),
        file_system(storage::service::new_file_system(
            vm.drives, storage::service::governing_directories_of(access_directories), users, vm.store, vm.owner)) {}

  std::shared_ptr<storage::accessmanager::AccessDirectoriesManager> access_directories;
  std::shared_ptr<storage::service::UserStore> users;
  std::shared_ptr<storage::service::FileSystem> file_system;
};

}  // namespace services_test
