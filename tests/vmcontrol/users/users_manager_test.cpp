// The users manager over the real store (two in-memory databases) and a recording driver.
#include "vmcontrol/users/users_manager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <list>
#include <memory>

#include "base/channel.h"
#include "base/format.h"
#include "recording_driver.h"
#include "storage/store/store.h"
#include "support.h"
#include "vmcontrol/logger/logger.h"

namespace vmcontrol {
namespace {

using users_test::RecordingDriver;
using namespace std::chrono_literals;

// Drives a users manager through its public calls and compares what ends up in the store, the
// driver's call list, the listeners and the log. The fixture gives each test its own pair of
// in-memory databases, numbered from the process id and a counter (process 7 starts at 7501), and
// a manager over them and a recording driver. Listeners and some driver calls run on the manager's
// background tasks. Tests therefore wait on a channel for them, or destroy the manager, which ends
// its tasks, before they check that nothing more has come.
std::uint32_t next_number() {
  static std::atomic<std::uint32_t> counter{1};
  return static_cast<std::uint32_t>(::getpid()) * 1000 + 500 + counter++;
}

// Keeps each text written to it as one entry. The mutex lets background tasks log while a test
// counts.
class LogRecorder : public TextWriter {
 public:
  void write(std::string_view text) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(text);
  }
  // The lines of `level` whose text holds `part` (messages are logged in lower case).
  int count(std::string_view level, std::string_view part) {
    std::lock_guard lock(mu_);
    int n = 0;
    // The level is matched together with its key and quotes, so a message that merely mentions the
    // word is not counted. An empty `part` is found in every line, so count("Error", "") gives all
    // lines of that level.
    const std::string tag = "\"log_level\":\"" + std::string(level) + "\"";
    for (const auto& l : lines_) {
      if (l.find(tag) != std::string::npos && l.find(part) != std::string::npos) ++n;
    }
    return n;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Hands each id a listener sees to the test, optionally failing.
struct ListenerProbe {
  base::Channel<std::string> ids{64};
  // The function holds a pointer to this probe, so the probe must outlive the manager's tasks. The
  // id is sent before the refusal, so a failing listener still shows that it ran.
  UserManagerListener listener(bool fails = false) {
    return [this, fails](const std::string& id) -> base::Result<> {
      ids.try_send(id);
      if (fails) return base::fail("listener refused");
      return {};
    };
  }
  // Empty when no id comes within ten seconds, which makes a comparison with an expected id fail
  // instead of hanging the test.
  std::optional<std::string> next() { return ids.recv_for(10s); }
  // Skips ids until `id` comes (another operation's late announcement may come first).
  bool wait_for(const std::string& id) {
    // Ids skipped here are used up. The ten seconds start afresh with each id received, and the
    // loop ends when one wait gives nothing.
    while (auto got = next()) {
      if (*got == id) return true;
    }
    return false;
  }
};

class UsersManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto n = next_number();
    auto s = storage::Store::make_store_for_connect(storage::persist_memory_dsn(n), storage::temp_memory_dsn(n),
                                                    nullptr);
    // Ends the setup before the failed result is dereferenced in the next line.
    ASSERT_TRUE(s) << s.error().text();
    store_ = *s;
    log_ = std::make_shared<LogRecorder>();
    // Added before the manager is made, so whatever it logs from its start on reaches the
    // recorder.
    get_logger().add_output(log_, LogLevel::Trace);
    manager_ = make({});
  }
  // A test may have called finish() already. Resetting an empty pointer does nothing, and the
  // logger is then simply closed a second time.
  void TearDown() override { finish(); }

  // One store serves as both the user store and the group store. Managers made here share driver_,
  // so their calls land in the same list.
  std::unique_ptr<UsersManager> make(AddUserOpts opts) { return new_users_manager(driver_, store_, store_, opts); }

  // Waits for every background task and writes out the log; the manager is gone afterwards.
  void finish() {
    // The manager goes first: its tasks may still log while they end, and those lines must be
    // written before the logger closes.
    manager_.reset();
    get_logger().close();
  }

  // Fills in a request that registration accepts as long as id and account name are usable. For
  // "alice" the full name is "Full alice", which shows up again in the recorded add_user call.
  static RegisterUserParams params(std::string id, std::string account, Role role = RoleUser,
                                   Permission perms = PermNone) {
    RegisterUserParams p;
    p.id = std::move(id);
    // The tests treat the key as plain bytes; registration refuses an empty one.
    p.public_key_der = base::Bytes{0x30, 0x01, 0x02};
    p.account_name = std::move(account);
    // Reads p.account_name, because `account` was moved from two lines earlier.
    p.full_name = "Full " + p.account_name;
    p.role = role;
    p.permissions = perms;
    return p;
  }

  // Uses EXPECT, since ASSERT cannot be used in a function that returns a value. After a failure
  // the test goes on with an empty UserInfo.
  UserInfo must_register(const RegisterUserParams& p) {
    auto u = manager_->register_user(p);
    EXPECT_TRUE(u) << u.error().text();
    return u ? *u : UserInfo{};
  }

  // Reads membership from the store, not from the driver's calls, and sorts the names so that
  // comparisons do not depend on the store's order.
  std::vector<std::string> group_names_of(const std::string& user_id) {
    auto u = store_->get_user_by_id(user_id);
    EXPECT_TRUE(u) << u.error().text();
    std::vector<std::string> out;
    if (u) {
      for (const auto& g : u->groups) out.push_back(g.name);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  std::string group_id(const std::string& name) {
    auto g = store_->get_group_by_name(name);
    // A lookup can succeed and still hold no group, so both the result and its content are checked
    // before the id is read.
    EXPECT_TRUE(g && *g) << name;
    return g && *g ? (*g)->id : "";
  }

  std::shared_ptr<storage::Store> store_;
  std::shared_ptr<RecordingDriver> driver_ = std::make_shared<RecordingDriver>();
  std::shared_ptr<LogRecorder> log_;
  // Listeners run on the manager's background tasks, which may still announce after a test's last
  // wait, so probes live as long as the fixture and the manager ends first (TearDown).
  ListenerProbe& new_probe() { return probes_.emplace_back(); }
  // A list, because adding a probe leaves the others where they are: listeners keep a pointer to
  // their probe, and tests keep the reference from new_probe().
  std::list<ListenerProbe> probes_;
  // Declared last and so destroyed first, while the probes, the log and the driver still exist.
  std::unique_ptr<UsersManager> manager_;
};

bool only_alphanumerics(std::string_view s) {
  // The cast is needed because isalnum is undefined for negative char values. Empty text passes,
  // so callers check the length as well.
  return std::all_of(s.begin(), s.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
}

// The first request lacks both key and id and gets the key error, which fixes the order of the
// checks. That error has no code, whereas the missing id is reported as bad-payload.
TEST_F(UsersManagerTest, RegisterRefusesMissingKeyThenMissingId) {
  RegisterUserParams none;
  auto r = manager_->register_user(none);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "public key is empty");
  EXPECT_TRUE(r.error().code().empty());

  RegisterUserParams no_id = params("", "alice");
  r = manager_->register_user(no_id);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "[bad-payload]: no ID specified");
  // Both refusals come before the driver is asked for anything.
  EXPECT_TRUE(driver_->calls().empty());
}

TEST_F(UsersManagerTest, RegisterRefusesUnusableAccountNames) {
  // The last name is built with an explicit length; without it the string would end at the zero
  // byte and become a plain "a".
  const std::vector<std::string> names = {"", ".", "..", "a/b", "-rf", "a b", std::string(33, 'a'),
                                          std::string("a\0b", 3)};
  for (const auto& name : names) {
    // Ids are made of length and first character, so "-rf" gives "u-3-" and the empty name "u-0".
    // Some names share an id, which does no harm as none of them is stored.
    auto r = manager_->register_user(params("u-" + std::to_string(name.size()) + name.substr(0, 1), name));
    ASSERT_FALSE(r) << base::quote(name);
    EXPECT_TRUE(base::has_code(r.error(), "bad-payload")) << r.error().text();
  }
  auto all = store_->get_all_users();
  ASSERT_TRUE(all);
  EXPECT_TRUE(all->empty());
  EXPECT_TRUE(driver_->calls().empty());
}

TEST_F(UsersManagerTest, RegisterNewUserStoresMirrorsAndJoinsEverybody) {
  // Makes the Everybody group that registration joins. The calls this causes are cleared, so that
  // add_user is at index 0 below.
  ASSERT_TRUE(manager_->sync_native_groups());
  driver_->clear();
  manager_->set_home_disk_path("/mnt/disk1");
  UserInfo made = must_register(params("abc", "alice"));
  // The home is the disk path, then "/home/", then the account name, so the disk path has to be
  // set before the user registers.
  EXPECT_EQ(made.home_folder, "/mnt/disk1/home/alice");

  auto stored = store_->get_user_by_id("abc");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->account_name, "alice");
  EXPECT_EQ(stored->home_folder, "/mnt/disk1/home/alice");
  EXPECT_EQ(group_names_of("abc"), std::vector<std::string>{"Everybody"});

  const auto calls = driver_->calls();
  ASSERT_EQ(calls.size(), 3u);
  // The number follows from the id "abc", not from the account: the sync test below expects the
  // same one for bob, who has that id there.
  EXPECT_EQ(calls[0], "add_user(468532237, alice, Full alice, /mnt/disk1/home/alice)");
  const std::string prefix = "change_password(alice, ";
  ASSERT_TRUE(calls[1].starts_with(prefix)) << calls[1];
  // Cuts the password out between the prefix and the closing parenthesis. The prefix has 23
  // characters, so a call of 56 leaves 56 - 23 - 1 = 32.
  const std::string password = calls[1].substr(prefix.size(), calls[1].size() - prefix.size() - 1);
  EXPECT_EQ(password.size(), 32u);
  EXPECT_TRUE(only_alphanumerics(password)) << password;
  EXPECT_EQ(calls[2], "add_member_to_group(alice, Everybody)");
}

// A refusal by the driver does not undo the registration: the user stays in the store and the
// failure goes to the log.
TEST_F(UsersManagerTest, RegisterWhenTheAccountCannotBeMadeStillRegisters) {
  driver_->fail("add_user");
  must_register(params("u1", "alice"));
  EXPECT_TRUE(store_->get_user_by_id("u1"));
  // No "Everybody" group was ever made: only a warning.
  finish();
  // Counts all error lines, so together with the next check it proves that the refused add_user is
  // the single error and the missing group is not one.
  EXPECT_EQ(log_->count("Error", ""), 1);
  EXPECT_EQ(log_->count("Error", "failed to add user to system: add_user refused"), 1);
  EXPECT_EQ(log_->count("Warning", "failed to add user to everybody group"), 1);
}

TEST_F(UsersManagerTest, ReRegisteringADisabledUserKeepsTheStoredRecord) {
  ASSERT_TRUE(manager_->sync_native_groups());
  must_register(params("u1", "alice"));
  // Deleting disables the user and keeps the record, which is what the second registration finds.
  ASSERT_TRUE(manager_->delete_user(DeleteUserParams{"u1"}));
  driver_->clear();

  // Differs from the stored record in key, account, role and permissions. The request serves to
  // find the id; the checks below show that its other values are dropped.
  RegisterUserParams other = params("u1", "mallory", RoleManager, PermSudo);
  other.public_key_der = base::Bytes{9, 9, 9};
  UserInfo back = must_register(other);
  EXPECT_EQ(back.account_name, "alice");
  EXPECT_EQ(back.role, RoleUser);
  EXPECT_EQ(back.public_key_der, (base::Bytes{0x30, 0x01, 0x02}));
  auto stored = store_->get_user_by_id("u1");
  ASSERT_TRUE(stored);
  EXPECT_FALSE(stored->disabled);
  EXPECT_EQ(stored->account_name, "alice");
  // The exact list also shows what is absent: no add_user and no change_password, so the existing
  // account keeps its password.
  EXPECT_EQ(driver_->calls(),
            (std::vector<std::string>{"enable_user(alice)", "add_member_to_group(alice, Everybody)"}));
}

TEST_F(UsersManagerTest, ReEnabledManagersAreJudgedByTheirStoredPermissions) {
  ASSERT_TRUE(manager_->sync_native_groups());
  struct Case {
    Permission stored;
    Permission requested;
    bool administrator;
  };
  // The outcome must follow the first column: stored PermNone stays out of Administrators even
  // when PermSudo is requested, and stored PermSudo gets in when nothing is requested.
  const Case cases[] = {{PermNone, PermSudo, false}, {PermSudo, PermNone, true}};
  int i = 0;
  for (const auto& c : cases) {
    const std::string id = "m" + std::to_string(i);
    // The counter moves on here, after the id was built, so id and account carry the same number:
    // m0 with manager0, m1 with manager1.
    const std::string account = "manager" + std::to_string(i++);
    must_register(params(id, account, RoleManager, c.stored));
    ASSERT_TRUE(manager_->delete_user(DeleteUserParams{id}));
    // Drops the calls of the first registration and the deletion, so that the second registration
    // alone is judged.
    driver_->clear();
    must_register(params(id, account, RoleManager, c.requested));
    // Read without waiting: the group calls must have been made by the time register_user returns.
    const auto calls = driver_->calls();
    const bool admin = std::find(calls.begin(), calls.end(),
                                 "add_member_to_group(" + account + ", Administrators)") != calls.end();
    EXPECT_EQ(admin, c.administrator) << id;
    EXPECT_NE(std::find(calls.begin(), calls.end(), "add_member_to_group(" + account + ", Managers)"), calls.end());
  }
}

TEST_F(UsersManagerTest, PasswordLengthOutsideOneToSixtyFourIsThirtyTwo) {
  // 1 and 64 are the ends of the accepted range and are kept. 65, 0 and -1 lie outside and give
  // 32, not the nearest end.
  const std::pair<int, std::size_t> cases[] = {{64, 64}, {1, 1}, {65, 32}, {0, 32}, {-1, 32}};
  for (auto [given, want] : cases) {
    AddUserOpts opts;
    opts.password_length = given;
    auto m = make(opts);
    auto pw = m->change_password("alice");
    ASSERT_TRUE(pw) << pw.error().text();
    EXPECT_EQ(pw->size(), want) << given;
    EXPECT_TRUE(only_alphanumerics(*pw));
  }
  driver_->clear();
  // Placed last because the refusal stays in force for managers that share this driver. The caller
  // gets the error, not a password the account does not have.
  driver_->fail("change_password");
  EXPECT_FALSE(manager_->change_password("alice"));
}

TEST_F(UsersManagerTest, SetRoleMovesTheUserAndListenersSeeTheStoredRole) {
  ASSERT_TRUE(manager_->sync_native_groups());
  auto& probe = new_probe();
  // Atomic because the listener runs on another thread, and shared because it may still run after
  // the test body has ended. -1 means no role seen yet.
  auto seen_role = std::make_shared<std::atomic<int>>(-1);
  // Looks the role up when it runs, so the value proves that the store was written before
  // listeners were called. The role is saved before the id is sent, so it is ready once
  // probe.next() returns.
  manager_->register_on_user_updated([this, &probe, seen_role](const std::string& id) -> base::Result<> {
    auto u = store_->get_user_by_id(id);
    if (u) *seen_role = static_cast<int>(u->role);
    probe.ids.try_send(id);
    return {};
  });
  must_register(params("u1", "alice", RoleManager));
  EXPECT_EQ(group_names_of("u1"), (std::vector<std::string>{"Everybody", "Managers"}));
  driver_->clear();

  // Leaving the manager role takes the user out of Managers but not out of Everybody. The store
  // shows this as soon as the call returns.
  ASSERT_TRUE(manager_->set_role(SetUserRoleParams{"u1", Role{2}}));
  EXPECT_EQ(group_names_of("u1"), std::vector<std::string>{"Everybody"});
  EXPECT_EQ(store_->get_user_by_id("u1")->role, Role{2});
  EXPECT_EQ(probe.next(), "u1");
  EXPECT_EQ(seen_role->load(), 2);
  // The operating-system side is changed by a background task, so the test has to wait for the
  // call instead of reading the list at once.
  EXPECT_TRUE(driver_->wait_for("delete_member_from_group(alice, Managers)"));

  ASSERT_TRUE(manager_->set_role(SetUserRoleParams{"u1", RoleManager}));
  EXPECT_EQ(group_names_of("u1"), (std::vector<std::string>{"Everybody", "Managers"}));
  EXPECT_EQ(probe.next(), "u1");
  EXPECT_EQ(seen_role->load(), 1);

  auto unknown = manager_->set_role(SetUserRoleParams{"nobody-here", RoleManager});
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(base::has_code(unknown.error(), "user-dne"));
}

// The real store, except that storing a role fails.
class RoleRefusingStore : public userStore {
 public:
  // Shares the fixture's store, so that tests can check through store_ what was written.
  explicit RoleRefusingStore(std::shared_ptr<storage::Store> s) : s_(std::move(s)) {}
  base::Result<> add_user(UserInfo u) override { return s_->add_user(std::move(u)); }
  base::Result<> enable_user(const std::string& id) override { return s_->enable_user(id); }
  base::Result<std::vector<UserInfo>> get_all_users() override { return s_->get_all_users(); }
  base::Result<std::vector<UserInfo>> get_managers() override { return s_->get_managers(); }
  base::Result<UserInfo> get_user_by_account_name(const std::string& n) override {
    return s_->get_user_by_account_name(n);
  }
  base::Result<UserInfo> get_user_by_id(const std::string& id) override { return s_->get_user_by_id(id); }
  base::Result<std::vector<UserInfo>> get_users() override { return s_->get_users(); }
  base::Result<std::vector<UserInfo>> get_users_by_id(const std::vector<std::string>& ids, bool all) override {
    return s_->get_users_by_id(ids, all);
  }
  base::Result<> modify_user(const std::string& id, const std::map<std::string, db::SqlValue>& c) override {
    return s_->modify_user(id, c);
  }
  base::Result<> remove_user(const std::string& id) override { return s_->remove_user(id); }
  base::Result<> set_user_permissions(const std::string& id, Permission p) override {
    return s_->set_user_permissions(id, p);
  }
  // Fails without passing the call on, so the stored role stays as it was.
  base::Result<> set_user_role(const std::string&, Role) override { return base::fail("role refused"); }

 private:
  std::shared_ptr<storage::Store> s_;
};

TEST_F(UsersManagerTest, SetRoleWhoseStoreFailsRunsNoListener) {
  ASSERT_TRUE(manager_->sync_native_groups());
  must_register(params("u1", "alice"));
  // A local probe is enough here: the manager that uses it is reset before the probe goes out of
  // scope.
  ListenerProbe probe;
  // The refusing store takes the users' side, while groups still go to the real store.
  auto m = new_users_manager(driver_, std::make_shared<RoleRefusingStore>(store_), store_, {});
  m->register_on_user_updated(probe.listener());
  auto r = m->set_role(SetUserRoleParams{"u1", RoleManager});
  ASSERT_FALSE(r);
  // The store's error reaches the caller unchanged.
  EXPECT_EQ(r.error().text(), "role refused");
  m.reset();  // every task it started has ended
  EXPECT_FALSE(probe.ids.try_recv());
  EXPECT_EQ(store_->get_user_by_id("u1")->role, RoleUser);
}

TEST_F(UsersManagerTest, DeleteDisablesAndAnnouncesEachTime) {
  auto& probe = new_probe();
  // Both listeners share one probe, so one deletion gives two ids; the first listener then reports
  // a failure.
  manager_->register_on_user_removed(probe.listener(true));
  manager_->register_on_user_removed(probe.listener());
  auto unknown = manager_->delete_user(DeleteUserParams{"ghost"});
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(base::has_code(unknown.error(), "user-dne"));
  EXPECT_TRUE(driver_->calls().empty());

  must_register(params("u1", "alice"));
  driver_->clear();
  // The second round deletes a user who is already disabled. It succeeds again, with another
  // driver call and another announcement.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(manager_->delete_user(DeleteUserParams{"u1"}));
    EXPECT_TRUE(store_->get_user_by_id("u1")->disabled);
    // The failing first listener does not stop the second.
    EXPECT_EQ(probe.next(), "u1");
    EXPECT_EQ(probe.next(), "u1");
  }
  EXPECT_EQ(driver_->calls(), (std::vector<std::string>{"diasble_user(alice)", "diasble_user(alice)"}));
  // The list leaves out disabled users, although a lookup by id still finds them.
  auto users = manager_->list();
  ASSERT_TRUE(users);
  EXPECT_TRUE(users->empty());
  finish();
  // One failing listener over two deletions gives two warnings; the unknown id added none.
  // finish() comes first so that the lines are complete.
  EXPECT_EQ(log_->count("Warning", "error in a userremoved function: listener refused"), 2);
}

TEST_F(UsersManagerTest, ExtraFoldersAreMadeHiddenOrLeftAlone) {
  test_support::TempDir disk;
  // The home is made by the test, because the recording driver creates no folders.
  std::filesystem::create_directories(disk.path() / "home" / "alice");
  // A plain file bearing the name of a wanted folder: it must keep its content and not be
  // replaced.
  disk.write("home/alice/Existing", "keep");
  AddUserOpts opts;
  opts.create_dirs = std::vector<std::string>{"Documents", "Existing"};
  opts.create_hidden_dirs = std::vector<std::string>{"Library"};
  // Replaces the manager from SetUp, which ends with this assignment.
  manager_ = make(opts);
  manager_->set_home_disk_path(disk.str());
  must_register(params("u1", "alice"));
  // Ends the background tasks before looking at the disk, so no folder is still being made.
  finish();

  const auto home = disk.path() / "home" / "alice";
  // The umask can be read only by setting it, so it is set to 0 and put back at once.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  struct stat st {};
  ASSERT_EQ(::stat((home / "Documents").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // Folders are asked for with mode 0750 and the umask takes bits away: 022 leaves 0750, 077
  // leaves 0700.
  EXPECT_EQ(st.st_mode & 0777, 0750u & ~mask);
  ASSERT_EQ(::stat((home / ".Library").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // The hidden folder gets a leading dot and is not made under its plain name as well.
  EXPECT_FALSE(std::filesystem::exists(home / "Library"));
  EXPECT_EQ(test_support::read_file(home / "Existing"), "keep");
}

TEST_F(UsersManagerTest, SyncUsersStoresMissingHomesAndDisablesDisabledUsers) {
  // With no users in the store, the driver's own sync is the single call.
  EXPECT_TRUE(manager_->sync_users());
  EXPECT_EQ(driver_->calls(), std::vector<std::string>{"sync_users()"});
  driver_->clear();

  UserInfo bob;
  // Bob has no home folder, so the sync must work one out from the disk path and store it. Carol
  // below has one, which must be kept.
  bob.id = "abc";
  bob.account_name = "bob";
  bob.full_name = "Bob";
  ASSERT_TRUE(store_->add_user(bob));
  UserInfo carol;
  carol.id = "c1";
  carol.account_name = "carol";
  carol.home_folder = "/elsewhere/carol";
  carol.disabled = true;
  ASSERT_TRUE(store_->add_user(carol));
  manager_->set_home_disk_path("/mnt/d");
  // A refusal of this step does not stop the sync or make it fail: the users are still handled.
  driver_->fail("sync_users");
  ASSERT_TRUE(manager_->sync_users());

  EXPECT_EQ(store_->get_user_by_id("abc")->home_folder, "/mnt/d/home/bob");
  const auto calls = driver_->calls();
  // One sync, two add_user and one disabling for carol. A disabled user is first added like the
  // others and then disabled.
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0], "sync_users()");
  // Oldest first, as the store lists them.
  EXPECT_EQ(calls[1], "add_user(468532237, bob, Bob, /mnt/d/home/bob)");
  EXPECT_TRUE(calls[2].starts_with("add_user(")) << calls[2];
  // Carol's full name is empty, hence the two commas. Her number is left out of the comparison.
  EXPECT_TRUE(calls[2].ends_with(", carol, , /elsewhere/carol)")) << calls[2];
  EXPECT_EQ(calls[3], "diasble_user(carol)");

  driver_->fail("add_user");
  driver_->fail("diasble_user");
  auto r = manager_->sync_users();
  ASSERT_FALSE(r);
  // Work goes on after a failure and the errors are joined line by line: adding bob, adding carol,
  // disabling carol. The sync_users refusal, still in force, is not among them.
  EXPECT_EQ(r.error().text(), "add_user refused\nadd_user refused\ndiasble_user refused");
}

// The driver gets the number derived from the id together with the account name, not the id "abc"
// itself.
TEST_F(UsersManagerTest, FixUserHomesPassesTheNumericId) {
  must_register(params("abc", "alice"));
  driver_->clear();
  ASSERT_TRUE(manager_->fix_user_homes("abc"));
  EXPECT_EQ(driver_->calls(), std::vector<std::string>{"fix_user_homes(468532237, alice)"});
  EXPECT_TRUE(base::has_code(manager_->fix_user_homes("ghost").error(), "user-dne"));
}

// --- groups

TEST_F(UsersManagerTest, AddGroupChecksNameAndSystemGroupsFirst) {
  auto r = manager_->add_group(CreateGroupParams{std::string(33, 'g')});
  EXPECT_FALSE(r.group);
  ASSERT_FALSE(r.status);
  EXPECT_TRUE(base::has_code(r.status.error(), "group-name-too-long"));
  // The length is checked before the system groups are even listed.
  EXPECT_TRUE(driver_->calls().empty());

  // The name is taken in the system but not in the store, so the refusal must come from the
  // driver's list, before anything is stored.
  driver_->set_system_groups({"staff", "wheel"});
  r = manager_->add_group(CreateGroupParams{"wheel"});
  EXPECT_FALSE(r.group);
  ASSERT_FALSE(r.status);
  EXPECT_TRUE(base::has_code(r.status.error(), "group-exists"));
  EXPECT_EQ(r.status.error().text(), "[group-exists]: group with same name already exists in system");
  EXPECT_EQ(driver_->calls(), std::vector<std::string>{"list_groups()"});
  auto all = store_->get_all_groups();
  ASSERT_TRUE(all);
  EXPECT_TRUE(all->empty());
}

TEST_F(UsersManagerTest, AddGroupWritesTheStoreBeforeDriverAndListeners) {
  auto& probe = new_probe();
  manager_->register_on_group_added(probe.listener());
  auto made = manager_->add_group(CreateGroupParams{"staff"});
  ASSERT_TRUE(made.status) << made.status.error().text();
  ASSERT_TRUE(made.group);
  // Waits for the announcement, which carries the id of the stored group.
  EXPECT_EQ(probe.next(), made.group->id);
  EXPECT_EQ(driver_->calls(), (std::vector<std::string>{"list_groups()", "add_group(" +
                                                            std::to_string(made.group->gid()) + ", staff)"}));
  EXPECT_EQ(group_id("staff"), made.group->id);

  driver_->clear();
  // The driver's list does not grow with add_group, so the system check passes and the store
  // refuses the taken name. The result holds a group as well as an error, so `status` has to be
  // checked even when `group` is set.
  auto again = manager_->add_group(CreateGroupParams{"staff"});
  ASSERT_TRUE(again.group);
  ASSERT_FALSE(again.status);
  EXPECT_TRUE(base::has_code(again.status.error(), "persist-failed")) << again.status.error().text();
  EXPECT_EQ(driver_->calls(), std::vector<std::string>{"list_groups()"});

  driver_->clear();
  driver_->fail("add_group");
  // The driver is asked after the store was written. Its refusal is reported, yet the group is
  // returned and announced.
  auto refused = manager_->add_group(CreateGroupParams{"devs"});
  ASSERT_TRUE(refused.group);
  ASSERT_FALSE(refused.status);
  EXPECT_EQ(refused.status.error().text(), "add_group refused");
  EXPECT_EQ(probe.next(), refused.group->id);

  // Ends the tasks, so an immediate look is enough to show that nothing else was announced.
  manager_.reset();
  EXPECT_FALSE(probe.ids.try_recv());  // the taken name announced nothing
}

TEST_F(UsersManagerTest, NativeGroupsAreProtected) {
  // Needed first, as group_id() below looks the native groups up in the store.
  ASSERT_TRUE(manager_->sync_native_groups());
  for (const auto& name : native_groups()) {
    auto del = manager_->delete_group(DeleteGroupParams{group_id(name)});
    ASSERT_FALSE(del);
    EXPECT_EQ(del.error().text(), "cannot delete native group " + name);
    auto set = manager_->set_members(SetGroupMembersParams{group_id(name), {}});
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error().text(), "cannot modify native group " + name);
  }
  must_register(params("u1", "alice"));
  // Runs the same check on both methods through member pointers: neither accepts Nobody.
  for (auto add : {&UsersManager::add_user_to_group, &UsersManager::add_user_to_system_group}) {
    auto r = ((*manager_).*add)("u1", "Nobody");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "cannot add users to Nobody");
  }
  // This variant leaves the store alone: alice is still only in Everybody there.
  EXPECT_TRUE(manager_->add_user_to_system_group("u1", "Managers"));
  EXPECT_EQ(group_names_of("u1"), std::vector<std::string>{"Everybody"});
}

TEST_F(UsersManagerTest, AddUserToGroupTwiceAnnouncesTwice) {
  ASSERT_TRUE(manager_->sync_native_groups());
  must_register(params("u1", "alice"));
  auto& probe = new_probe();
  manager_->register_on_group_updated(probe.listener());
  const std::string managers = group_id("Managers");
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(manager_->add_user_to_group("u1", "Managers"));
    // Waits for this very id, since the announcement from joining Everybody at registration may
    // arrive late.
    EXPECT_TRUE(probe.wait_for(managers));
  }
  // The second addition was announced but did not make a second membership.
  EXPECT_EQ(group_names_of("u1"), (std::vector<std::string>{"Everybody", "Managers"}));

  auto unknown = manager_->add_user_to_group("u1", "NoSuchGroup");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(group_names_of("u1"), (std::vector<std::string>{"Everybody", "Managers"}));
  auto ghost = manager_->add_user_to_group("ghost", "Managers");
  ASSERT_FALSE(ghost);
  // The manager puts its own words before the store's error, and the code can still be found.
  EXPECT_TRUE(ghost.error().text().starts_with("failed to look up user: ")) << ghost.error().text();
  EXPECT_TRUE(base::has_code(ghost.error(), "user-dne"));
}

TEST_F(UsersManagerTest, SetMembersReplacesOrChangesNothing) {
  // No native groups exist in this test; registering works without them.
  must_register(params("u1", "alice"));
  must_register(params("u2", "bob"));
  auto made = manager_->add_group(CreateGroupParams{"staff"});
  ASSERT_TRUE(made.group);
  ASSERT_TRUE(manager_->set_members(SetGroupMembersParams{made.group->id, {"u1"}}));
  driver_->clear();

  // One unknown id spoils the whole request: u2 is not added, u1 is not removed, and the driver is
  // not called.
  auto r = manager_->set_members(SetGroupMembersParams{made.group->id, {"u2", "ghost"}});
  ASSERT_FALSE(r);
  auto g = store_->get_group_by_id(made.group->id);
  ASSERT_TRUE(g);
  ASSERT_EQ(g->members.size(), 1u);
  EXPECT_EQ(g->members[0].id, "u1");
  EXPECT_TRUE(driver_->calls().empty());

  auto set = manager_->set_members(SetGroupMembersParams{made.group->id, {"u2", "u1"}});
  ASSERT_TRUE(set) << set.error().text();
  EXPECT_EQ(set->members.size(), 2u);
  // The driver gets account names in place of ids, and alice comes first although u2 was named
  // first.
  EXPECT_EQ(driver_->calls(), std::vector<std::string>{"set_members_for_group([alice bob], staff)"});
}

TEST_F(UsersManagerTest, DeleteGroupRemovesBothSides) {
  auto& probe = new_probe();
  manager_->register_on_group_removed(probe.listener());
  auto made = manager_->add_group(CreateGroupParams{"staff"});
  ASSERT_TRUE(made.group);
  driver_->clear();
  // The store is changed even though the driver refuses: the caller gets the refusal, but the
  // group is gone and its removal announced.
  driver_->fail("delete_group");
  auto r = manager_->delete_group(DeleteGroupParams{made.group->id});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "delete_group refused");
  EXPECT_EQ(probe.next(), made.group->id);
  EXPECT_TRUE(base::has_code(store_->get_group_by_id(made.group->id).error(), "group-dne"));
  EXPECT_EQ(driver_->calls(), std::vector<std::string>{"delete_group(staff)"});
  EXPECT_TRUE(base::has_code(manager_->delete_group(DeleteGroupParams{"ghost"}).error(), "group-dne"));
}

TEST_F(UsersManagerTest, SyncNativeGroupsIsRepeatable) {
  // Registered before the groups exist, so the memberships checked below come from the sync and
  // not from registration.
  must_register(params("u1", "alice", RoleManager));
  ASSERT_TRUE(manager_->sync_native_groups());
  std::vector<std::string> ids;
  for (const auto& name : native_groups()) ids.push_back(group_id(name));
  ASSERT_TRUE(manager_->sync_native_groups());
  // A second run must keep the ids, since callers refer to groups by id.
  for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(group_id(native_groups()[i]), ids[i]);
  EXPECT_EQ(group_names_of("u1"), (std::vector<std::string>{"Everybody", "Managers"}));
  auto all = store_->get_all_groups();
  ASSERT_TRUE(all);
  // Three groups after two runs: the second made no duplicates.
  EXPECT_EQ(all->size(), 3u);
  auto nobody = store_->get_group_by_id(ids[1]);
  ASSERT_TRUE(nobody);
  EXPECT_TRUE(nobody->members.empty());
}

TEST_F(UsersManagerTest, SyncGroupOfManagersReachesAdministratorsOnlyWhenAsked) {
  ASSERT_TRUE(manager_->sync_native_groups());
  must_register(params("u1", "alice", RoleManager));
  must_register(params("u2", "bob", RoleManager));
  const std::string managers = group_id("Managers");
  const std::string gid = std::to_string(numeric_id("Managers"));
  for (bool as_admin : {false, true}) {
    AddUserOpts opts;
    opts.managers_as_admin = as_admin;
    auto m = make(opts);
    driver_->clear();
    ASSERT_TRUE(m->sync_group(SyncGroupParams{managers}));
    m.reset();  // the administrators step has ended
    auto calls = driver_->calls();
    // Guards the fixed indexes and the begin() + 2 below.
    ASSERT_GE(calls.size(), 2u);
    // The group has to exist in the system before its members are set, so the order of these two
    // calls is fixed.
    EXPECT_EQ(calls[0], "add_group(" + gid + ", Managers)");
    EXPECT_EQ(calls[1], "set_members_for_group([alice bob], Managers)");
    std::vector<std::string> rest(calls.begin() + 2, calls.end());
    // Sorted, so that the order in which managers reach Administrators does not matter.
    std::sort(rest.begin(), rest.end());
    if (as_admin) {
      EXPECT_EQ(rest, (std::vector<std::string>{"add_member_to_group(alice, Administrators)",
                                                "add_member_to_group(bob, Administrators)"}));
    } else {
      EXPECT_TRUE(rest.empty());
    }
  }
  EXPECT_TRUE(base::has_code(manager_->sync_group(SyncGroupParams{"ghost"}).error(), "group-dne"));
}

TEST_F(UsersManagerTest, RemoveUserFromGroupMirrorsInTheBackground) {
  ASSERT_TRUE(manager_->sync_native_groups());
  must_register(params("u1", "alice", RoleManager));
  auto& probe = new_probe();
  manager_->register_on_group_updated(probe.listener());
  ASSERT_TRUE(manager_->remove_user_from_group("u1", "Managers"));
  // The store is up to date on return; the driver call and the announcement are waited for below.
  EXPECT_EQ(group_names_of("u1"), std::vector<std::string>{"Everybody"});
  EXPECT_TRUE(driver_->wait_for("delete_member_from_group(alice, Managers)"));
  EXPECT_TRUE(probe.wait_for(group_id("Managers")));
  // A user the store does not hold: no operating-system step, still announced.
  ASSERT_TRUE(manager_->remove_user_from_group("ghost", "Nobody"));
  EXPECT_TRUE(probe.wait_for(group_id("Nobody")));
  // An unknown group is an error, unlike an unknown user.
  EXPECT_FALSE(manager_->remove_user_from_group("u1", "NoSuchGroup"));
}

TEST_F(UsersManagerTest, ListsAndSystemGroups) {
  ASSERT_TRUE(manager_->sync_native_groups());
  must_register(params("u1", "alice"));
  driver_->set_system_groups({"wheel"});
  // Comes from the driver: "wheel" is not in the store, whose three native groups are counted
  // next.
  EXPECT_EQ(*manager_->list_system_groups(), std::vector<std::string>{"wheel"});
  EXPECT_EQ(manager_->list_groups(ListGroupParams{true, ""})->size(), 3u);
  // With the flag false the list is narrowed to the groups of the given user.
  auto mine = manager_->list_groups(ListGroupParams{false, "u1"});
  ASSERT_TRUE(mine);
  ASSERT_EQ(mine->size(), 1u);
  EXPECT_EQ((*mine)[0].name, "Everybody");
  EXPECT_EQ(manager_->get_user_by_account_name("alice")->id, "u1");
  ASSERT_TRUE(manager_->set_permissions(SetUserPermissionsParams{"u1", PermFiles}));
  EXPECT_EQ(manager_->get_user_by_id("u1")->permissions, PermFiles);
}

TEST_F(UsersManagerTest, NoDriverMeansTheDefaultDriver) {
  auto m = new_users_manager(nullptr, store_, store_, {});
  auto u = m->register_user(params("u1", "alice"));
  ASSERT_TRUE(u) << u.error().text();
  auto pw = m->change_password("alice");
  ASSERT_TRUE(pw);
  EXPECT_EQ(pw->size(), 32u);
  // The default driver lists no system groups, so the name check finds nothing in the way.
  EXPECT_TRUE(m->add_group(CreateGroupParams{"staff"}).status);
  EXPECT_TRUE(m->fix_user_homes("u1"));
  EXPECT_TRUE(m->delete_user(DeleteUserParams{"u1"}));
  // The fixture's recorder saw nothing, so the null pointer was replaced by a driver of the
  // manager's own.
  EXPECT_TRUE(driver_->calls().empty());
}

}  // namespace
}  // namespace vmcontrol
