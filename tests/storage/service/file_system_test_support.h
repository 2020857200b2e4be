// The file service over real parts: drives in private temporary folders served by the native
// operator, the drive manager and the access-directory manager over the real store (in-memory
// databases), and an in-memory VM-control connection for requests and streams. Rules are
// applied through a recording permissions driver, so a test can see which rule a new entry got.
#pragma once

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "vmcontrol/memory_connection.h"
#include "storage/accessmanager/manager.h"
#include "storage/accessdirs/records.h"
#include "storage/acl/acl.h"
#include "storage/drives/drive.h"
#include "storage/drives/drive_manager.h"
#include "storage/drives/mount_manager.h"
#include "storage/service/file_system.h"
#include "storage/files/native_file_operator.h"
#include "storage/store/store.h"
#include "support.h"
#include "vmcontrol/runner/run_command.h"
#include "vmcontrol/wire/user_records.h"

namespace file_system_test {

namespace fsys = storage::service;

// Keeps every rule it is handed and answers success without changing permissions on disk, so the
// tests give the same result whatever ACL support the temporary folder's file system has.
class RecordingAclDriver final : public storage::ACLsPermissionsDriver {
 public:
  struct Call {
    // The path as the caller spelled it. It can differ from `reached` when a folder on the way is
    // a link or was swapped meanwhile.
    std::string path;
    storage::ACL acl;
    bool recursive = false;
    // The real path of the entry that got the rule, as it stood when the rule was applied.
    std::string reached;
    bool by_descriptor = false;
  };
  // O_PATH gets a handle without read permission and without blocking on a pipe. With O_NOFOLLOW a
  // link as the last component is opened itself, so `reached` then names the link and not its
  // target. If the open fails, `reached` stays empty, yet the call is still recorded and answered
  // as a success.
  base::Result<> set_acl(const std::string& path, const storage::ACL& acl, bool recursive) override {
    const int fd = ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    const std::string reached = fd < 0 ? "" : real_of(fd);
    if (fd >= 0) ::close(fd);
    std::lock_guard lock(mu_);
    calls_.push_back({path, acl, recursive, reached, false});
    return {};
  }
  // The descriptor stays the caller's and is not closed here. `reached` comes from the descriptor
  // alone, so it shows the entry really held open even when `path` now leads elsewhere.
  base::Result<> set_acl_at(int fd, const std::string& path, const storage::ACL& acl, bool recursive) override {
    const std::string reached = real_of(fd);
    std::lock_guard lock(mu_);
    calls_.push_back({path, acl, recursive, reached, true});
    return {};
  }
  // Returns a copy taken under the lock, so a test can walk it while further rules are being
  // recorded.
  std::vector<Call> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  // Linux shows each open descriptor as a link to its current path, so a renamed entry gives its
  // new name. The error_code overload turns a failed read into an empty string instead of an
  // exception.
  static std::string real_of(int fd) {
    std::error_code ec;
    return std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec).string();
  }

  std::mutex mu_;
  std::vector<Call> calls_;
};

// The access-directory manager's look-up, which a test can make fail.
class FailableDirectories final : public fsys::AccessDirectoriesManager {
 public:
  explicit FailableDirectories(std::shared_ptr<fsys::AccessDirectoriesManager> inner) : inner_(std::move(inner)) {}
  // Read on every look-up, so a test can switch it in mid-run. Atomic, since the look-up may run
  // on another thread.
  std::atomic<bool> fail{false};

  base::Result<std::optional<storage::AccessDirectory>> get_parent_access_directory(const std::string& drive_id,
                                                                                   const std::string& path) override {
    // An error and not an empty optional: a failed look-up must stay distinct from a path that no
    // access directory governs.
    if (fail) return base::fail("access directories unavailable");
    return inner_->get_parent_access_directory(drive_id, path);
  }
  base::Result<std::vector<storage::AccessDirectory>> get_access_directories_at_or_below(
      const std::string& drive_id, const std::string& path) override {
    if (fail) return base::fail("access directories unavailable");
    return inner_->get_access_directories_at_or_below(drive_id, path);
  }

 private:
  std::shared_ptr<fsys::AccessDirectoriesManager> inner_;
};

// Names are derived from ids: user("u", perms, {"g"}) gives account "acct-u" and a group "g" named
// "name-g".
inline vmcontrol::UserInfo user(std::string id, vmcontrol::Permission perms = vmcontrol::PermFiles,
                                std::vector<std::string> group_ids = {}) {
  vmcontrol::UserInfo u;
  u.id = id;
  u.account_name = "acct-" + id;
  u.permissions = perms;
  for (auto& g : group_ids) {
    vmcontrol::Group group;
    group.id = g;
    group.name = "name-" + g;
    u.groups.push_back(group);
  }
  return u;
}

inline storage::Entry entry(std::string_view tag, std::string id, storage::Permission perms) {
  // Initializers run in the order written, so object_name reads `id` before object_id moves it
  // away.
  return storage::Entry{.object_tag = std::string(tag), .object_name = "n-" + id, .object_id = std::move(id),
                        .perms = perms};
}

// Shared by rule() and the fixture's owner_, so the owner named in a test's rules is the user the
// service runs for.
inline const char* kOwnerId = "owner-1";

// A rule owned by the VM owner with the given user and group entries and bits for others.
inline storage::ACL rule(std::vector<storage::Entry> users, std::vector<storage::Entry> groups,
                         storage::Permission others) {
  storage::ACL acl;
  acl.owner = entry(storage::kUserObj, kOwnerId, storage::kPermOwnerEntry);
  acl.users = std::move(users);
  acl.groups = std::move(groups);
  acl.other_perms = others;
  return acl;
}

// Success gives an empty string, so comparing with an expected error text also fails when the call
// unexpectedly succeeds.
inline std::string text_of(const base::Result<>& r) { return r ? "" : r.error().text(); }
template <typename T>
std::string text_of(const base::Result<T>& r) {
  return r ? "" : r.error().text();
}

class FileSystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static std::atomic<std::uint32_t> counter{1};
    // Names the in-memory databases apart for each test and each test process: process 1234 starts
    // at 1234501 and process 1235 at 1235501, which leaves room for 1000 tests before two
    // neighbours could meet.
    const auto n = static_cast<std::uint32_t>(::getpid()) * 1000 + 500 + counter++;
    auto made = storage::Store::make_store_for_connect(storage::persist_memory_dsn(n), storage::temp_memory_dsn(n),
                                                       nullptr);
    ASSERT_TRUE(made) << made.error().text();
    store_ = *made;
    owner_ = user(kOwnerId);
    owner_.account_name = "owner";
    const storage::HostPaths host{dir_.file("host-drives"), dir_.file("host-dev"), dir_.file("host-links"), ""};
    drives_ = storage::new_drive_manager(store_, storage::new_mount_manager({}, nullptr), store_, owner_, host);
    manager_ = storage::accessmanager::new_access_directories_manager(store_, storage::access_directory_drives(drives_),
                                                                   store_, host);
    // Only the service looks up through the failing wrapper; manager_ itself keeps working when
    // `fail` is set.
    access_ = std::make_shared<FailableDirectories>(fsys::governing_directories_of(manager_));
    // The service shares drives_, so drives added after this point, here or in a derived fixture,
    // are found too.
    service_ = fsys::new_file_system(drives_, access_, nullptr, store_, owner_);
    add_drive("A");
    add_drive("B");
    conn_ = vmcontrol::testing::MemoryConnection::create(std::make_shared<vmcontrol::UserInfo>(owner_));
  }

  // A drive mounted at <temp>/<id> (or `at`), served by the native operator unless another is
  // given.
  void add_drive(const std::string& id, bool read_only = false,
                 std::shared_ptr<storage::files::FileOperator> op = nullptr, const std::string& at = "") {
    const std::string mount_path = at.empty() ? mount(id) : at;
    std::filesystem::create_directories(mount_path);
    storage::Drive d;
    d.id = id;
    d.mount_path = mount_path;
    d.device_name = "dev-" + id;
    d.name = "Drive " + id;
    d.drive_type = "native";
    d.read_only = read_only;
    // Native drives all share one acl_driver_, so its calls() mixes the rules of every such drive
    // in the order they came.
    if (!op) op = storage::files::new_native_file_operator(vmcontrol::new_command_runner(), acl_driver_);
    ASSERT_TRUE(drives_->add_drive(std::make_shared<storage::SharedDrive>(std::move(d), std::move(op))));
  }

  std::string mount(const std::string& id) const { return dir_.file(id); }
  std::string local(const std::string& id, const std::string& rel) const { return mount(id) + "/" + rel; }
  void mkdir(const std::string& id, const std::string& rel) const {
    std::filesystem::create_directories(local(id, rel));
  }
  void put(const std::string& id, const std::string& rel, std::string_view content) const {
    test_support::write_file(local(id, rel), content);
  }

  // Writes straight to the store, past manager_, so nothing here checks that the folder exists.
  // `path` is relative to the drive's root, as in "tree/sub".
  void govern(const std::string& drive, const std::string& path, storage::ACL acl) {
    static std::atomic<int> ids{1};
    storage::AccessDirectory d;
    d.id = "ad-" + std::to_string(ids++);
    d.name = "Dir " + d.id;
    d.drive_id = drive;
    d.path = path;
    d.acl = std::move(acl);
    auto stored = store_->create_access_directory(d);
    ASSERT_TRUE(stored) << stored.error().text();
  }

  // The id also becomes the id of the upload's stream, by which tests pick out its chunks. conn_
  // is read at the call, so a fixture that replaces the connection must do so before building the
  // request.
  vmcontrol::Request request(std::uint32_t id = 41) const {
    vmcontrol::Request req;
    req.id = id;
    req.type = {"fs", "upload"};
    req.conn.conn = conn_;
    return req;
  }

  // The session user's key (made by openssl), for the keys of the files it uploads.
  void give_the_owner_a_key() {
    const std::string key = dir_.file("user.pem");
    const std::string der = dir_.file("user.der");
    const auto made = test_support::run_command(
        "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + test_support::shell_quote(key) +
        " && openssl pkey -in " + test_support::shell_quote(key) + " -pubout -outform DER -out " +
        test_support::shell_quote(der));
    ASSERT_EQ(made.status, 0) << made.output;
    // Changes owner_ only. The connection made in SetUp holds its own copy of the user, so a test
    // needing the key there must create conn_ again afterwards.
    owner_.public_key_der = base::to_bytes(test_support::read_file(der));
  }

  // Declared first and so destroyed last: the folder outlives the store, drives and service that
  // work in it.
  test_support::TempDir dir_{"varnic-fs"};
  std::shared_ptr<storage::Store> store_;
  vmcontrol::UserInfo owner_;
  std::shared_ptr<RecordingAclDriver> acl_driver_ = std::make_shared<RecordingAclDriver>();
  std::shared_ptr<storage::DriveManager> drives_;
  std::shared_ptr<storage::accessmanager::AccessDirectoriesManager> manager_;
  std::shared_ptr<FailableDirectories> access_;
  std::unique_ptr<fsys::FileSystem> service_;
  std::shared_ptr<vmcontrol::testing::MemoryConnection> conn_;
};

}  // namespace file_system_test
