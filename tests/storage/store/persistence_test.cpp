// The persistent database on a drive (a temporary folder as the drive's mount path) and its
// repair, with the real sqlite3 tool as the oracle.
#include <fcntl.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <chrono>
#include <thread>

#include "vmcontrol/log_recorder.h"
#include "store_fixture.h"
#include "support.h"
#include "vmcontrol/runner/run_command.h"
#include "vmcontrol/wire/errors.h"

namespace {

namespace fs = std::filesystem;
using store_test::StoreTest;

std::string sqlite(const std::string& file, const std::string& sql) {
  auto r = test_support::run_command("sqlite3 " + test_support::shell_quote(file) + " " + test_support::shell_quote(sql));
  EXPECT_EQ(r.status, 0) << r.output;
  return r.output;
}

vmcontrol::UserInfo account_user(std::string id) {
  vmcontrol::UserInfo u;
  u.id = std::move(id);
  u.account_name = "acct";
  return u;
}

class DriveDBTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    ASSERT_TRUE(store_->add_user(account_user("memory-user")));
  }

  storage::Drive drive(const std::string& mount, bool read_only, std::int64_t disk = 1) {
    storage::Drive d = store_test::make_drive("drive-1", mount, "sdb", disk);
    d.read_only = read_only;
    return d;
  }

  test_support::TempDir mount_{"drive-db"};
};

TEST_F(DriveDBTest, WritableDriveGetsAHiddenFolderAndAWriteAheadLogDatabase) {
  ASSERT_TRUE(store_->put_drive(drive(mount_.str(), false)));
  auto r = store_->try_initialize_persistence();
  ASSERT_TRUE(r) << r.error().text();
  const std::string file = mount_.file(".varnic/drive.db");
  EXPECT_EQ(store_->persist_db_path(), file);
  struct stat st{};
  ASSERT_EQ(::stat(mount_.file(".varnic").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_TRUE(store_->persistence_enabled());
  // The in-memory database was replaced: its user is gone, and new ones land in the file.
  EXPECT_FALSE(store_->get_user_by_id("memory-user"));
  ASSERT_TRUE(store_->add_user(account_user("on-drive")));
  EXPECT_EQ(sqlite(file, "PRAGMA journal_mode"), "wal\n");
  EXPECT_EQ(sqlite(file, "SELECT id FROM user_infos"), "on-drive\n");
}

TEST_F(DriveDBTest, AnOlderFileGainsMissingColumnsAndKeepsItsRows) {
  fs::create_directory(mount_.file(".varnic"));
  const std::string file = mount_.file(".varnic/drive.db");
  sqlite(file, "CREATE TABLE user_infos (id text PRIMARY KEY, account_name text); INSERT INTO user_infos VALUES ('old', 'ann')");
  ASSERT_TRUE(store_->load_persistent_drive_db(drive(mount_.str(), false)));
  auto old = store_->get_user_by_id("old");
  ASSERT_TRUE(old) << old.error().text();
  EXPECT_EQ(old->account_name, "ann");
  EXPECT_FALSE(old->disabled);
  EXPECT_NE(sqlite(file, "SELECT group_concat(name) FROM pragma_table_info('user_infos')").find("disabled"),
            std::string::npos);
}

TEST_F(DriveDBTest, ReadOnlyDriveIsOpenedButNotAdopted) {
  // "?" and "#" in the mount path must not turn into options of the read-only URI.
  const std::string mount = mount_.file("odd?mode=rwc#x");
  fs::create_directories(mount + "/.varnic");
  const std::string file = mount + "/.varnic/drive.db";
  {
    auto made = storage::open_persist_db(file);
    ASSERT_TRUE(made);
  }
  sqlite(file, "INSERT INTO user_infos (id, account_name) VALUES ('ro', 'ann')");
  ASSERT_TRUE(store_->load_persistent_drive_db(drive(mount, true)));
  EXPECT_EQ(store_->persist_db_path(), file);
  EXPECT_TRUE(store_->get_user_by_id("memory-user"));
  EXPECT_FALSE(store_->get_user_by_id("ro"));

  // As the primary drive the read-only database is adopted, and it takes no writes.
  ASSERT_TRUE(store_->put_drive(drive(mount, true)));
  auto r = store_->try_initialize_persistence();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(store_->get_user_by_id("ro"));
  EXPECT_FALSE(store_->add_user(account_user("new")));
  EXPECT_EQ(sqlite(file, "SELECT id FROM user_infos"), "ro\n");
  EXPECT_FALSE(fs::exists(mount_.file("odd")));
}

TEST_F(DriveDBTest, AFileInTheFolderPlaceIsRefused) {
  test_support::write_file(mount_.file(".varnic"), "not a folder");
  ASSERT_TRUE(store_->put_drive(drive(mount_.str(), false)));
  auto r = store_->try_initialize_persistence();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "failed to open primary drive database: location for drive database '" +
                                  mount_.file(".varnic") + "' exists and is not a directory");
  auto loaded = store_->load_persistent_drive_db(drive(mount_.str(), false));
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().text(), "failed to load persistent database on drive: drive-1");
  EXPECT_TRUE(store_->get_user_by_id("memory-user"));
}

TEST_F(DriveDBTest, NoPrimaryDriveChangesNothing) {
  ASSERT_TRUE(store_->put_drive(drive(mount_.str(), false, 2)));
  const std::string before = store_->persist_db_path();
  ASSERT_TRUE(store_->try_initialize_persistence());
  EXPECT_EQ(store_->persist_db_path(), before);
  EXPECT_FALSE(fs::exists(mount_.file(".varnic")));
  EXPECT_TRUE(store_->get_user_by_id("memory-user"));
}

TEST_F(StoreTest, RepairOfAnInMemoryDatabaseFailsAndChangesNothing) {
  ASSERT_TRUE(store_->add_user(account_user("u1")));
  auto runner = vmcontrol::new_command_runner();
  auto r = store_->repair_db(*runner);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("No such file or directory"), std::string::npos) << r.error().text();
  EXPECT_TRUE(store_->get_user_by_id("u1"));
}

class RepairTest : public ::testing::Test {
 protected:
  std::shared_ptr<storage::Store> make(storage::StoreOptions options = {}) {
    auto store = storage::Store::make_store_for_connect(file_, storage::temp_memory_dsn(store_test::next_number()),
                                                        nullptr, std::move(options));
    EXPECT_TRUE(store) << (store ? "" : store.error().text());
    return store ? *store : nullptr;
  }

  // What a repair makes beside the database, none of which a start leaves there.
  void expect_nothing_left_beside() {
    for (const char* left : {".dump", ".repair", ".repair-journal", ".repair-wal", ".repair-shm"}) {
      EXPECT_FALSE(fs::exists(file_ + left)) << left;
    }
  }

  test_support::TempDir dir_{"repair"};
  std::string file_ = dir_.file("persist.db");
  std::unique_ptr<vmcontrol::IRunCommand> runner_ = vmcontrol::new_command_runner();
};

TEST_F(RepairTest, RebuildsTheFileFromADump) {
  auto store = make();
  for (const char* id : {"a", "b", "c"}) ASSERT_TRUE(store->add_user(account_user(id)));
  auto r = store->repair_db(*runner_);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(sqlite(file_, "SELECT id FROM user_infos ORDER BY id"), "a\nb\nc\n");
  EXPECT_FALSE(fs::exists(file_ + ".backup"));
  ASSERT_TRUE(store->add_user(account_user("d")));
  EXPECT_TRUE(store->get_user_by_id("a"));
  EXPECT_EQ(sqlite(file_, "SELECT count(*) FROM user_infos"), "4\n");
}

TEST_F(RepairTest, AFailingToolPutsTheFileBack) {
  const std::string fake = dir_.file("fake-sqlite3");
  test_support::write_file(fake, "#!/bin/sh\necho \"fake sqlite3 refuses $#\" >&2\nexit 1\n");
  fs::permissions(fake, fs::perms::owner_all);
  auto store = make({.sqlite3_program = fake});
  ASSERT_TRUE(store->add_user(account_user("a")));
  auto r = store->repair_db(*runner_);
  ASSERT_FALSE(r);
  auto run = vmcontrol::run_error_of(r.error());
  ASSERT_NE(run, nullptr) << r.error().text();
  EXPECT_NE(base::to_string(run->stderr_bytes).find("fake sqlite3 refuses 2"), std::string::npos);
  EXPECT_TRUE(fs::exists(file_));
  EXPECT_FALSE(fs::exists(file_ + ".backup"));
  EXPECT_EQ(sqlite(file_, "SELECT id FROM user_infos"), "a\n");
  ASSERT_TRUE(store->add_user(account_user("b")));
  EXPECT_TRUE(store->get_user_by_id("a"));
}

TEST_F(RepairTest, WritersDuringARepairAllLand) {
  auto store = make();
  std::atomic<bool> stop{false};
  std::vector<std::vector<std::string>> written(4);
  std::vector<std::jthread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; !stop || i < 20; ++i) {
        const std::string id = "w" + std::to_string(t) + "-" + std::to_string(i);
        if (store->add_user(account_user(id))) written[t].push_back(id);
      }
    });
  }
  auto r = store->repair_db(*runner_);
  stop = true;
  writers.clear();
  ASSERT_TRUE(r) << r.error().text();
  std::size_t total = 0;
  for (const auto& ids : written) {
    for (const auto& id : ids) EXPECT_TRUE(store->get_user_by_id(id)) << id;
    total += ids.size();
  }
  EXPECT_GE(total, 80u);
  EXPECT_EQ(sqlite(file_, "SELECT count(*) FROM user_infos"), std::to_string(total) + "\n");
}

// A file in the working folder named like the in-memory database's data-source name is no copy
// of it: the repair answers as for any in-memory store and every user and rule stays.
TEST(InMemoryRepair, AFileNamedLikeTheDatabaseIsLeftAloneAndNothingIsLost) {
  test_support::TempDir cwd{"repair-cwd"};
  const auto back = fs::current_path();
  fs::current_path(cwd.path());
  const std::uint32_t n = store_test::next_number();
  const std::string dsn = storage::persist_memory_dsn(n);
  sqlite(cwd.file(dsn), "CREATE TABLE decoy (x); INSERT INTO decoy VALUES (1)");
  const std::string decoy_before = test_support::read_file(cwd.file(dsn));
  {
    // The store's own handle is the only one on the in-memory database, as in the program.
    auto made = storage::Store::make_store_for_connect(dsn, storage::temp_memory_dsn(n), nullptr);
    ASSERT_TRUE(made) << made.error().text();
    auto store = *made;
    ASSERT_TRUE(store->add_user(account_user("second")));
    storage::AccessDirectory home;
    home.id = "home-rule";
    home.name = "Home";
    home.drive_id = "d";
    home.path = "home/owner";
    ASSERT_TRUE(store->create_access_directory(home));

    auto runner = vmcontrol::new_command_runner();
    auto r = store->repair_db(*runner);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "rename " + dsn + ": No such file or directory");
    EXPECT_TRUE(store->get_user_by_id("second"));
    auto rule = store->get_access_directory_by_id("home-rule");
    ASSERT_TRUE(rule) << rule.error().text();
    EXPECT_EQ(rule->path, "home/owner");
  }
  EXPECT_EQ(test_support::read_file(cwd.file(dsn)), decoy_before);
  EXPECT_FALSE(fs::exists(cwd.file(dsn + ".backup")));
  fs::current_path(back);
}

// Overwrites the start of every other page after the first two, as a failing disk might.
void damage(const std::string& file) {
  const auto size = fs::file_size(file);
  std::FILE* f = std::fopen(file.c_str(), "r+b");
  ASSERT_NE(f, nullptr);
  const std::string garbage(64, '\xff');
  for (std::uintmax_t page = 3; page < size / 4096; page += 2) {
    std::fseek(f, static_cast<long>(page * 4096), SEEK_SET);
    std::fwrite(garbage.data(), 1, garbage.size(), f);
  }
  std::fclose(f);
}

// sqlite3 dumps a damaged file with status 0 and a final ROLLBACK; loading that dump would give
// an empty database. The repair answers an error and the original stays, byte for byte.
TEST_F(RepairTest, ADamagedFileIsAFailedRepairAndStaysAsItWas) {
  auto store = make();
  ASSERT_TRUE(store->add_user(account_user("first")));
  sqlite(file_, "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 3000) "
                "INSERT INTO user_infos (id, account_name) SELECT 'user-' || x, hex(randomblob(40)) FROM n");
  damage(file_);
  const std::string before = test_support::read_file(file_);
  ASSERT_NE(sqlite(file_ + "", ".dump").find("ROLLBACK; -- due to errors"), std::string::npos);

  auto r = store->repair_db(*runner_);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("ended in ROLLBACK"), std::string::npos) << r.error().text();
  EXPECT_EQ(test_support::read_file(file_), before);
  for (const char* left : {".backup", ".repair", ".dump"}) EXPECT_FALSE(fs::exists(file_ + left)) << left;
}

// The repair swaps the files in two renames. Killed between them, it leaves no database and
// the backup beside it; killed earlier in a load, an empty file. The next start puts the backup
// back and says so.
TEST_F(RepairTest, TheNextStartRestoresTheBackupOfARepairKilledBetweenSteps) {
  {
    auto store = make();
    for (const char* id : {"a", "b"}) ASSERT_TRUE(store->add_user(account_user(id)));
  }
  const std::string good = test_support::read_file(file_);
  for (const bool empty_left : {false, true}) {
    SCOPED_TRACE(empty_left ? "an empty database" : "no database");
    test_support::write_file(file_ + ".backup", good);
    fs::remove(file_);
    if (empty_left) test_support::write_file(file_, "");
    vmcontrol::testing::LogRecorder log;
    auto store = make();
    ASSERT_NE(store, nullptr);
    EXPECT_TRUE(store->get_user_by_id("a"));
    EXPECT_TRUE(store->get_user_by_id("b"));
    EXPECT_FALSE(fs::exists(file_ + ".backup"));
    const auto lines = log.take();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
      return l.find("restored the persistent database") != std::string::npos;
    })) << (lines.empty() ? "no log line" : lines.back());
  }
  // A database that holds data is never replaced by a backup found beside it.
  test_support::write_file(file_ + ".backup", good);
  {
    auto store = make();
    ASSERT_TRUE(store->add_user(account_user("c")));
  }
  auto store = make();
  EXPECT_TRUE(store->get_user_by_id("c"));
  EXPECT_TRUE(fs::exists(file_ + ".backup"));
}

// The child of the next test: repairs the database it is given. It stops itself first, so that
// its tracer knows the repair starts now. It runs only when that test starts it.
TEST(RepairChild, DISABLED_RepairsTheDatabaseItIsGiven) {
  const char* db = std::getenv("VARNIC_CHILD_DB");
  ASSERT_NE(db, nullptr);
  auto made = storage::Store::make_store_for_connect(db, storage::temp_memory_dsn(store_test::next_number()), nullptr);
  ASSERT_TRUE(made) << made.error().text();
  ::raise(SIGSTOP);
  auto runner = vmcontrol::new_command_runner();
  auto r = (*made)->repair_db(*runner);
  ASSERT_TRUE(r) << r.error().text();
}

// A process that runs the repair and is killed for real (SIGKILL) right after one of the
// repair's steps that change the files, each step in turn: the tracing parent counts the
// repair's successful renames and removals and kills it after the first, the second, and so on,
// until a repair runs to its end. After every kill the next start has every row, and after the
// kill that leaves only the backup (between the two renames) it puts the backup back.
TEST_F(RepairTest, AProcessKilledAfterAnyStepOfItsRepairLosesNothingAtTheNextStart) {
  char self[PATH_MAX + 1] = {};
  ASSERT_GT(::readlink("/proc/self/exe", self, PATH_MAX), 0);
  std::string arg0 = self, arg1 = "--gtest_also_run_disabled_tests",
              arg2 = "--gtest_filter=RepairChild.DISABLED_RepairsTheDatabaseItIsGiven";
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (!std::string_view(*e).starts_with("ASAN_OPTIONS=")) env.emplace_back(*e);
  }
  // The leak check at exit traces the process itself, which a traced process cannot allow.
  const char* asan = std::getenv("ASAN_OPTIONS");
  env.push_back(std::string("ASAN_OPTIONS=") + (asan ? std::string(asan) + ":" : "") + "detect_leaks=0");
  env.push_back("VARNIC_CHILD_DB=" + file_);
  const std::set<long> changes = {
#ifdef SYS_rename
      SYS_rename,
#endif
#ifdef SYS_unlink
      SYS_unlink,
#endif
      SYS_renameat, SYS_renameat2, SYS_unlinkat};

  bool only_backup_seen = false;
  bool completed = false;
  for (int kill_after = 1; kill_after <= 40 && !completed; ++kill_after) {
    SCOPED_TRACE("killed after step " + std::to_string(kill_after));
    for (const char* left : {"", ".backup", ".repair", ".dump", "-wal", "-shm", "-journal"}) fs::remove(file_ + left);
    {
      auto store = make();
      ASSERT_NE(store, nullptr);
      for (const char* id : {"a", "b", "c"}) ASSERT_TRUE(store->add_user(account_user(id)));
    }
    std::vector<char*> argv = {arg0.data(), arg1.data(), arg2.data(), nullptr};
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string out_file = dir_.file("child.out");
    const int out = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(out, 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::dup2(out, 1);
      ::dup2(out, 2);
      // Untraced, the child would stop itself for good.
      if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) ::_exit(126);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(out);

    int status = 0;
    bool counting = false;
    bool options_set = false;
    long entered = -1;
    int changed = 0;
    bool killed = false;
    while (::waitpid(child, &status, 0) == child && WIFSTOPPED(status)) {
      const int sig = WSTOPSIG(status);
      int deliver = 0;
      if (!options_set) {
        ASSERT_EQ(::ptrace(PTRACE_SETOPTIONS, child, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL), 0);
        options_set = true;
      } else if (sig == (SIGTRAP | 0x80)) {
        __ptrace_syscall_info info {};
        ASSERT_GT(::ptrace(PTRACE_GET_SYSCALL_INFO, child, sizeof info, &info), 0);
        if (info.op == PTRACE_SYSCALL_INFO_ENTRY) {
          entered = static_cast<long>(info.entry.nr);
        } else if (info.op == PTRACE_SYSCALL_INFO_EXIT) {
          if (counting && changes.contains(entered) && !info.exit.is_error && ++changed == kill_after) {
            ::kill(child, SIGKILL);
            killed = true;
          }
          entered = -1;
        }
      } else if (sig == SIGSTOP && !counting) {
        counting = true;
      } else if (sig != SIGTRAP) {
        deliver = sig;
      }
      if (killed) continue;
      ::ptrace(PTRACE_SYSCALL, child, nullptr, reinterpret_cast<void*>(static_cast<long>(deliver)));
    }
    if (!killed) {
      if (WIFEXITED(status) && WEXITSTATUS(status) == 126) GTEST_SKIP() << "this machine does not let a test trace its child";
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << test_support::read_file(out_file);
      ASSERT_TRUE(counting) << test_support::read_file(out_file);
      completed = true;
    } else {
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << test_support::read_file(out_file);
    }
    if (!fs::exists(file_) && fs::exists(file_ + ".backup")) only_backup_seen = true;

    vmcontrol::testing::LogRecorder log;
    auto store = make();
    ASSERT_NE(store, nullptr);
    for (const char* id : {"a", "b", "c"}) EXPECT_TRUE(store->get_user_by_id(id)) << id;
    EXPECT_EQ(sqlite(file_, "SELECT count(*) FROM user_infos"), "3\n");
    expect_nothing_left_beside();
    auto first = store->get_vm_owner();
    ASSERT_TRUE(first && *first);
    EXPECT_EQ((*first)->id, "a");
  }
  EXPECT_TRUE(completed);
  EXPECT_TRUE(only_backup_seen);
}

// The child of the next test: repairs the database it is given with the tool it is given.
TEST(RepairChild, DISABLED_RepairsWithTheToolItIsGiven) {
  const char* db = std::getenv("VARNIC_CHILD_DB");
  const char* tool = std::getenv("VARNIC_CHILD_SQLITE3");
  ASSERT_NE(db, nullptr);
  ASSERT_NE(tool, nullptr);
  auto made = storage::Store::make_store_for_connect(db, storage::temp_memory_dsn(store_test::next_number()), nullptr,
                                                     {.sqlite3_program = tool});
  ASSERT_TRUE(made) << made.error().text();
  auto runner = vmcontrol::new_command_runner();
  (void)(*made)->repair_db(*runner);
}

// A process that runs the repair is killed (SIGKILL, with the tools it started) in the midst of
// the dump, in the midst of the load with the rebuilt copy's journal beside it, and once the
// load is done but before the copy takes the database's place. The tool stands still at each of
// those moments until the test has killed it. After every kill the next start has every row
// and nothing of the repair beside the database: no dump, no rebuilt copy, no journal of it.
TEST_F(RepairTest, AProcessKilledInItsDumpOrLoadLeavesNothingBesideTheDatabaseAtTheNextStart) {
  char self[PATH_MAX + 1] = {};
  ASSERT_GT(::readlink("/proc/self/exe", self, PATH_MAX), 0);
  const std::string mark = dir_.file("mark");
  const std::string tool = dir_.file("stopping-sqlite3");
  test_support::write_file(tool,
                           "#!/bin/sh\n"
                           "if [ \"$2\" = .dump ] && [ \"$MOMENT\" = dump ]; then touch \"$MARK\"; exec sleep 600; fi\n"
                           "if [ \"$1\" = -bail ] && [ \"$MOMENT\" = load ]; then\n"
                           "  { grep -v '^COMMIT;$'; touch \"$MARK\"; exec sleep 600; } | sqlite3 -bail \"$2\"; exit 1\n"
                           "fi\n"
                           "if [ \"$1\" = -bail ] && [ \"$MOMENT\" = loaded ]; then\n"
                           "  sqlite3 \"$@\" && touch \"$MARK\" && exec sleep 600; exit 1\n"
                           "fi\n"
                           "exec sqlite3 \"$@\"\n");
  fs::permissions(tool, fs::perms::owner_all);
  struct Moment {
    std::string name;
    std::vector<std::string> present;  // beside the database when the process is killed
  };
  const std::vector<Moment> moments = {
      {"dump", {}},
      {"load", {".dump", ".repair", ".repair-journal"}},
      {"loaded", {".dump", ".repair"}},
  };
  for (const auto& m : moments) {
    SCOPED_TRACE("killed in the " + m.name);
    for (const char* left : {"", ".backup", ".repair", ".repair-journal", ".dump", "-wal", "-shm", "-journal"}) {
      fs::remove(file_ + left);
    }
    fs::remove(mark);
    {
      auto store = make();
      ASSERT_NE(store, nullptr);
      for (const char* id : {"a", "b", "c"}) ASSERT_TRUE(store->add_user(account_user(id)));
    }
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    env.push_back("VARNIC_CHILD_DB=" + file_);
    env.push_back("VARNIC_CHILD_SQLITE3=" + tool);
    env.push_back("MOMENT=" + m.name);
    env.push_back("MARK=" + mark);
    std::string arg0 = self, arg1 = "--gtest_also_run_disabled_tests",
                arg2 = "--gtest_filter=RepairChild.DISABLED_RepairsWithTheToolItIsGiven";
    std::vector<char*> argv = {arg0.data(), arg1.data(), arg2.data(), nullptr};
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string out_file = dir_.file("child.out");
    const int out = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(out, 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // A group of its own, which its tools join: one signal ends them all.
      ::setpgid(0, 0);
      ::dup2(out, 1);
      ::dup2(out, 2);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(out);
    ::setpgid(child, child);
    // The tool says where it stands still; the journal of an open load comes with its first write.
    bool reached = false;
    for (int i = 0; i < 60000 && !reached; ++i) {
      reached = fs::exists(mark);
      for (const auto& left : m.present) reached = reached && fs::exists(file_ + left);
      if (!reached) {
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, WNOHANG), 0) << test_support::read_file(out_file);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    ::kill(-child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(reached) << test_support::read_file(out_file);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << test_support::read_file(out_file);
    for (const auto& left : m.present) EXPECT_TRUE(fs::exists(file_ + left)) << left;

    auto store = make();
    ASSERT_NE(store, nullptr);
    for (const char* id : {"a", "b", "c"}) EXPECT_TRUE(store->get_user_by_id(id)) << id;
    EXPECT_EQ(sqlite(file_, "SELECT count(*) FROM user_infos"), "3\n");
    expect_nothing_left_beside();
  }
}

}  // namespace
