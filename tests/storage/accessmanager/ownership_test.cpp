// Who may change which rules, over the real store, drive manager and access-directory manager,
// with a native drive on a temporary folder so that paths are judged as the real paths they name.
// "owner" made the VM; "second" and "third" are other users of it.
#include "storage/accessmanager/ownership.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <set>

#include "storage/files/recording_file_operator.h"
#include "host_paths.h"
#include "storage/drives/drive_manager.h"
#include "storage/drives/mount_manager.h"
#include "storage/store/store.h"
#include "support.h"

namespace storage::accessmanager {
namespace {

namespace fs = std::filesystem;

// Takes the process id times 1000, plus 600, plus a counter that starts at 1: process 1234 gets
// 1234601, then 1234602. No number repeats within a process, so each World gets memory DSNs built
// from a number of its own. Two processes with neighbouring ids overlap only from the 1001st call
// of the lower one.
std::uint32_t next_owner_number() {
  static std::atomic<std::uint32_t> counter{1};
  return static_cast<std::uint32_t>(::getpid()) * 1000 + 600 + counter++;
}

// The entry carries the users tag, while rule() leaves the owner's tag empty, as a peer would.
Entry user_entry(std::string id, Permission perms) {
  return Entry{.object_tag = std::string(kUsersObj), .object_id = std::move(id), .perms = perms};
}

// A rule as a peer sends it: ids and bits only.
ACL rule(std::string owner_id, std::vector<Entry> users = {}, Permission others = 0) {
  // The owner always gets kPermOwnerEntry, so naming an owner is itself a grant. That is what the
  // cases test when a user names itself. With others left at 0, the rule gives nothing to users it
  // does not list.
  ACL acl;
  acl.owner.object_id = std::move(owner_id);
  acl.owner.perms = kPermOwnerEntry;
  acl.users = std::move(users);
  acl.other_perms = others;
  return acl;
}

// Two layers are unwrapped here. A failed lookup marks the test as failed, while a successful
// lookup that found nobody does not; both give back an empty string.
std::string vm_owner_of(Store& store) {
  auto owner = store.get_vm_owner();
  EXPECT_TRUE(owner) << owner.error().text();
  return owner && *owner ? (*owner)->id : std::string();
}

// One VM: its users, its drive, its directories:
//   home/owner       "Home", the rule naming no owner (the VM owner's)
//   pub              the owner's; second may read and write, third read
//   srv/mine         second's
//   srv/theirs       third's
//   area             second's, with area/sub/t third's below it
class World {
 public:
  // Without a DSN the persistent store lives in memory and starts blank. With a file it may
  // already hold the users and rules of an earlier World, so the steps below must cope with
  // finding them there. The temporary store is a new memory one either way.
  explicit World(std::string persist_dsn = "") {
    const auto n = next_owner_number();
    if (persist_dsn.empty()) persist_dsn = persist_memory_dsn(n);
    auto s = Store::make_store_for_connect(persist_dsn, temp_memory_dsn(n), nullptr);
    EXPECT_TRUE(s) << s.error().text();
    store = *s;
    // The order matters: the store's first user becomes the VM's owner, so "owner" has to lead the
    // list. Users already in a reopened store are skipped.
    for (const char* id : {"owner", "second", "third", "acting"}) {
      if (store->get_user_by_id(id)) continue;
      vmcontrol::UserInfo u;
      u.id = id;
      u.account_name = std::string("acct_") + id;
      // Only "acting" gets this permission. It lets the table tell a user who acts as owner of
      // files apart from the VM's owner.
      if (std::string_view(id) == "acting") u.permissions = vmcontrol::PermFilesAsOwner;
      EXPECT_TRUE(store->add_user(u));
    }
    vmcontrol::UserInfo owner;
    owner.id = "owner";
    drive_manager = new_drive_manager(store, new_mount_manager({}, nullptr), store, owner, host.paths());
    Drive record;
    record.id = "d";
    record.disk_num = 1;
    record.mount_path = host.dir().file("mount");
    record.device_name = "sda";
    record.drive_type = "native";
    drive = std::make_shared<SharedDrive>(std::move(record));
    drive->set_file_operator(op);
    // The mount folder really exists on disk, so links and ".." in a case's path have something
    // real to resolve against.
    fs::create_directories(drive->record().mount_path);
    EXPECT_TRUE(drive_manager->add_drive(drive));
    manager = new_access_directories_manager(store, access_directory_drives(drive_manager), store, host.paths());
    // The VM's owner is handed over as a function that asks the store, not as a fixed id. The
    // lambda holds its own shared pointer, so the store lives as long as the lambda does.
    rules = std::make_shared<RuleOwnership>(manager, store, access_directory_drives(drive_manager), store,
                                            [s = store]() -> base::Result<std::string> { return vm_owner_of(*s); });
    // An empty ACL names no owner, so stored() leaves its owner tag empty too. Cases on this rule
    // check that it still counts as the VM owner's.
    stored("home-rule", "home/owner", ACL{}, "Home");
    stored("pub", "pub", rule("owner", {user_entry("second", kPermRead | kPermWrite), user_entry("third", kPermRead)}));
    stored("mine", "srv/mine", rule("second"));
    stored("theirs", "srv/theirs", rule("third"));
    // These two nest on purpose: second owns the upper directory and third one further down.
    // Making a rule on area/sub, between them, is then inside second's own directory yet above
    // third's.
    stored("area", "area", rule("second"));
    stored("area-t", "area/sub/t", rule("third"));
    // The folders the cases make rules on: a rule is made only on a folder that is there.
    for (const char* folder : {"srv/mine/x", "srv/theirs/x", "pub/x", "free", "home/owner/.ssh", "home/owner/docs"}) {
      fs::create_directories(drive->record().get_full_path(folder));
    }
  }
  // This body runs before any member is destroyed, so the store, the drives and the temporary
  // folder are still there while these two are let go. The rules were built on the manager and
  // therefore go first.
  ~World() {
    rules.reset();
    manager.reset();
  }

  // Writes straight to the store, past RuleOwnership, so the starting rules can belong to anyone
  // without being judged.
  void stored(std::string id, std::string path, ACL acl, std::string name = "") {
    AccessDirectory d;
    d.id = std::move(id);
    d.name = name.empty() ? d.id : std::move(name);
    d.drive_id = "d";
    d.path = std::move(path);
    d.acl = std::move(acl);
    // Stored as the manager stores a rule: its owner entry tagged as the owner.
    if (!d.acl.owner.object_id.empty()) d.acl.owner.object_tag = std::string(kUserObj);
    // The folder is made before the check for an existing rule, because a reopened store brings
    // back its rules but not the folders of this World's drive.
    fs::create_directories(drive->record().get_full_path(d.path));
    if (store->get_access_directory_by_id(d.id)) return;
    auto r = store->create_access_directory(d);
    EXPECT_TRUE(r) << (r ? "" : r.error().text());
  }

  std::set<std::string> ids() {
    std::set<std::string> out;
    auto all = store->get_all_access_directories();
    EXPECT_TRUE(all);
    if (all) for (const auto& d : *all) out.insert(d.id);
    return out;
  }
  // An unknown id marks the test as failed and gives a blank ACL, so the caller can go on without
  // a null check.
  ACL rule_of(const std::string& id) {
    auto d = store->get_access_directory_by_id(id);
    EXPECT_TRUE(d) << id;
    return d ? d->acl : ACL{};
  }

  // Declared first, so it is built before the constructor body uses its paths and destroyed after
  // all the other members.
  test_support::TempHostPaths host;
  std::shared_ptr<Store> store;
  std::shared_ptr<storage::DriveManager> drive_manager;
  std::shared_ptr<SharedDrive> drive;
  std::shared_ptr<drives_test::RecordingFileOperator> op = std::make_shared<drives_test::RecordingFileOperator>();
  std::shared_ptr<AccessDirectoriesManager> manager;
  std::shared_ptr<RuleOwnership> rules;
};

// Has to match the ids stored in World's constructor. The table checks it before and after a
// change, and it is also the full list the owner expects to see.
const std::set<std::string> kStartIds = {"home-rule", "pub", "mine", "theirs", "area", "area-t"};

struct Case {
  std::string name;
  std::string user;
  // The change; its error, if any, is the result.
  std::function<base::Result<>(World&, const std::string& user)> change;
  // Empty: allowed. Otherwise the refusal's reason.
  std::string refused;
};

// Goes through RuleOwnership, not the manager, so the check under test always runs. Only the error
// is kept; the directory made is dropped.
base::Result<> create(World& w, const std::string& user, std::string path, ACL acl) {
  CreateAccessDirectoryParams p;
  p.drive_id = "d";
  p.path = std::move(path);
  p.name = "made";
  p.acl = std::move(acl);
  auto r = w.rules->create(user, p, "accessDirectories:create");
  if (!r) return base::fail(r.error());
  return {};
}

// The two optional parts allow separate cases: std::nullopt with a name only renames, and a rule
// without a name leaves the name empty.
base::Result<> update(World& w, const std::string& user, std::string id, std::optional<ACL> acl,
                      std::string name = "") {
  UpdateAccessDirectoryParams p;
  p.access_directory_id = std::move(id);
  p.name = std::move(name);
  p.acl = std::move(acl);
  auto r = w.rules->update(user, p, "accessDirectories:update");
  if (!r) return base::fail(r.error());
  return {};
}

base::Result<> remove(World& w, const std::string& user, std::string id) {
  return w.rules->remove(user, DeleteAccessDirectoryParams{std::move(id)}, "accessDirectories:delete");
}

// These texts are looked for inside the error text, so rewording a refusal in the implementation
// means changing it here as well.
constexpr const char* kNoWrite = "the user cannot write in this path";
constexpr const char* kMore = "the rule grants more than the user holds in this path";
constexpr const char* kInside = "the path lies in an access directory of another user";
constexpr const char* kOver = "an access directory of another user lies at or below this path";
constexpr const char* kNotYours = "the access directory belongs to another user";

TEST(RuleOwnership, WhoMayMakeChangeAndDeleteWhichRule) {
  const Permission rw = kPermRead | kPermWrite;
  // Where several reasons apply, the table also fixes which one is reported. "/" has others'
  // directories below it, yet expects kNoWrite, not kOver. In pub/x, second naming itself owner
  // expects kMore though the path is inside the owner's directory; granting third just read and
  // write gets past that and meets kInside. "acting" may make a rule in "free", where second gets
  // kNoWrite, but is still stopped by kOver and kInside.
  const std::vector<Case> cases = {
      // Making a directory.
      {"over the owner's ~/.ssh, naming itself owner", "second",
       [](World& w, auto& u) { return create(w, u, "home/owner/.ssh", rule(u)); }, kNoWrite},
      {"inside the owner's home, naming the owner", "second",
       [](World& w, auto& u) { return create(w, u, "home/owner/docs", rule("owner")); }, kNoWrite},
      {"where no rule governs", "second", [](World& w, auto& u) { return create(w, u, "free", rule(u)); }, kNoWrite},
      {"in a directory of a third user", "second",
       [](World& w, auto& u) { return create(w, u, "srv/theirs/x", rule(u)); }, kNoWrite},
      {"in the owner's pub, where it holds read and write, naming itself owner", "second",
       [](World& w, auto& u) { return create(w, u, "pub/x", rule(u)); }, kMore},
      {"in pub, granting a third user write it does not hold", "second",
       [](World& w, auto& u) { return create(w, u, "pub/x", rule("owner", {user_entry("third", 7)})); }, kMore},
      {"in pub, granting everybody execute", "second",
       [](World& w, auto& u) { return create(w, u, "pub/x", rule("owner", {}, kPermExecute)); }, kMore},
      {"in pub, granting no more than it holds", "second",
       [](World& w, auto& u) { return create(w, u, "pub/x", rule("owner", {user_entry("third", rw)})); }, kInside},
      {"in its own directory", "second",
       [](World& w, auto& u) { return create(w, u, "srv/mine/x", rule(u, {user_entry("third", 7)}, 7)); }, ""},
      {"in its own directory, owned by a third user", "second",
       [](World& w, auto& u) { return create(w, u, "srv/mine/x", rule("third")); }, ""},
      {"in its own directory, over a third user's", "second",
       [](World& w, auto& u) { return create(w, u, "area/sub", rule(u)); }, kOver},
      {"through a link of its own into the owner's home", "second",
       [](World& w, auto& u) {
         // The target is relative to the link's own folder: from srv/mine, two steps up reach the
         // mount folder, then home/owner. So srv/mine/l/.ssh reads like a path in second's
         // directory but is really home/owner/.ssh, and must be judged as that.
         fs::create_directory_symlink("../../home/owner", w.drive->record().get_full_path("srv/mine/l"));
         return create(w, u, "srv/mine/l/.ssh", rule(u));
       },
       kNoWrite},
      {"over ~/.ssh spelled with backslashes", "second",
       [](World& w, auto& u) { return create(w, u, "home\\owner\\.ssh", rule(u)); }, kNoWrite},
      {"over ~/.ssh reached from its own directory by \"..\"", "second",
       [](World& w, auto& u) { return create(w, u, "srv/mine/../../home/owner/.ssh", rule(u)); }, kNoWrite},
      {"over the whole drive", "second", [](World& w, auto& u) { return create(w, u, "/", rule(u)); }, kNoWrite},
      {"as a user acting as owner of files, where no rule governs", "acting",
       [](World& w, auto& u) { return create(w, u, "free", rule(u)); }, ""},
      {"as a user acting as owner of files, over others'", "acting",
       [](World& w, auto& u) { return create(w, u, "srv", rule(u)); }, kOver},
      {"as a user acting as owner of files, in the owner's home", "acting",
       [](World& w, auto& u) { return create(w, u, "home/owner/.ssh", rule(u)); }, kInside},
      {"as a user the store does not know", "ghost",
       [](World& w, auto& u) { return create(w, u, "srv/mine/x", rule("second")); }, "specified user does not exist"},
      {"as the owner, over its own ~/.ssh for another", "owner",
       [](World& w, auto&) { return create(w, "owner", "home/owner/.ssh", rule("second")); }, ""},
      {"as the owner, over others'", "owner", [](World& w, auto&) { return create(w, "owner", "srv", rule("owner")); },
       ""},
      // Changing a rule.
      {"rewriting the owner's Home", "second",
       [](World& w, auto& u) { return update(w, u, "home-rule", rule(u)); }, kNotYours},
      {"renaming the owner's Home", "second",
       [](World& w, auto& u) { return update(w, u, "home-rule", std::nullopt, "Mine now"); }, kNotYours},
      {"rewriting pub, where it holds read and write", "second",
       [](World& w, auto& u) { return update(w, u, "pub", rule(u)); }, kNotYours},
      {"rewriting a third user's", "second", [](World& w, auto& u) { return update(w, u, "theirs", rule(u)); },
       kNotYours},
      {"rewriting its own", "second",
       [](World& w, auto& u) { return update(w, u, "mine", rule(u, {user_entry("third", rw)}), "Renamed"); }, ""},
      {"giving its own away", "second", [](World& w, auto& u) { return update(w, u, "mine", rule("third")); }, ""},
      {"as the owner, rewriting Home", "owner",
       [](World& w, auto&) { return update(w, "owner", "home-rule", rule("owner", {user_entry("second", 4)})); }, ""},
      {"as the owner, rewriting another's", "owner",
       [](World& w, auto&) { return update(w, "owner", "theirs", rule("owner")); }, ""},
      // Deleting one.
      {"deleting the owner's Home", "second", [](World& w, auto& u) { return remove(w, u, "home-rule"); }, kNotYours},
      {"deleting a third user's", "second", [](World& w, auto& u) { return remove(w, u, "theirs"); }, kNotYours},
      {"deleting its own", "second", [](World& w, auto& u) { return remove(w, u, "mine"); }, ""},
      {"as the owner, deleting another's", "owner", [](World& w, auto&) { return remove(w, "owner", "theirs"); }, ""},
      // Repairing user homes rewrites rules of others.
      {"repairing user homes", "second",
       [](World& w, auto& u) { return w.rules->fix(u, "accessDirectories:fixAccessDirectories"); },
       "only the VM's owner repairs the rules of user homes"},
      {"as the owner, repairing user homes", "owner",
       [](World& w, auto&) { return w.rules->fix("owner", "accessDirectories:fixAccessDirectories"); }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user + ": " + c.name);
    // A new World for every case, since an allowed change alters the store and would spoil the
    // next case's starting state.
    World w;
    ASSERT_EQ(w.ids(), kStartIds);
    const ACL home_before = w.rule_of("home-rule");
    const ACL pub_before = w.rule_of("pub");
    const ACL theirs_before = w.rule_of("theirs");
    auto r = c.change(w, c.user);
    // An allowed case checks only that no error came back; the comparisons below are for refusals.
    if (c.refused.empty()) {
      EXPECT_TRUE(r) << r.error().text();
      continue;
    }
    // Without an error there is no text to read, so this case ends here and the loop goes on with
    // the others.
    if (r) {
      ADD_FAILURE() << "allowed";
      continue;
    }
    EXPECT_NE(r.error().text().find(c.refused), std::string::npos) << r.error().text();
    // An unknown user is refused with a different kind of error, so the permission-denied code is
    // not asked for there.
    if (c.refused.find("does not exist") == std::string::npos) {
      EXPECT_TRUE(base::has_code(r.error(), "permission-denied")) << r.error().text();
    }
    // Nothing changed.
    EXPECT_EQ(w.ids(), kStartIds);
    // The ids above reveal a rule made or deleted; comparing the ACLs reveals one rewritten in
    // place under the same id.
    EXPECT_EQ(w.rule_of("home-rule"), home_before);
    EXPECT_EQ(w.rule_of("pub"), pub_before);
    EXPECT_EQ(w.rule_of("theirs"), theirs_before);
  }
}

// The table only searches for the reason. Here the whole text is pinned: the code in brackets,
// then the method name the caller passed in, then the reason.
TEST(RuleOwnership, ARefusalNamesTheRequest) {
  World w;
  auto r = update(w, "second", "home-rule", rule("second"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "[permission-denied]: accessDirectories:update: " + std::string(kNotYours));
}

TEST(RuleOwnership, AListGivesOthersTheirOwnOnlyAndTheOwnerWhatItAsks) {
  struct ListCase {
    std::string user;
    std::string asked;
    std::set<std::string> ids;
  };
  // For anyone but the owner the asked id changes nothing: second gets the same three whether it
  // asks for owner, third or nobody. Pub is among them because its rule has an entry for second.
  // Area-t is not, although it lies below second's area. Unknown and empty users get an empty
  // list, not an error. The owner gets everything, or what the asked user would see.
  const std::vector<ListCase> cases = {
      {"second", "owner", {"pub", "mine", "area"}},
      {"second", "", {"pub", "mine", "area"}},
      {"second", "third", {"pub", "mine", "area"}},
      {"third", "", {"pub", "theirs", "area-t"}},
      {"ghost", "", {}},
      {"", "", {}},
      {"owner", "", kStartIds},
      {"owner", "second", {"pub", "mine", "area"}},
  };
  // One World serves all the cases, as listing is expected to change nothing.
  World w;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user + " asking for '" + c.asked + "'");
    auto listed = w.rules->list(c.user, ListAccessDirectoryParams{c.asked});
    ASSERT_TRUE(listed) << listed.error().text();
    std::set<std::string> ids;
    for (const auto& d : *listed) ids.insert(d.id);
    EXPECT_EQ(ids, c.ids);
  }
}

// The owner is the store's first user, so it stays the owner when the store is opened again,
// whoever comes first then.
TEST(RuleOwnership, TheVMsOwnerIsTheStoresFirstUserAndStaysSoOnTheNextStart) {
  // Declared before both Worlds, so the folder with the store's file is removed only after the
  // last of them is gone.
  test_support::TempDir dir{"ownership"};
  const std::string file = dir.file("persist.db");
  {
    // The inner block ends this World, and with it its hold on the store, before the same file is
    // opened again.
    World w(file);
    EXPECT_EQ(vm_owner_of(*w.store), "owner");
  }
  World again(file);
  vmcontrol::UserInfo newcomer;
  newcomer.id = "newcomer";
  ASSERT_TRUE(again.store->user_create_or_update_permissions(newcomer));
  EXPECT_EQ(vm_owner_of(*again.store), "owner");
  // Home names no owner, so these two lines show that the reopened store still leads the ownership
  // check to "owner": second is refused and the owner is let through.
  EXPECT_FALSE(update(again, "second", "home-rule", rule("second")));
  EXPECT_TRUE(update(again, "owner", "home-rule", rule("owner")));

  auto made = Store::make_store_for_connect(persist_memory_dsn(next_owner_number()), temp_memory_dsn(next_owner_number()),
                                            nullptr);
  ASSERT_TRUE(made);
  // A store without users is not an error: the call succeeds and the optional inside is empty.
  // Hence the two separate checks, first on the result and then on its value.
  auto none = (*made)->get_vm_owner();
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

}  // namespace
}  // namespace storage::accessmanager
