// The um service over a real in-memory store, drive manager and users manager; requests come
// through the in-memory connection as the session users the cases name.
#include "vmserver/services/um.h"

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "vmcontrol/memory_connection.h"
#include "support.h"
#include "vm_store.h"
#include "vmcontrol/wire/errors.h"

namespace {

using vmcontrol::Permission;
using vmcontrol::Reply;
using vmcontrol::UserInfo;
using vmcontrol::testing::MemoryConnection;

// The set held by the calling manager in the grant, refusal, owner and register cases. It includes
// bit 0x1, without which the service refuses a request, and it lacks PermSudo, so a grant of
// PermAll cut down to the caller's own set shows up as exactly 0x11F.
constexpr Permission kManagerSet{0x11F};

template <typename T>
base::Bytes encode_value(const T& v) {
  return vmcontrol::msgpack_handle().encode(v).value();
}

// For a reply that is not an error this returns a fixed text, so a comparison fails with a
// readable message instead of decoding a success payload as a VMError.
std::string error_text(const Reply& r) {
  if (!r.is_error) return "no error reply";
  vmcontrol::VMError err;
  EXPECT_TRUE(vmcontrol::msgpack_handle().decode(r.payload, err).has_value());
  return err.message;
}

// Same as error_text but gives the code, for cases where the wording does not matter.
std::string error_code(const Reply& r) {
  if (!r.is_error) return "no error reply";
  vmcontrol::VMError err;
  EXPECT_TRUE(vmcontrol::msgpack_handle().decode(r.payload, err).has_value());
  return err.code;
}

// Holds the home creations until released, to show that register does not wait for them.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  // Starts open, so tests that never touch the gate get their homes made without waiting.
  bool open = true;
  void close() {
    std::lock_guard lock(mu);
    open = false;
  }
  // The flag changes under the lock, so a waiter cannot miss it between its check and its sleep.
  // The inner scope ends before the notify, so a woken thread does not run straight into a held
  // mutex.
  void release() {
    {
      std::lock_guard lock(mu);
      open = true;
    }
    cv.notify_all();
  }
  // Returns at once while the gate is open. A closed gate needs a release before the service is
  // let go, because finish waits for the creation that is blocked here.
  void pass() {
    std::unique_lock lock(mu);
    cv.wait(lock, [this] { return open; });
  }
};

// Tests send requests with call() and then read vm_.store directly to see what was really kept.
// The service's callbacks use the fixture through `this`, so a service must be gone before the
// fixture's members are.
class UmServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // VmStore leaves the store null when it cannot be opened, so this check comes before the first
    // use. A failed assertion here also keeps the test body from running.
    ASSERT_TRUE(vm_.store);
    ASSERT_TRUE(vm_.store->user_create_or_update_permissions(vm_.owner));
    users_ = vmcontrol::new_users_manager(nullptr, vm_.store, vm_.store, {});
    ASSERT_TRUE(users_->sync_native_groups());
  }

  // Not part of SetUp, because some cases need a host without a drive, and because what a service
  // knows of the drive depends on whether this ran before or after make().
  void add_primary_drive() {
    storage::Drive d;
    d.id = "drive-1";
    d.disk_num = 1;
    d.mount_path = vm_.host.dir().file("disk");
    d.device_name = "sda";
    d.name = "Disk";
    d.drive_type = "native";
    ASSERT_TRUE(vm_.drives->add_drive(std::make_shared<storage::SharedDrive>(std::move(d))));
  }

  // The access-directory calls answered by the store, the creation behind the gate.
  vmserver::services::UserHomeDirectories directories() {
    vmserver::services::UserHomeDirectories calls;
    calls.create_access_directory = [this](const storage::CreateAccessDirectoryParams& p)
        -> base::Result<storage::AccessDirectory> {
      // Waits before anything is written, so a closed gate means that no access directory is in
      // the store yet.
      gate_.pass();
      storage::AccessDirectory ad;
      // The id is derived from the path so tests can look a home up without being told its id:
      // path "home/bob" gives "ad-home/bob".
      ad.id = "ad-" + p.path;
      ad.name = p.name;
      ad.drive_id = p.drive_id;
      ad.path = p.path;
      ad.acl = p.acl;
      ad.user_home = p.user_home;
      auto made = vm_.store->create_access_directory(ad);
      // Counts calls that got past the gate, whether or not the store accepted the directory.
      // Atomic because the creation runs in the background, apart from the test's thread.
      ++homes_made_;
      return made;
    };
    calls.delete_user_home_access_directory = [this](const std::string& id) {
      return vm_.store->delete_home_access_directory_for_user(id);
    };
    calls.fix_entries_of_deleted_user = [this](const std::string& owner_id, const std::string& owner_name,
                                               const std::string& deleted) {
      return vm_.store->fix_entries_of_deleted_user(owner_id, owner_name, deleted);
    };
    return calls;
  }

  std::shared_ptr<vmserver::services::UserManagementHandler> make() {
    return vmserver::services::new_user_management_handler(vm_.owner.id, directories(), vm_.drives, users_);
  }

  // One request as `user`; its one reply.
  Reply call(const std::shared_ptr<vmcontrol::Handler>& um, std::shared_ptr<UserInfo> user, const std::string& method,
             base::Bytes payload = {}) {
    // Each request gets a connection of its own, so the replies read below belong to this request
    // alone. The wait for idle must come before they are read.
    auto conn = MemoryConnection::create(std::move(user));
    conn->add_handler("um", um);
    conn->receive(vmcontrol::Request{1, {"um", method}, std::move(payload), {}});
    conn->wait_idle();
    auto replies = conn->replies();
    // An EXPECT, since an ASSERT cannot be used in a function that returns a value. The empty case
    // is therefore handled below rather than indexing into nothing.
    EXPECT_EQ(replies.size(), 1u) << method;
    return replies.empty() ? Reply{} : replies[0];
  }

  // Builds a session user without writing it to the store, so "u1" has rights to call with but no
  // record there. The account name follows the id: "u7" becomes "u7acct".
  static std::shared_ptr<UserInfo> caller(Permission perms, vmcontrol::Role role, std::string id = "u1") {
    auto user = MemoryConnection::user_with(perms);
    user->id = std::move(id);
    user->role = role;
    user->account_name = user->id + "acct";
    return user;
  }

  // Works on a copy with PermAll, so a refusal cannot be put down to missing permissions, and
  // vm_.owner keeps its own set.
  std::shared_ptr<UserInfo> owner_caller() {
    auto user = std::make_shared<UserInfo>(vm_.owner);
    user->permissions = vmcontrol::PermAll;
    return user;
  }

  static vmcontrol::RegisterUserParams new_user(std::string id, std::string account, Permission perms) {
    vmcontrol::RegisterUserParams p;
    p.id = std::move(id);
    p.public_key_der = {9, 9};
    p.account_name = std::move(account);
    // The home's name is built from this: account "bob" gives "Ann bob", and later "Home of Ann
    // bob".
    p.full_name = "Ann " + p.account_name;
    p.role = vmcontrol::RoleUser;
    p.permissions = perms;
    return p;
  }

  // Waits for the service's background tasks by letting it go.
  void finish(std::shared_ptr<vmserver::services::UserManagementHandler>& um) { um.reset(); }

  static UserInfo owner() {
    UserInfo o;
    o.id = "owner";
    o.account_name = "olivia";
    o.public_key_der = {1, 2, 3};
    o.role = vmcontrol::RoleManager;
    o.permissions = Permission{0x11E};
    return o;
  }

  // Declared first and so destroyed last: the store, drives and temporary directory are still
  // there when the fixture drops users_.
  vmserver_test::VmStore vm_{owner()};
  std::shared_ptr<vmcontrol::UsersManager> users_;
  Gate gate_;
  std::atomic<int> homes_made_{0};
};

TEST_F(UmServiceTest, MethodsInOrderAndDocumentationWithoutPermission) {
  auto um = make();
  EXPECT_EQ(um->methods(), (std::vector<std::string>{"list", "register", "delete", "set_perms", "set_role",
                                                     "change_own_password", "fixUserHomes"}));
  // "documentation" is not among the listed methods, yet it answers a caller with no permissions
  // and the lowest role used here.
  auto r = call(um, caller(vmcontrol::PermNone, vmcontrol::RoleUser), "documentation");
  ASSERT_FALSE(r.is_error);
  vmcontrol::wire::Any docs;
  ASSERT_TRUE(vmcontrol::msgpack_handle().decode(r.payload, docs).has_value());
  EXPECT_EQ(docs.as_map().size(), 7u);
  EXPECT_TRUE(docs.as_map().at("list").as_map().at("request").is_nil());
  EXPECT_EQ(docs.as_map().at("list").as_map().at("response").as_array().size(), 0u);
}

TEST_F(UmServiceTest, PermissionAndRoleRules) {
  add_primary_drive();
  auto um = make();
  struct Case {
    Permission perms;
    vmcontrol::Role role;
    std::string method;
    std::string code;  // "" for success
  };
  const std::vector<std::string> all = {"list", "register", "delete", "set_perms", "set_role", "change_own_password",
                                        "fixUserHomes"};
  std::vector<Case> cases;
  // A manager with everything except bit 0x1 is refused by each method, so the role does not make
  // up for the missing permission.
  for (const auto& m : all) cases.push_back({vmcontrol::PermAll & Permission{~0x1ull}, vmcontrol::RoleManager, m,
                                             "permission-denied"});
  // These five also need RoleManager. The remaining two, list and change_own_password, succeed
  // below for a plain user with PermUsers.
  for (const auto& m : {"register", "delete", "set_perms", "set_role", "fixUserHomes"}) {
    cases.push_back({vmcontrol::PermUsers, vmcontrol::RoleUser, m, "role-insufficient"});
  }
  cases.push_back({vmcontrol::PermUsers, vmcontrol::RoleUser, "list", ""});
  cases.push_back({vmcontrol::PermUsers, vmcontrol::RoleUser, "change_own_password", ""});
  for (const auto& c : cases) {
    // One payload serves all methods, since the outcomes checked here turn on the caller's
    // permissions and role.
    auto r = call(um, caller(c.perms, c.role), c.method, encode_value(vmcontrol::DeleteUserParams{"someone"}));
    if (c.code.empty()) {
      EXPECT_FALSE(r.is_error) << c.method << ": " << error_text(r);
    } else {
      EXPECT_EQ(error_code(r), c.code) << c.method;
    }
  }
  auto denied = call(um, caller(Permission{0x2}, vmcontrol::RoleManager), "list");
  EXPECT_EQ(error_text(denied), "[permission-denied]: um:list: missing permission: {PermUsers}");
  auto weak = call(um, caller(vmcontrol::PermUsers, vmcontrol::RoleUser), "delete", encode_value(vmcontrol::DeleteUserParams{"x"}));
  EXPECT_EQ(error_text(weak), "[role-insufficient]: um:delete: insufficient role, need RoleManager");
}

TEST_F(UmServiceTest, GrantedPermissionsAreBoundedByTheCallersOwn) {
  add_primary_drive();
  auto um = make();
  auto manager = caller(kManagerSet, vmcontrol::RoleManager);
  auto r = call(um, manager, "register", encode_value(new_user("u2", "bob", vmcontrol::PermAll)));
  ASSERT_FALSE(r.is_error) << error_text(r);
  UserInfo replied;
  ASSERT_TRUE(r.extract_payload(replied).has_value());
  EXPECT_EQ(replied.permissions, kManagerSet);
  EXPECT_EQ(vm_.store->get_user_by_id("u2")->permissions, kManagerSet);

  // Clears what register stored. Otherwise the 0x11F expected after set_perms could simply be left
  // over from the registration.
  ASSERT_TRUE(vm_.store->set_user_permissions("u2", vmcontrol::PermNone));
  r = call(um, manager, "set_perms", encode_value(vmcontrol::SetUserPermissionsParams{"u2", vmcontrol::PermAll}));
  ASSERT_FALSE(r.is_error) << error_text(r);
  ASSERT_TRUE(r.extract_payload(replied).has_value());
  EXPECT_EQ(replied.permissions, kManagerSet);
  EXPECT_FALSE(replied.has_permission(vmcontrol::PermSudo));
  finish(um);
}

TEST_F(UmServiceTest, RegisterRefusals) {
  auto um = make();
  auto manager = caller(kManagerSet, vmcontrol::RoleManager);
  // With no drive the request fails before the user is stored. The same service gets past this
  // point once a drive is added, so register looks for the drive on each request and not just at
  // construction.
  auto r = call(um, manager, "register", encode_value(new_user("u2", "bob", vmcontrol::PermUsers)));
  EXPECT_EQ(error_text(r), "no primary drive found");
  EXPECT_FALSE(vm_.store->get_user_by_id("u2"));

  add_primary_drive();
  r = call(um, manager, "register", encode_value(new_user("u3", "-rf", vmcontrol::PermUsers)));
  EXPECT_EQ(error_text(r), "failed to register user: [bad-payload]: invalid account name \"-rf\"");
  EXPECT_FALSE(vm_.store->get_user_by_id("u3"));
  // 0xc1 is the one byte MessagePack never assigns, so decoding fails whatever type is expected.
  r = call(um, manager, "register", base::Bytes{0xc1});
  EXPECT_EQ(error_code(r), "bad-payload");
  // Waiting first gives the zero below its meaning: a creation still pending would not have been
  // counted yet.
  finish(um);
  EXPECT_EQ(homes_made_, 0);
}

TEST_F(UmServiceTest, TheOwnerIsProtected) {
  add_primary_drive();
  auto um = make();
  auto manager = caller(kManagerSet, vmcontrol::RoleManager);
  // Being the owner does not help: the owner is refused its own deletion just as another manager
  // is.
  for (const auto& who : {manager, owner_caller()}) {
    auto r = call(um, who, "delete", encode_value(vmcontrol::DeleteUserParams{vm_.owner.id}));
    EXPECT_EQ(error_text(r), "[user-is-owner]: cannot delete owner");
  }
  auto r = call(um, manager, "set_role", encode_value(vmcontrol::SetUserRoleParams{vm_.owner.id, vmcontrol::RoleUser}));
  EXPECT_EQ(error_text(r), "[user-is-owner]: cannot change role of owner");
  r = call(um, manager, "set_perms", encode_value(vmcontrol::SetUserPermissionsParams{vm_.owner.id, vmcontrol::PermNone}));
  EXPECT_EQ(error_text(r), "[user-is-owner]: cannot change permissions of owner");
  EXPECT_EQ(vm_.store->get_user_by_id(vm_.owner.id)->role, vmcontrol::RoleManager);

  // set_role on the owner is not refused outright. The owner naming the role it already has gets
  // its record back.
  r = call(um, owner_caller(), "set_role", encode_value(vmcontrol::SetUserRoleParams{vm_.owner.id, vmcontrol::RoleManager}));
  ASSERT_FALSE(r.is_error) << error_text(r);
  UserInfo replied;
  ASSERT_TRUE(r.extract_payload(replied).has_value());
  EXPECT_EQ(replied.id, vm_.owner.id);
}

TEST_F(UmServiceTest, ChangeOwnPasswordAnswersForTheCallerOnly) {
  auto um = make();
  auto user = caller(vmcontrol::PermUsers, vmcontrol::RoleUser, "u7");
  // The payload names another user, but the reply must carry the session user's id and account.
  auto r = call(um, user, "change_own_password", encode_value(vmcontrol::DeleteUserParams{"someone-else"}));
  ASSERT_FALSE(r.is_error) << error_text(r);
  vmserver::services::ChangeOwnPasswordReply reply;
  ASSERT_TRUE(r.extract_payload(reply).has_value());
  EXPECT_EQ(reply.user_id, "u7");
  EXPECT_EQ(reply.account_name, "u7acct");
  ASSERT_EQ(reply.password.size(), 32u);
  // The cast matters because isalnum is undefined for negative values, which a plain char can
  // hold.
  for (char c : reply.password) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << reply.password;
}

TEST_F(UmServiceTest, RegisterRepliesBeforeTheHomeExistsAndDeleteHandsTheRestToTheOwner) {
  add_primary_drive();
  auto um = make();
  auto manager = caller(kManagerSet, vmcontrol::RoleManager);
  // Closed before the request, or the background creation might finish before the check that no
  // home exists. If register did wait for the home, call() would hang here instead of returning.
  gate_.close();
  auto r = call(um, manager, "register", encode_value(new_user("u2", "bob", vmcontrol::PermUsers)));
  ASSERT_FALSE(r.is_error) << error_text(r);
  EXPECT_FALSE(vm_.store->get_access_directory_by_id("ad-home/bob"));
  gate_.release();
  finish(um);
  auto home = vm_.store->get_access_directory_by_id("ad-home/bob");
  ASSERT_TRUE(home);
  EXPECT_EQ(home->name, "Home of Ann bob");
  EXPECT_EQ(home->drive_id, "drive-1");
  EXPECT_TRUE(home->user_home);
  EXPECT_EQ(home->acl.owner.object_id, "u2");
  EXPECT_EQ(home->acl.owner.object_name, "bob");

  // A directory bob owns that is not his home.
  storage::AccessDirectory shared;
  shared.id = "shared";
  shared.name = "Shared";
  shared.drive_id = "drive-1";
  shared.path = "shared";
  // Makes bob the owner in the ACL, so the deletion has something to hand over besides his home.
  shared.acl = storage::new_home_acl("u2", "bob");
  ASSERT_TRUE(vm_.store->create_access_directory(shared));

  um = make();
  r = call(um, manager, "delete", encode_value(vmcontrol::DeleteUserParams{"u2"}));
  ASSERT_FALSE(r.is_error) << error_text(r);
  // The service and then the users manager are let go before the store is read, since the checks
  // below would otherwise race with cleanup still running.
  finish(um);
  users_.reset();  // waits for its listeners
  EXPECT_FALSE(vm_.store->get_access_directory_by_id("ad-home/bob"));
  auto kept = vm_.store->get_access_directory_by_id("shared");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->acl.owner.object_id, vm_.owner.id);
  EXPECT_EQ(kept->acl.owner.object_name, vm_.owner.account_name);
  // Deletion keeps the user's record and marks it disabled.
  EXPECT_TRUE(vm_.store->get_user_by_id("u2")->disabled);
}

TEST_F(UmServiceTest, TheHomeDiskPathComesFromThePrimaryDriveAtConstruction) {
  auto before = make();  // no primary drive yet: the path stays unset
  add_primary_drive();
  auto r = call(before, caller(kManagerSet, vmcontrol::RoleManager), "register",
                encode_value(new_user("u2", "bob", vmcontrol::PermUsers)));
  ASSERT_FALSE(r.is_error) << error_text(r);
  UserInfo first;
  ASSERT_TRUE(r.extract_payload(first).has_value());
  // The drive exists by now, so register succeeds, but this service took its disk path earlier and
  // the folder stays relative.
  EXPECT_EQ(first.home_folder, "home/bob");

  auto after = make();
  r = call(after, caller(kManagerSet, vmcontrol::RoleManager), "register",
           encode_value(new_user("u3", "carl", vmcontrol::PermUsers)));
  UserInfo second;
  ASSERT_TRUE(r.extract_payload(second).has_value());
  EXPECT_EQ(second.home_folder, vm_.host.dir().file("disk") + "/home/carl");
}

}  // namespace
