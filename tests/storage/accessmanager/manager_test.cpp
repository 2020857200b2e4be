// The access-directory manager over the real store (in-memory databases) and the real drive
// manager, with recording file operators on drives under a temporary HostPaths.
#include "storage/accessmanager/manager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

#include "storage/files/recording_file_operator.h"
#include "base/channel.h"
#include "host_paths.h"
#include "storage/accessmanager/links.h"
#include "storage/drives/drive_manager.h"
#include "storage/drives/mount_manager.h"
#include "storage/files/registry.h"
#include "storage/store/store.h"

namespace storage::accessmanager {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using drives_test::PermissionCall;
using drives_test::RecordingFileOperator;

// Gives each fixture its own number for the names of its in-memory databases, so tests in one
// process or in parallel ones don't share them. With process id 1234 the first call returns 1234 *
// 1000 + 800 + 1 = 1234801.
std::uint32_t next_number() {
  static std::atomic<std::uint32_t> counter{1};
  return static_cast<std::uint32_t>(::getpid()) * 1000 + 800 + counter++;
}

// Holds every application until the test lets them go, one release per call.
class BlockingFileOperator : public RecordingFileOperator {
 public:
  base::Channel<int> entered{64};
  base::Channel<int> release{64};
  base::Result<> apply_permission(const std::string& path, bool readonly, const ACL& acl, bool recursive) override {
    // Tells the test first, then waits for one release. Recording comes after the wait, so an
    // empty applied channel means the rule is still held. After 30 seconds it goes on without a
    // release, so a test that stops early does not block the manager's background work for good.
    entered.try_send(1);
    release.recv_for(30s);
    return RecordingFileOperator::apply_permission(path, readonly, acl, recursive);
  }
};

// The real store, with failures of the two update steps on request. A held name step waits
// until the rule step has failed, so that the order of the failures is known.
class FailingStore : public accessdirs::AccessDirectoryStore {
 public:
  explicit FailingStore(std::shared_ptr<Store> s) : s_(std::move(s)) {}
  // Atomic because the test sets the flags while the manager's update steps read them on other
  // threads.
  std::atomic<bool> fail_name{false};
  std::atomic<bool> fail_acl{false};
  base::Channel<int> acl_failed{2};

  base::Result<AccessDirectory> create_access_directory(AccessDirectory d) override {
    return s_->create_access_directory(std::move(d));
  }
  base::Result<> delete_access_directory(const std::string& id) override { return s_->delete_access_directory(id); }
  base::Result<> delete_home_access_directory_for_user(const std::string& id) override {
    return s_->delete_home_access_directory_for_user(id);
  }
  base::Result<> fix_entries_of_deleted_user(const std::string& a, const std::string& b,
                                             const std::string& c) override {
    return s_->fix_entries_of_deleted_user(a, b, c);
  }
  base::Result<std::vector<AccessDirectory>> get_access_directories_for_drive(const std::string& id) override {
    return s_->get_access_directories_for_drive(id);
  }
  base::Result<std::vector<AccessDirectory>> get_access_directories_for_user(const std::string& id) override {
    return s_->get_access_directories_for_user(id);
  }
  base::Result<AccessDirectory> get_access_directory_by_id(const std::string& id) override {
    return s_->get_access_directory_by_id(id);
  }
  base::Result<std::vector<AccessDirectory>> get_all_access_directories() override {
    return s_->get_all_access_directories();
  }
  base::Result<std::vector<vmcontrol::Group>> get_groups_for_user(const std::string& id) override {
    return s_->get_groups_for_user(id);
  }
  base::Result<> update_access_directory_acl(const std::string& id, ACL acl) override {
    if (fail_acl) {
      acl_failed.try_send(1);
      return base::fail("acl refused");
    }
    return s_->update_access_directory_acl(id, std::move(acl));
  }
  base::Result<> update_access_directory_name(const std::string& id, const std::string& name) override {
    if (fail_name) {
      // Waits only when the rule step is set to fail too; with fail_name alone nothing would be
      // sent and the step would sit out the 30 seconds.
      if (fail_acl) acl_failed.recv_for(30s);
      return base::fail("name refused");
    }
    return s_->update_access_directory_name(id, name);
  }

 private:
  std::shared_ptr<Store> s_;
};

Entry entry(std::string_view tag, std::string id, Permission perms, std::string name = "") {
  return Entry{.object_tag = std::string(tag), .object_name = std::move(name), .object_id = std::move(id), .perms = perms};
}

// A rule as a peer sends it: ids and bits only.
ACL peer_rule(std::string owner_id) {
  // Tag and name stay empty, so a test that finds them set afterwards knows the manager looked
  // them up.
  ACL acl;
  acl.owner.object_id = std::move(owner_id);
  acl.owner.perms = kPermOwnerEntry;
  return acl;
}

std::vector<std::string> paths_of(const std::vector<PermissionCall>& calls) {
  std::vector<std::string> out;
  for (const auto& c : calls) out.push_back(c.path);
  return out;
}

// Builds a manager over a real store and four drives: home and second, which record what is
// applied to them, raw, and broken, whose operator cannot be made. The manager reaches directory
// records through failing_, while tests seed and read them through store_, so a failure switched
// on affects only the manager's updates.
class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto n = next_number();
    auto s = Store::make_store_for_connect(persist_memory_dsn(n), temp_memory_dsn(n), nullptr);
    ASSERT_TRUE(s) << s.error().text();
    store_ = *s;
    failing_ = std::make_shared<FailingStore>(store_);
    vmcontrol::UserInfo owner;
    owner.id = "owner-1";
    owner.account_name = "olivia";
    drive_manager_ = new_drive_manager(store_, new_mount_manager({}, nullptr), store_, owner, host_.paths());
    home_ = add_drive("home", 1, op_);
    add_drive("second", 2, second_op_);
    add_drive("raw", 3, op_, true);
    // add_drive gives a drive without an operator this type, so the first use of broken's operator
    // runs this maker and gets the error.
    files::register_file_operator("failing", [](const vmcontrol::wire::Any&)
                                                 -> base::Result<std::shared_ptr<files::FileOperator>> {
      return base::fail("no operator for this drive");
    });
    add_drive("broken", 4, nullptr);
    for (const auto& [id, name] : {std::pair{"owner-1", "olivia"}, {"u-alice", "alice"}, {"u-bob", "bob"}}) {
      vmcontrol::UserInfo u;
      u.id = id;
      u.account_name = name;
      ASSERT_TRUE(store_->add_user(u));
    }
    vmcontrol::Group g;
    g.id = "g-lab";
    g.name = "lab";
    ASSERT_TRUE(store_->create_group(g));
    vmcontrol::UserInfo bob;
    bob.id = "u-bob";
    // bob is the only member of g-lab, so permissions given to the group must reach him and not
    // alice.
    ASSERT_TRUE(store_->append_group_members("g-lab", {bob}));
    manager_ = new_access_directories_manager(failing_, access_directory_drives(drive_manager_), store_,
                                              host_.paths());
  }

  // The manager goes first because its destruction joins the background work, which still uses the
  // store, the drives and the folders.
  void TearDown() override { manager_.reset(); }

  std::shared_ptr<SharedDrive> add_drive(std::string id, std::int64_t disk, std::shared_ptr<files::FileOperator> op,
                                         bool raw = false) {
    Drive d;
    d.id = std::move(id);
    d.disk_num = disk;
    d.mount_path = host_.paths().drives + "/drive" + std::to_string(disk);
    d.device_name = "sd" + std::string(1, static_cast<char>('a' + disk));
    d.drive_type = op ? "native" : "failing";
    d.raw = raw;
    fs::create_directories(d.mount_path);
    auto shared = std::make_shared<SharedDrive>(std::move(d), std::move(op));
    // EXPECT rather than ASSERT, since ASSERT returns without a value and cannot be used in a
    // function that returns one.
    EXPECT_TRUE(drive_manager_->add_drive(shared));
    return shared;
  }

  // Stores a directory directly, so that no background work of the manager follows. On the home
  // drive its folder is made too, so that its link resolves.
  AccessDirectory stored(std::string id, std::string drive, std::string path, ACL acl, std::string name = "",
                         bool home = false) {
    AccessDirectory d;
    d.id = std::move(id);
    // Reads d.id, not id, which was moved from just above. The name defaults to the id, so an
    // unnamed directory r would get the link R.
    d.name = name.empty() ? d.id : std::move(name);
    d.drive_id = std::move(drive);
    d.path = std::move(path);
    d.acl = std::move(acl);
    d.user_home = home;
    if (d.drive_id == "home") fs::create_directories(home_->record().get_full_path(d.path));
    auto r = store_->create_access_directory(d);
    EXPECT_TRUE(r) << (r ? "" : r.error().text());
    return r ? *r : d;
  }

  // The next `n` applications the operator sees.
  static std::vector<PermissionCall> take(RecordingFileOperator& op, std::size_t n) {
    std::vector<PermissionCall> out;
    while (out.size() < n) {
      // Blocks until the operator reports a call, at most 30 seconds each time. On a timeout fewer
      // than n come back, so callers check the size or compare the whole list. What is taken is
      // gone from the channel, which lets a later take see only newer calls.
      auto c = op.applied.recv_for(30s);
      if (!c) break;
      out.push_back(std::move(*c));
    }
    return out;
  }

  std::string link(std::string_view name) const { return host_.paths().access_directories + "/" + std::string(name); }
  static bool present(const std::string& path) {
    std::error_code ec;
    // symlink_status looks at the link itself, so a link whose target is gone still counts as
    // present; fs::exists on the path would follow it and say no.
    return fs::is_symlink(fs::symlink_status(path, ec));
  }
  // Waits for a link the background makes.
  static bool appears(const std::string& path) {
    for (int i = 0; i < 3000 && !present(path); ++i) std::this_thread::sleep_for(10ms);
    return present(path);
  }
  std::string local(std::string_view rel) const { return home_->record().mount_path + "/" + std::string(rel); }

  // Members are destroyed in reverse order, so the temporary folders, declared first, outlast the
  // store, drives and manager that use them.
  test_support::TempHostPaths host_;
  std::shared_ptr<Store> store_;
  std::shared_ptr<FailingStore> failing_;
  std::shared_ptr<RecordingFileOperator> op_ = std::make_shared<RecordingFileOperator>();
  std::shared_ptr<RecordingFileOperator> second_op_ = std::make_shared<RecordingFileOperator>();
  std::shared_ptr<storage::DriveManager> drive_manager_;
  std::shared_ptr<SharedDrive> home_;
  std::unique_ptr<AccessDirectoriesManager> manager_;
};

TEST_F(ManagerTest, GoverningDirectoryIsTheLongestPrefix) {
  stored("data", "home", "data", new_home_acl("owner-1", "olivia"));
  stored("raw", "home", "data/raw", new_home_acl("owner-1", "olivia"));
  // Both paths normalise to /x/y/, so the two directories compete for the same files.
  stored("back", "second", "x\\y", new_home_acl("owner-1", "olivia"));
  stored("fore", "second", "x/y", new_home_acl("owner-1", "olivia"));
  // Of the two that normalise alike, the first in the store's order governs.
  auto order = store_->get_access_directories_for_drive("second");
  ASSERT_TRUE(order && order->size() == 2u);
  const std::string first = order->front().id;
  // Paths are compared in normalised form with a closing slash: /data/rawfile/ does not begin with
  // /data/raw/, so data governs it, while /data/raw/x.csv/ begins with both and the longer one
  // wins. No match, or an unknown drive, gives null and not an error.
  const struct {
    std::string drive, path, want;
  } cases[] = {
      {"home", "data/raw/x.csv", "raw"}, {"home", "data/rawfile", "data"}, {"home", "data", "data"},
      {"home", "/data/raw/", "raw"},     {"home", "data\\raw\\x", "raw"},  {"home", "other", ""},
      {"second", "x/y/z", first},      {"unknown", "data", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.drive + ":" + c.path);
    auto got = manager_->get_parent_access_directory(c.drive, c.path);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got ? (*got)->id : "", c.want);
  }
}

TEST_F(ManagerTest, CreatedAtTheRootGovernsAllAndAtTheEmptyPathOnlyItself) {
  // The root is stored as an empty path, which normalises to /, the prefix of every normalised
  // path.
  auto root = manager_->create_access_directory({"second", "/", "Everything", false, peer_rule("owner-1")});
  ASSERT_TRUE(root) << root.error().text();
  EXPECT_EQ(root->path, "");
  // An empty path is stored as ., which normalises to /./ and so is no prefix of /a/. Asking for
  // the empty path or for . still finds it.
  auto dot = manager_->create_access_directory({"home", "", "Top", false, peer_rule("owner-1")});
  ASSERT_TRUE(dot) << dot.error().text();
  EXPECT_EQ(dot->path, ".");
  EXPECT_EQ(dot->local_path, home_->record().get_full_path("."));

  const struct {
    std::string drive, path, want;
  } cases[] = {{"second", "a/b", root->id}, {"second", "", root->id}, {"home", "", dot->id},
               {"home", ".", dot->id},      {"home", "a", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.drive + ":" + c.path);
    auto got = manager_->get_parent_access_directory(c.drive, c.path);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got ? (*got)->id : "", c.want);
  }
}

TEST_F(ManagerTest, ListingGivesEffectivePermissionsOfActiveDirectories) {
  ACL shared = peer_rule("owner-1");
  shared.owner.object_name = "olivia";
  shared.owner.object_tag = kUserObj;
  shared.groups.push_back(entry(kGroupObj, "g-lab", 5, "lab"));
  // bob gets in through g-lab, and everybody's 2 adds to such a match. On its own it does not list
  // the directory for a user, as alice's empty result shows.
  shared.other_perms = 2;
  stored("shared", "home", "shared", shared);
  ACL others_only = new_home_acl("owner-1", "olivia");
  others_only.other_perms = 7;
  stored("open", "home", "open", others_only);
  stored("lost", "gone-drive", "lost", new_home_acl("owner-1", "olivia"));

  auto all = manager_->get_access_directories({""});
  ASSERT_TRUE(all) << all.error().text();
  std::set<std::string> ids;
  for (const auto& d : *all) {
    ids.insert(d.id);
    EXPECT_EQ(d.user_perms, 0u) << d.id;
  }
  EXPECT_EQ(ids, (std::set<std::string>{"shared", "open"}));

  const struct {
    std::string user;
    std::map<std::string, Permission> want;
  } cases[] = {
      {"owner-1", {{"shared", 8}, {"open", 8}}},
      {"u-bob", {{"shared", 7}}},  // the group's 5 and everybody's 2; "open" reaches him only by others' bits
      {"u-alice", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user);
    auto list = manager_->get_access_directories({c.user});
    ASSERT_TRUE(list) << list.error().text();
    std::map<std::string, Permission> got;
    // The owner's 8 is reported alone: other_perms of 2 or 7 is not joined to it, while bob gets 5
    // | 2 = 7.
    for (const auto& d : *list) got[d.id] = d.user_perms;
    EXPECT_EQ(got, c.want);
  }
  // Finding the governing directory works from the stored record, so it succeeds even for a drive
  // the manager does not know and the listing leaves out.
  auto lost = manager_->get_parent_access_directory("gone-drive", "lost/x");
  ASSERT_TRUE(lost && *lost);
  EXPECT_EQ((*lost)->id, "lost");
}

TEST_F(ManagerTest, CreateRefusalsStoreNothing) {
  auto raw = manager_->create_access_directory({"raw", "x", "X", false, peer_rule("owner-1")});
  ASSERT_FALSE(raw);
  EXPECT_EQ(raw.error().text(), "cannot create access directory on raw drive");
  // The empty rule has an empty owner id, which shows as the blank before the colon in the
  // message.
  auto no_rule = manager_->create_access_directory({"home", "x", "X", false, ACL{}});
  ASSERT_FALSE(no_rule);
  EXPECT_EQ(no_rule.error().text(), "failed to find user with id : [user-dne]: specified user does not exist");
  EXPECT_TRUE(base::has_code(no_rule.error(), "user-dne"));
  auto ghost = manager_->create_access_directory({"home", "x", "X", false, peer_rule("user-dne")});
  ASSERT_FALSE(ghost);
  EXPECT_EQ(ghost.error().text(), "failed to find user with id user-dne: [user-dne]: specified user does not exist");
  auto missing = manager_->create_access_directory({"nowhere", "x", "X", false, peer_rule("owner-1")});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::has_code(missing.error(), "drive-dne")) << missing.error().text();
  // The checks have to come before the store and the link step: after four refusals neither a
  // record nor a link may remain.
  auto all = store_->get_all_access_directories();
  ASSERT_TRUE(all);
  EXPECT_TRUE(all->empty());
  EXPECT_TRUE(fs::is_empty(host_.paths().access_directories));
}

TEST_F(ManagerTest, CreateFillsNamesStoresOnceAndReturnsBeforeTheRuleIsApplied) {
  auto blocking = std::make_shared<BlockingFileOperator>();
  auto drive = add_drive("slow", 5, blocking);
  ACL rule = peer_rule("owner-1");
  rule.groups.push_back(entry("", "g-lab", 5));
  // No such group is in the store, so this entry cannot be filled and is dropped from the stored
  // rule without failing the creation.
  rule.groups.push_back(entry("", "g-none", 1));
  rule.users.push_back(entry("", "u-alice", 4));
  fs::create_directories(drive->record().mount_path + "/lab/data");
  // The path is cleaned before it is stored: the outer slashes go and the double one becomes
  // single, giving lab/data. The repeat below names that cleaned path and is refused as a
  // duplicate.
  auto made = manager_->create_access_directory({"slow", "/lab//data/", "lab data", false, rule});
  ASSERT_TRUE(made) << made.error().text();
  // The refresh is held inside the operator: the call came back before the rule was applied.
  ASSERT_TRUE(blocking->entered.recv_for(30s));
  EXPECT_FALSE(blocking->applied.try_recv());
  blocking->release.send(1);
  auto applied = take(*blocking, 1);
  ASSERT_EQ(applied.size(), 1u);
  EXPECT_EQ(applied[0].path, drive->record().mount_path + "/lab/data");
  EXPECT_TRUE(applied[0].recursive);

  EXPECT_EQ(made->path, "lab/data");
  EXPECT_EQ(made->local_path, drive->record().mount_path + "/lab/data");
  EXPECT_EQ(made->id.size(), 36u);
  auto back = store_->get_access_directory_by_id(made->id);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->acl.owner.object_name, "olivia");
  EXPECT_EQ(back->acl.owner.object_tag, kUserObj);
  ASSERT_EQ(back->acl.groups.size(), 1u);  // the unknown group kept an empty tag
  EXPECT_EQ(back->acl.groups[0].object_name, "lab");
  ASSERT_EQ(back->acl.users.size(), 1u);
  EXPECT_EQ(back->acl.users[0].object_name, "alice");
  // Made in the background too, so it is waited for rather than checked at once.
  EXPECT_TRUE(appears(link("Lab Data")));
  EXPECT_EQ(fs::read_symlink(link("Lab Data")), drive->record().mount_path + "/lab/data");

  auto twice = manager_->create_access_directory({"slow", "lab/data", "again", false, peer_rule("owner-1")});
  ASSERT_FALSE(twice);
  auto all = store_->get_all_access_directories();
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 1u);
  manager_.reset();  // joins the background work before the drive's operator goes
}

TEST_F(ManagerTest, UpdateStoresWhatItCarriesAndJoinsBothFailures) {
  const AccessDirectory dir = stored("d", "home", "d", new_home_acl("owner-1", "olivia"), "Old");
  UpdateAccessDirectoryParams name_only{"d", "New", std::nullopt};
  auto renamed = manager_->update_access_directory(name_only);
  ASSERT_TRUE(renamed) << renamed.error().text();
  EXPECT_EQ(renamed->name, "New");
  EXPECT_EQ(renamed->acl, dir.acl);
  ASSERT_EQ(take(*op_, 1).size(), 1u);  // the background refresh

  ACL rule = peer_rule("u-alice");
  auto reruled = manager_->update_access_directory({"d", "", rule});
  ASSERT_TRUE(reruled) << reruled.error().text();
  EXPECT_EQ(reruled->name, "New");
  EXPECT_EQ(reruled->acl.owner.object_name, "alice");
  auto back = store_->get_access_directory_by_id("d");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->name, "New");
  EXPECT_EQ(back->acl.owner.object_id, "u-alice");
  ASSERT_EQ(take(*op_, 1).size(), 1u);

  // Both steps fail, and the single error must name both. It also carries the directory as it is
  // still stored, named New and not Newer, which updated_directory_of reads back. The refresh that
  // follows applies the stored rule, so its owner is u-alice and not owner-1.
  failing_->fail_name = true;
  failing_->fail_acl = true;
  auto both = manager_->update_access_directory({"d", "Newer", peer_rule("owner-1")});
  ASSERT_FALSE(both);
  // The two steps run at once, so their lines come in the order they failed.
  const std::string acl_line = "acl refused; failed to update acl";
  const std::string name_line = "name refused; failed to update name";
  const std::string text = both.error().text();
  EXPECT_TRUE(text == acl_line + "\n" + name_line || text == name_line + "\n" + acl_line) << text;
  auto carried = updated_directory_of(both.error());
  ASSERT_NE(carried, nullptr);
  EXPECT_EQ(carried->name, "New");
  auto refreshed = take(*op_, 1);  // the refresh runs all the same
  ASSERT_EQ(refreshed.size(), 1u);
  EXPECT_EQ(refreshed[0].acl.owner.object_id, "u-alice");

  stored("home-a", "home", "home/alice", new_home_acl("u-alice", "alice"), "Home of Alice", true);
  // Home directories are refused before any store step, so the error is this text and not the two
  // failures still switched on.
  auto home = manager_->update_access_directory({"home-a", "X", std::nullopt});
  ASSERT_FALSE(home);
  EXPECT_EQ(home.error().text(), "cannot update user home access directory");
  auto nobody = manager_->update_access_directory({"nope", "X", std::nullopt});
  ASSERT_FALSE(nobody);
  EXPECT_EQ(nobody.error().text(), "record not found");
}

TEST_F(ManagerTest, DeleteStoresTheDefaultRuleFirst) {
  ACL rule = new_home_acl("u-alice", "alice");
  rule.users.push_back(entry(kUsersObj, "u-bob", 7, "bob"));
  stored("gone", "home", "gone", rule, "Gone");
  // broken has no usable operator, so the default rule can be stored but not applied, and the
  // delete stops with the record in place.
  stored("kept", "broken", "kept", rule, "Kept");
  stored("home-a", "home", "home/alice", new_home_acl("u-alice", "alice"), "Home", true);
  AccessDirectory with_link = *store_->get_access_directory_by_id("gone");
  // stored makes no link, so one is made by hand; its target comes from local_path, which must be
  // set first.
  with_link.local_path = local("gone");
  ASSERT_TRUE(create_symlink(host_.paths().access_directories, with_link));

  ASSERT_TRUE(manager_->delete_access_directory({"gone"}));
  auto applied = take(*op_, 1);
  ASSERT_EQ(applied.size(), 1u);
  EXPECT_EQ(applied[0].path, local("gone"));
  EXPECT_EQ(applied[0].acl.owner.object_id, "u-alice");
  // What is applied is the default rule for the same owner: bob's entry is gone and the Everybody
  // group has come in.
  ASSERT_EQ(applied[0].acl.groups.size(), 1u);
  EXPECT_EQ(applied[0].acl.groups[0].object_name, "Everybody");
  EXPECT_TRUE(applied[0].acl.users.empty());
  EXPECT_FALSE(store_->get_access_directory_by_id("gone"));

  auto failed = manager_->delete_access_directory({"kept"});
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().text().ends_with("; AccessDirectory failed to delete")) << failed.error().text();
  auto kept = store_->get_access_directory_by_id("kept");
  ASSERT_TRUE(kept);
  // The failed delete leaves the default rule in the record, which shows it was stored before the
  // attempt to apply it.
  ACL want = default_acl("u-alice", "alice");
  EXPECT_EQ(kept->acl.owner.object_id, want.owner.object_id);
  ASSERT_EQ(kept->acl.groups.size(), 1u);
  EXPECT_EQ(kept->acl.groups[0].object_name, "Everybody");
  EXPECT_EQ(kept->acl.groups[0].perms, kPermDefaultEverybody);
  EXPECT_TRUE(kept->acl.users.empty());

  auto home = manager_->delete_access_directory({"home-a"});
  ASSERT_FALSE(home);
  EXPECT_EQ(home.error().text(), "cannot delete user home access directory");
  EXPECT_TRUE(store_->get_access_directory_by_id("home-a"));
  // Joins the background work, so the link check below sees its final state.
  manager_.reset();
  EXPECT_FALSE(present(link("Gone")));
}

// A directory deleted right after it was made leaves no link behind, whenever the link and
// the refresh its creation started run: they make no link for a directory no longer stored.
TEST_F(ManagerTest, ADirectoryDeletedAtOnceLeavesNoLink) {
  fs::create_directories(local("lab/data"));
  // Many quick rounds give the background link work many chances to run before, during or after
  // the delete. Each round's name differs, so a leftover link cannot be hidden by the next round;
  // the path can repeat only because the record was deleted.
  for (int i = 0; i < 200; ++i) {
    auto made = manager_->create_access_directory({"home", "lab/data", "rule " + std::to_string(i), false,
                                                   peer_rule("owner-1")});
    ASSERT_TRUE(made) << made.error().text();
    ASSERT_TRUE(manager_->delete_access_directory({made->id})) << i;
  }
  manager_.reset();  // joins the links and refreshes the creations and deletions started
  std::vector<std::string> left;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(host_.paths().access_directories, ec)) left.push_back(e.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{});
}

TEST_F(ManagerTest, RefreshAppliesShortestFirstOnlyAtAndBelowThePath) {
  const ACL rule = new_home_acl("owner-1", "olivia");
  // Stored out of order, so the order seen below comes from the refresh. By length of path it is
  // a, ab, a/b, a/b/c, that is 1, 2, 3 and 5 characters. Parents have to go first: a recursive
  // rule applied to a later on would replace the one for a/b.
  stored("c", "home", "a/b/c", rule);
  stored("a", "home", "a", rule);
  stored("b", "home", "a/b", rule);
  stored("elsewhere", "home", "ab", rule);
  ASSERT_TRUE(manager_->refresh_permissions({"home", ""}));
  EXPECT_EQ(paths_of(take(*op_, 4)),
            (std::vector<std::string>{local("a"), local("ab"), local("a/b"), local("a/b/c")}));
  // ab shares letters with a/b but lies outside it, and a lies above, so neither is applied again.
  ASSERT_TRUE(manager_->refresh_permissions({"home", "a/b"}));
  EXPECT_EQ(paths_of(take(*op_, 2)), (std::vector<std::string>{local("a/b"), local("a/b/c")}));
  EXPECT_FALSE(op_->applied.try_recv());

  // A raw drive is passed over: the refresh succeeds, yet applies nothing and makes no link.
  stored("r", "raw", "r", rule);
  ASSERT_TRUE(manager_->refresh_permissions({"raw", ""}));
  EXPECT_FALSE(op_->applied.try_recv());
  EXPECT_FALSE(present(link("R")));
  EXPECT_FALSE(manager_->refresh_permissions({"nowhere", ""}));
  EXPECT_FALSE(manager_->refresh_permissions({"broken", ""}));
}

TEST_F(ManagerTest, RefreshKeepsTheDrivesOwnOperator) {
  // The drive's operator is made on first use from the registry; refreshes of an unchanged
  // drive must reach that one operator, which keeps what it set up before (a read-only drive's
  // mirror mount), rather than make a new one each time.
  static std::atomic<int> made{0};
  // Static so that the maker needs no captures and what it uses outlives the test, should the
  // registry still hold it.
  static std::shared_ptr<RecordingFileOperator> counted;
  counted = std::make_shared<RecordingFileOperator>();
  files::register_file_operator("counted", [](const vmcontrol::wire::Any&) {
    ++made;
    return base::Result<std::shared_ptr<files::FileOperator>>(counted);
  });
  Drive d;
  d.id = "counted";
  d.disk_num = 7;
  d.mount_path = host_.paths().drives + "/drive7";
  d.device_name = "sdh";
  d.drive_type = "counted";
  fs::create_directories(d.mount_path);
  // Added without an operator, unlike add_drive's native ones, so the first refresh has to call
  // the maker.
  ASSERT_TRUE(drive_manager_->add_drive(std::make_shared<SharedDrive>(std::move(d))));
  stored("in-counted", "counted", "data", new_home_acl("owner-1", "olivia"));

  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(manager_->refresh_permissions({"counted", ""}));
    EXPECT_EQ(take(*counted, 1).size(), 1u);
  }
  // Three refreshes and one call of the maker: the operator was made once and kept for the drive.
  EXPECT_EQ(made.load(), 1);
  auto op = drive_manager_->get_file_operator_for_drive("counted");
  ASSERT_TRUE(op);
  EXPECT_EQ(op->get(), counted.get());
  EXPECT_EQ(made.load(), 1);
}

TEST_F(ManagerTest, RefreshMakesLinksNamedInTitleCase) {
  const ACL rule = new_home_acl("owner-1", "olivia");
  stored("1", "home", "lab/data", rule, "lab data");
  stored("2", "home", "rna", rule, "RNA");
  stored("3", "home", "elan", rule, "élan vital");
  stored("4", "home", "lab2", rule, "Lab");
  stored("5", "home", "lab3", rule, "lab");
  // A name with a slash cannot be a link name; the refresh skips the link and still succeeds.
  stored("6", "home", "xy", rule, "x/y");
  ASSERT_TRUE(manager_->refresh_permissions({"home", ""}));
  const std::pair<std::string, std::string> want[] = {
      {"Lab Data", "lab/data"}, {"Rna", "rna"}, {"\xC3\x89lan Vital", "elan"}};
  for (const auto& [name, path] : want) {
    ASSERT_TRUE(present(link(name))) << name;
    EXPECT_EQ(fs::read_symlink(link(name)), local(path)) << name;
  }
  // "Lab" and "lab" each have a link of their own: the second takes a suffix.
  EXPECT_EQ(fs::read_symlink(link("Lab")), local("lab2"));
  EXPECT_EQ(fs::read_symlink(link("Lab (2)")), local("lab3"));
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(host_.paths().access_directories)) names.insert(e.path().filename());
  EXPECT_EQ(names,
            (std::set<std::string>{"Lab Data", "Rna", "\xC3\x89lan Vital", "Lab", "Lab (2)"}));  // none for "x/y"

  // Two changes made without the manager: a link removed from the folder and a name changed only
  // in the store. The next refresh has to mend both.
  fs::remove(link("Rna"));
  ASSERT_TRUE(store_->update_access_directory_name("1", "lab notes"));
  ASSERT_TRUE(manager_->refresh_permissions({"home", ""}));
  EXPECT_TRUE(present(link("Rna")));
  EXPECT_EQ(fs::read_symlink(link("Lab Notes")), local("lab/data"));
  EXPECT_FALSE(present(link("Lab Data")));  // the link moved to the new name: one per directory
}

TEST_F(ManagerTest, RefreshResetsTheDriveFolders) {
  const std::string drives = host_.paths().drives;
  // Only root may give folders to another user. As root the test checks that the owner returns to
  // 0; otherwise the owner stays the current user and mainly the mode is tested.
  const bool root = ::geteuid() == 0;
  for (const std::string& dir : {drives, drives + "/drive1"}) {
    ASSERT_EQ(::chmod(dir.c_str(), 0700), 0);
    if (root) {
      ASSERT_EQ(::chown(dir.c_str(), 4321, 4321), 0);
    }
  }
  EXPECT_FALSE(manager_->refresh_permissions({"nowhere", ""}));  // also when the refresh fails
  for (const std::string& dir : {drives, drives + "/drive1"}) {
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    // 07777 also takes in the setuid, setgid and sticky bits, so these must be clear.
    EXPECT_EQ(st.st_mode & 07777, 0775u) << dir;
    EXPECT_EQ(st.st_uid, root ? 0u : ::geteuid()) << dir;
    EXPECT_EQ(st.st_gid, root ? 0u : ::getegid()) << dir;
  }
}

TEST_F(ManagerTest, RefreshAllReturnsBeforeAnyRuleIsApplied) {
  auto blocking = std::make_shared<BlockingFileOperator>();
  add_drive("slow", 5, blocking);
  stored("s", "slow", "s", new_home_acl("owner-1", "olivia"));
  stored("h", "home", "h", new_home_acl("owner-1", "olivia"));
  ASSERT_TRUE(manager_->refresh_all_permissions());
  // Receiving here proves that the work has reached the operator, so the empty channel on the next
  // line means held, not merely not started.
  ASSERT_TRUE(blocking->entered.recv_for(30s));
  EXPECT_FALSE(blocking->applied.try_recv());
  blocking->release.send(1);
  EXPECT_EQ(paths_of(take(*blocking, 1)), std::vector<std::string>{host_.paths().drives + "/drive5/s"});
  EXPECT_EQ(paths_of(take(*op_, 1)), std::vector<std::string>{local("h")});
  manager_.reset();
}

TEST_F(ManagerTest, FixGivesHomesTheirUsersHomeRule) {
  ACL odd = new_home_acl("someone", "else");
  odd.other_perms = 7;
  // Three cases: ha is a home whose user alice exists, hz a home with no user zed, plain no home
  // although bob exists. Only the first gets a new rule.
  stored("ha", "home", "home/alice", odd, "Home of Alice", true);
  stored("hz", "home", "home/zed", odd, "Home of Zed", true);
  stored("plain", "home", "home/bob", odd, "Not a home");
  ASSERT_TRUE(manager_->fix_access_directories());
  auto alice = store_->get_access_directory_by_id("ha");
  ASSERT_TRUE(alice);
  ACL want = new_home_acl("u-alice", "alice");
  EXPECT_EQ(alice->acl.owner.object_id, "u-alice");
  EXPECT_EQ(alice->acl.owner.object_name, "alice");
  EXPECT_EQ(alice->acl.owner.perms, kPermOwnerEntry);
  EXPECT_EQ(alice->acl.other_perms, 0u);
  for (const char* id : {"hz", "plain"}) {
    auto d = store_->get_access_directory_by_id(id);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->acl.owner.object_id, "someone") << id;
    EXPECT_EQ(d->acl.other_perms, 7u) << id;
  }
  EXPECT_FALSE(op_->applied.try_recv());
}

TEST_F(ManagerTest, FillingKeepsNamedEntriesAndAlwaysTagsTheOwner) {
  ACL acl;
  // A name already given is kept as it is. For a user the tag is then kept as well, even an
  // unusual one, but the owner's is set to kUserObj in any case.
  acl.owner = entry("", "owner-1", 8, "custom");
  acl.users.push_back(entry("odd", "u-alice", 4, "given"));
  acl.users.push_back(entry("", "u-bob", 4));
  acl.groups.push_back(entry("", "g-lab", 5));
  ASSERT_TRUE(fill_user_account_name_in_acl_entries(*store_, acl));
  EXPECT_EQ(acl.owner, entry(kUserObj, "owner-1", 8, "custom"));
  EXPECT_EQ(acl.users[0], entry("odd", "u-alice", 4, "given"));
  EXPECT_EQ(acl.users[1], entry(kUsersObj, "u-bob", 4, "bob"));
  EXPECT_EQ(acl.groups[0], entry(kGroupObj, "g-lab", 5, "lab"));
}

TEST(LinksTest, TitleCaseAndLinkNames) {
  // A letter begins a word after a space, an apostrophe, a hyphen, an underscore or a byte that is
  // not valid UTF-8, but not after a digit: 2nd stays 2nd. Later letters go to lower case, so RNA
  // becomes Rna and the second capital sigma becomes the plain small one, not the word-final form.
  // Broken bytes pass through unchanged. The literal with \xFF is split because the escape would
  // otherwise take b and c as hex digits.
  const std::pair<std::string, std::string> cases[] = {
      {"lab data", "Lab Data"},     {"RNA", "Rna"},           {"\xC3\xA9lan vital", "\xC3\x89lan Vital"},
      {"o'neil-x_y", "O'Neil-X_Y"}, {"2nd try", "2nd Try"},   {"", ""},
      {"a\xFF" "bc", "A\xFF" "Bc"}, {"\xCE\xA3\xCE\xA3", "\xCE\xA3\xCF\x83"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(title_case(in), want) << in;

  test_support::TempDir dir;
  const std::string folder = dir.file("deep/links");
  fs::create_directories(dir.file("one"));
  fs::create_directories(dir.file("two"));
  // None of these can be one entry inside the folder: they name nothing, the folder itself, its
  // parent or a path below it.
  for (const char* name : {"", ".", "..", "x/y"}) {
    AccessDirectory d;
    d.name = name;
    d.local_path = dir.str();
    auto r = create_symlink(folder, d);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().text().rfind("invalid link name ", 0), 0u) << r.error().text();
    EXPECT_FALSE(delete_symlink(folder, d));
  }
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  AccessDirectory lower;
  lower.name = "lab";
  lower.local_path = dir.file("one");
  AccessDirectory upper = lower;
  upper.name = "Lab";
  upper.local_path = dir.file("two");
  // Names that differ only in case take a link each; each directory's removal takes its own.
  ASSERT_TRUE(create_symlink(folder, lower));
  ASSERT_TRUE(create_symlink(folder, upper));
  // The second call for the same directory must find its own link, not take another suffix such as
  // Lab (3).
  EXPECT_EQ(create_symlink(folder, upper).error().text(), "symlink already exists");
  // Both title-case to Lab, so the name alone cannot tell them apart; where each link points does:
  // one for lower, two for upper.
  EXPECT_EQ(get_symlink_path(folder, lower), folder + "/Lab");
  EXPECT_EQ(get_symlink_path(folder, upper), folder + "/Lab (2)");
  EXPECT_EQ(fs::read_symlink(folder + "/Lab (2)"), dir.file("two"));
  ASSERT_TRUE(delete_symlink(folder, upper));
  EXPECT_FALSE(fs::exists(fs::symlink_status(folder + "/Lab (2)")));
  // Only upper's link went, and with no link left that points to two, a repeat reports none rather
  // than taking Lab.
  EXPECT_EQ(fs::read_symlink(folder + "/Lab"), dir.file("one"));
  EXPECT_EQ(delete_symlink(folder, upper).error().text(), "symlink does not exist");
  // A directory whose folder is gone still takes its link away.
  fs::remove(dir.file("one"));
  // The link now dangles, so finding it must rest on the target it records and not on resolving
  // it.
  ASSERT_TRUE(delete_symlink(folder, lower));
  EXPECT_FALSE(fs::exists(fs::symlink_status(folder + "/Lab")));
  EXPECT_EQ(delete_symlink(folder, lower).error().text(), "symlink does not exist");
}

}  // namespace
}  // namespace storage::accessmanager
