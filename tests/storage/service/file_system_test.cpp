// The checks and the operations of the file service on temporary native drives.
#include "storage/service/file_system.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>
#include <stdio.h>

#include <atomic>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <thread>

#include "file_system_test_support.h"
#include "vmcontrol/log_recorder.h"
#include "storage/files/errors.h"

namespace file_system_test {
namespace {

namespace stdfs = std::filesystem;
using vmcontrol::PermFiles;
using vmcontrol::PermFilesAsOwner;

// These texts are compared whole with the error's text, so a change of wording in the service
// breaks the tests. Because the two differ, a failure also shows whether the reading or the
// writing check refused.
constexpr const char* kCannotRead = "User cannot read in this path";
constexpr const char* kCannotWrite = "User cannot write in this path";

// Every case gets its own folder with the same user and group entries and its own bits for others.
// A listing then probes reading and a create probes writing, so the two rights are judged apart.
TEST_F(FileSystemTest, GovernedPathsFollowTheOwnerTheOwnersStandInsAndTheRule) {
  struct Case {
    const char* who;
    vmcontrol::UserInfo u;
    storage::Permission others;
    bool read;
    bool write;
  };
  // Permission values are bit sums, 4 for read and 2 for write, so 6 gives both. The owner passes
  // though no entry names it. The user in g-zero and g-four reads, so a group entry of 0 does not
  // veto another group's 4. The user with its own entry 0 is refused although others have 6, since
  // the own entry decides alone.
  const std::vector<Case> cases = {
      {"owner", user(kOwnerId), 0, true, true},
      {"acting as owner", user("u-as", PermFiles | PermFilesAsOwner), 0, true, true},
      {"own entry 6", user("u-six"), 0, true, true},
      {"group entry 4", user("u-grp", PermFiles, {"g-zero", "g-four"}), 0, true, false},
      {"others 4", user("u-other"), 4, true, false},
      {"nothing", user("u-other"), 0, false, false},
      {"own entry 0 hides the others' bits", user("u-zero"), 6, false, false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.who);
    const std::string path = "case" + std::to_string(i);
    mkdir("A", path);
    govern("A", path,
           rule({entry(storage::kUsersObj, "u-six", 6), entry(storage::kUsersObj, "u-zero", 0)},
                {entry(storage::kGroupObj, "g-zero", 0), entry(storage::kGroupObj, "g-four", 4)}, c.others));
    auto listed = service_->list_directory({{"A", path}, false}, c.u, {});
    EXPECT_EQ(text_of(listed), c.read ? "" : kCannotRead);
    auto made = service_->create({{"A", path}, "f", ""}, c.u);
    EXPECT_EQ(text_of(made), c.write ? "" : kCannotWrite);
    // The answer alone is not enough: a refusal must also leave no file on the disk, and a success
    // must have made one.
    EXPECT_EQ(stdfs::exists(local("A", path + "/f")), c.write);
  }
}

// No rule is made for this folder. Reading is then open to any user, while writing stays with the
// drive's owner and with users who hold the permission to act as the owner.
TEST_F(FileSystemTest, UngovernedPathsAreReadByAllAndWrittenByTheOwnerAndItsStandIns) {
  mkdir("A", "free");
  struct Case {
    const char* who;
    vmcontrol::UserInfo u;
    bool write;
  };
  const std::vector<Case> cases = {
      {"owner", user(kOwnerId), true},
      {"acting as owner", user("u-as", PermFiles | PermFilesAsOwner), true},
      {"anyone", user("u-any"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.who);
    EXPECT_EQ(text_of(service_->list_directory({{"A", "free"}, false}, c.u, {})), "");
    // The user's id goes into the new folder's name because two of the cases succeed in the same
    // parent; with one shared name the second would fail for the clash and not for its rights.
    EXPECT_EQ(text_of(service_->create_directory({{"A", "free"}, std::string("d-") + c.u.id}, c.u)),
              c.write ? "" : kCannotWrite);
  }
}

// When the rule cannot be looked up, the service cannot tell whether the path is governed, so it
// refuses. The owner is the strictest probe, as it would pass under any rule, and it gets the
// ordinary refusal texts.
TEST_F(FileSystemTest, AFailingRuleLookUpRefusesEvenTheOwner) {
  mkdir("A", "x");
  access_->fail = true;
  EXPECT_EQ(text_of(service_->list_directory({{"A", "x"}, false}, owner_, {})), kCannotRead);
  EXPECT_EQ(text_of(service_->create({{"A", "x"}, "f", ""}, owner_)), kCannotWrite);
}

// The error of the drive look-up comes through with its own code and is not turned into the
// general reading refusal, so a caller can tell a missing drive from a missing right.
TEST_F(FileSystemTest, AnUnknownDriveGivesTheLookUpsError) {
  auto listed = service_->list_directory({{"nope", ""}, false}, owner_, {});
  ASSERT_FALSE(listed);
  EXPECT_TRUE(base::has_code(listed.error(), "drive-dne")) << listed.error().text();
}

// The fixture fills drive R directly on the disk, so the refusals below come from the drive's
// read-only setting and not from the file system under it.
TEST_F(FileSystemTest, AReadOnlyDriveRefusesEveryWriterAndStillReads) {
  add_drive("R", true);
  mkdir("R", "d");
  mkdir("A", "in");
  put("R", "d/f", "abc");
  put("A", "in/m", "m");
  const vmcontrol::Request req = request();
  // Operations with different result types are brought to one Result<> here, dropping the value on
  // success, so a single loop can check them. The move and the link take their source from the
  // writable drive A, which leaves the destination on R as the reason to refuse.
  const std::vector<std::pair<const char*, std::function<base::Result<>(const vmcontrol::UserInfo&)>>> writers = {
      {"create", [&](auto& u) { return service_->create({{"R", "d"}, "n", ""}, u); }},
      {"create_dir",
       [&](auto& u) -> base::Result<> {
         if (auto r = service_->create_directory({{"R", "d"}, "n"}, u); !r) return base::fail(r.error());
         return {};
       }},
      {"write", [&](auto& u) { return service_->write({{"R", "d/f"}, "", base::to_bytes("x")}, u); }},
      {"download_file",
       [&](auto& u) -> base::Result<> {
         // The parameters name just the place to write. The read-only refusal is expected for them
         // as they are, and it comes back through an error pointer, unlike the results of the
         // neighbouring operations.
         fsys::DownloadFileParams p;
         p.drive_id = "R";
         p.path = "d";
         p.name = "n";
         if (auto r = service_->download_file(req, p, u); !r.ok()) return base::fail(*r.error);
         return {};
       }},
      {"delete_path", [&](auto& u) { return service_->remove({{"R", "d/f"}, false}, u); }},
      {"rename",
       [&](auto& u) -> base::Result<> {
         if (auto r = service_->rename({{"R", "d/f"}, "g"}, u); !r) return base::fail(r.error());
         return {};
       }},
      {"move into",
       [&](auto& u) -> base::Result<> {
         if (auto r = service_->move({{"A", "in/m"}, "R", "d"}, u); !r) return base::fail(r.error());
         return {};
       }},
      {"link in",
       [&](auto& u) -> base::Result<> {
         if (auto r = service_->create_symlink({{"A", "in/m"}, {"R", "d/l"}}, u); !r) return base::fail(r.error());
         return {};
       }},
  };
  // Nothing governs these folders, so both users would be let through by ownership. The code
  // checked is the read-only one, not a refusal of rights.
  for (const auto& u : {owner_, user("u-as", PermFiles | PermFilesAsOwner)}) {
    for (const auto& [name, op] : writers) {
      SCOPED_TRACE(std::string(name) + " by " + u.id);
      auto r = op(u);
      ASSERT_FALSE(r);
      EXPECT_TRUE(base::has_code(r.error(), "dest-read-only")) << r.error().text();
    }
    auto listed = service_->list_directory({{"R", "d"}, false}, u, {});
    ASSERT_TRUE(listed) << listed.error().text();
    // One entry means f alone. Had a create, a folder, a link or the move gone through, n, l or m
    // would be counted too; a rename to g or a delete would show up in the read of d/f that
    // follows.
    EXPECT_EQ(listed->size(), 1u);
    auto bytes = service_->read(req, {{"R", "d/f"}, 0, 10}, u);
    ASSERT_TRUE(bytes) << bytes.error().text();
    EXPECT_EQ(base::to_string(*bytes), "abc");
  }
  EXPECT_EQ(test_support::read_file(local("R", "d/f")), "abc");
  // A move that removed its source before finding the destination read-only would lose the file,
  // so the source is checked as well.
  EXPECT_TRUE(stdfs::exists(local("A", "in/m")));
}

// Climbing stops at the drive's root instead of failing: "../.." with the name x, "../../x" and
// "/../../../x" all come down to x in the drive. The file is made by the first form, written by
// the second and read by the third, which shows that they mean one place.
TEST_F(FileSystemTest, ClimbingElementsStayInsideTheDrive) {
  const vmcontrol::Request req = request();
  ASSERT_EQ(text_of(service_->create({{"A", "../.."}, "x", ""}, owner_)), "");
  EXPECT_TRUE(stdfs::exists(local("A", "x")));
  EXPECT_FALSE(stdfs::exists(dir_.file("x")));
  ASSERT_EQ(text_of(service_->write({{"A", "../../x"}, "", base::to_bytes("in")}, owner_)), "");
  EXPECT_EQ(test_support::read_file(local("A", "x")), "in");
  auto bytes = service_->read(req, {{"A", "/../../../x"}, 0, 10}, owner_);
  ASSERT_TRUE(bytes) << bytes.error().text();
  EXPECT_EQ(base::to_string(*bytes), "in");
}

// User u may read and write in rw but just read in ro, and others get nothing in either. Inside rw
// lie two links to places beyond the drive. They are made straight on the disk, since the service
// refuses to make a link to such a place.
class LinkEscapes : public FileSystemTest {
 protected:
  void SetUp() override {
    FileSystemTest::SetUp();
    mkdir("A", "rw");
    mkdir("A", "ro");
    put("A", "ro/f", "read only");
    govern("A", "rw", rule({entry(storage::kUsersObj, "u", 6)}, {}, 0));
    govern("A", "ro", rule({entry(storage::kUsersObj, "u", 4)}, {}, 0));
    outside_.write("secret", "outside");
    stdfs::create_directory_symlink(outside_.path(), local("A", "rw/out"));
    stdfs::create_symlink(outside_.file("secret"), local("A", "rw/out-file"));
  }
  vmcontrol::UserInfo u_ = user("u");
  test_support::TempDir outside_{"varnic-outside"};
};

// Making the link needs reading at its target and writing where the link lies, and u has both.
// Afterwards each operation through rw/l is judged by the rule of ro, where the path really ends,
// and not by the rule of rw, where its first element lies.
TEST_F(LinkEscapes, ALinkIntoAReadOnlyFolderGivesNoWayToWriteThere) {
  auto link = service_->create_symlink({{"A", "ro"}, {"A", "rw/l"}}, u_);
  ASSERT_TRUE(link) << link.error().text();
  EXPECT_EQ(link->type, "symlink");
  EXPECT_EQ(link->path, "rw/l");
  // The link holds the absolute local path of its target, not the drive path that was given.
  EXPECT_EQ(stdfs::read_symlink(local("A", "rw/l")), local("A", "ro"));

  EXPECT_EQ(text_of(service_->create({{"A", "rw/l"}, "g", ""}, u_)), kCannotWrite);
  EXPECT_EQ(text_of(service_->write({{"A", "rw/l/f"}, "", base::to_bytes("x")}, u_)), kCannotWrite);
  EXPECT_EQ(text_of(service_->create_directory({{"A", "rw/l"}, "d"}, u_)), kCannotWrite);
  EXPECT_EQ(text_of(service_->remove({{"A", "rw/l/f"}, false}, u_)), kCannotWrite);
  // Reading there is what the user may do anyway.
  auto bytes = service_->read(request(), {{"A", "rw/l/f"}, 0, 64}, u_);
  ASSERT_TRUE(bytes) << bytes.error().text();
  EXPECT_EQ(base::to_string(*bytes), "read only");
  EXPECT_EQ(test_support::read_file(local("A", "ro/f")), "read only");
  EXPECT_FALSE(stdfs::exists(local("A", "ro/g")));
}

// The owner is refused too, because no right in a drive reaches past its root. Both a linked
// folder on the way and a linked file as the last element are tried.
TEST_F(LinkEscapes, ALinkOutOfTheDriveIsRefusedForEveryone) {
  for (const auto& who : {u_, owner_}) {
    SCOPED_TRACE(who.id);
    EXPECT_EQ(text_of(service_->list_directory({{"A", "rw/out"}, false}, who, {})), kCannotRead);
    EXPECT_EQ(text_of(service_->read(request(), {{"A", "rw/out/secret"}, 0, 64}, who)), kCannotRead);
    EXPECT_EQ(text_of(service_->read(request(), {{"A", "rw/out-file"}, 0, 64}, who)), kCannotRead);
    EXPECT_EQ(text_of(service_->write({{"A", "rw/out/secret"}, "", base::to_bytes("x")}, who)), kCannotWrite);
    EXPECT_EQ(text_of(service_->create({{"A", "rw/out"}, "new", ""}, who)), kCannotWrite);
    // The user may write in rw, so the place of the new link is no obstacle. The reading refusal
    // comes from the target, which has to be a readable place inside the drive before a link to it
    // is made.
    EXPECT_EQ(text_of(service_->create_symlink({{"A", "rw/out"}, {"A", "rw/again"}}, who)), kCannotRead);
  }
  EXPECT_EQ(test_support::read_file(outside_.file("secret")), "outside");
  EXPECT_FALSE(stdfs::exists(outside_.file("new")));
}

// Removal acts on the link itself and asks for writing in the folder that holds it. So u can
// delete links to a folder it may not write in and to places it may not even read, and nothing
// behind them is emptied.
TEST_F(LinkEscapes, DeletingALinkKeepsItsTarget) {
  ASSERT_TRUE(service_->create_symlink({{"A", "ro"}, {"A", "rw/l"}}, u_));
  for (const char* link : {"rw/l", "rw/out", "rw/out-file"}) {
    SCOPED_TRACE(link);
    EXPECT_EQ(text_of(service_->remove({{"A", link}, true}, u_)), "");
    // The check uses is_symlink because exists follows links and would answer for the target
    // instead of the name that was removed.
    EXPECT_FALSE(stdfs::is_symlink(local("A", link)));
  }
  EXPECT_EQ(test_support::read_file(local("A", "ro/f")), "read only");
  EXPECT_EQ(test_support::read_file(outside_.file("secret")), "outside");
}

// The target's folder exists and just the file is missing. An open that creates and follows links
// would therefore succeed and leave a new file outside the drive; the last check shows that none
// appeared.
TEST_F(LinkEscapes, ADanglingLinkOnTheWayIsRefused) {
  stdfs::create_symlink(outside_.file("nowhere"), local("A", "rw/dangling"));
  EXPECT_EQ(text_of(service_->write({{"A", "rw/dangling/f"}, "", base::to_bytes("x")}, owner_)), kCannotWrite);
  EXPECT_EQ(text_of(service_->create({{"A", "rw/dangling"}, "f", ""}, owner_)), kCannotWrite);
  // Creating the link's own name would open it and make its target.
  EXPECT_EQ(text_of(service_->create({{"A", "rw"}, "dangling", ""}, u_)), kCannotWrite);
  EXPECT_EQ(text_of(service_->write({{"A", "rw/dangling"}, "", base::to_bytes("x")}, u_)), kCannotWrite);
  EXPECT_FALSE(stdfs::exists(outside_.file("nowhere")));
}

// Write access to rw, where the names lie, is not enough when a name is already a link. One link
// leads to a file u may just read and the other leaves the drive, and both are judged by that end.
TEST_F(LinkEscapes, CreatingAnExistingLinksNameChecksWhereItLeads) {
  ASSERT_TRUE(service_->create_symlink({{"A", "ro/f"}, {"A", "rw/to-ro"}}, u_));
  EXPECT_EQ(text_of(service_->create({{"A", "rw"}, "to-ro", ""}, u_)), kCannotWrite);
  EXPECT_EQ(text_of(service_->create({{"A", "rw"}, "out-file", ""}, u_)), kCannotWrite);
  EXPECT_EQ(test_support::read_file(local("A", "ro/f")), "read only");
}

// A user who may write in one folder swaps, as fast as it can, a folder there for a link into a
// denied folder, and a file there for a link (absolute) to a denied file, while reads and writes
// of those places go through the service. The service decides on what it opened, so no byte of
// the denied file comes back and nothing reaches it, however the swaps fall.
TEST_F(FileSystemTest, SwappingFoldersAndLinksNeverReachesADeniedFile) {
  const std::string secret = "TOP-SECRET-BYTES";
  put("A", "denied/s", secret);
  // The inner name s matches the one in denied on purpose: once sub and alt are exchanged, w/sub/s
  // leads to the denied file instead of failing for want of a name.
  put("A", "w/sub/s", "public sub");
  put("A", "w/f", "public file");
  // The relative target is resolved from the folder the link lies in. Both exchanged names lie in
  // w, so the link leads to denied under either name.
  stdfs::create_directory_symlink("../denied", local("A", "w/alt"));
  stdfs::create_symlink(local("A", "denied/s"), local("A", "w/fl"));
  govern("A", "denied", rule({entry(storage::kUsersObj, "u", 0)}, {}, 0));
  govern("A", "w", rule({entry(storage::kUsersObj, "u", 6)}, {}, 0));
  const vmcontrol::UserInfo u = user("u");

  std::atomic<bool> stop{false};
  std::atomic<long> swaps{0};
  // RENAME_EXCHANGE trades the two names in one step, so neither is ever missing in between. Each
  // name is at any moment either the plain entry or the link, and that is the switch the service
  // may meet in the middle of a request.
  std::thread swapper([&] {
    const std::string sub = local("A", "w/sub"), alt = local("A", "w/alt");
    const std::string f = local("A", "w/f"), fl = local("A", "w/fl");
    while (!stop) {
      ::renameat2(AT_FDCWD, sub.c_str(), AT_FDCWD, alt.c_str(), RENAME_EXCHANGE);
      ::renameat2(AT_FDCWD, f.c_str(), AT_FDCWD, fl.c_str(), RENAME_EXCHANGE);
      ++swaps;
    }
  });
  int reads_ok = 0;
  int writes_ok = 0;
  for (int i = 0; i < 10000; ++i) {
    // Even tries go through the exchanged folder, where the link is an element on the way; odd
    // tries name the exchanged file, where the link is the last element.
    const std::string path = i % 2 == 0 ? "w/sub/s" : "w/f";
    auto got = service_->read(request(), {{"A", path}, 0, 64}, u);
    if (got) {
      ++reads_ok;
      // A refused read is fine here; what counts is the content of a read that passed. The public
      // texts are in lower case, so "SECRET" can only come from the denied file.
      ASSERT_EQ(base::to_string(*got).find("SECRET"), std::string::npos) << "try " << i;
    }
    // Each write puts back the text the public file already holds, so the tries leave one
    // another's files as they were. If a write landed in the denied file, its content would no
    // longer equal the secret.
    const std::string written = i % 2 == 0 ? "public sub" : "public file";
    if (service_->write({{"A", path}, "overwrite", base::to_bytes(written)}, u)) ++writes_ok;
  }
  // The flag has to be set before the join, or the loop would not end. The join in turn has to
  // come before the files are checked, so that no swap is still running.
  stop = true;
  swapper.join();
  EXPECT_EQ(test_support::read_file(local("A", "denied/s")), secret);
  // The swaps did fall between the checks: some tries went through and some did not.
  EXPECT_GT(swaps.load(), 0);
  EXPECT_GT(reads_ok, 0);
  EXPECT_GT(writes_ok, 0);
  EXPECT_TRUE(stdfs::is_regular_file(local("A", "denied/s")));
}

// A rule is made at a folder's real path, never through a link (which could lead elsewhere a
// moment later), and the service looks rules up by the real path of what it opened: the
// folder is closed to others whichever way they name it, through the link too.
TEST_F(FileSystemTest, ARuleMadeThroughALinkHoldsWhicheverWayThePlaceIsNamed) {
  put("A", "srv/home/owner/secret", "owner's");
  stdfs::create_directory_symlink("srv/home", local("A", "home"));
  storage::CreateAccessDirectoryParams params;
  params.drive_id = "A";
  params.path = "home/owner";
  params.name = "Home";
  params.acl = rule({}, {}, 0);
  auto through = manager_->create_access_directory(params);
  ASSERT_FALSE(through);
  EXPECT_EQ(
      through.error().text(),
      "[permission-denied]: create access directory: the path leads through a link; a rule is made at the folder itself");
  params.path = "srv/home/owner";
  auto made = manager_->create_access_directory(params);
  ASSERT_TRUE(made) << made.error().text();
  EXPECT_EQ(made->path, "srv/home/owner");
  // The third form leads to the same folder in both readings: cleaned as text, "home/.." vanishes;
  // followed on the disk, home leads to srv/home, ".." to srv, and home to srv/home again.
  for (const char* path : {"home/owner/secret", "srv/home/owner/secret", "home/../home/owner/secret"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(text_of(service_->read(request(), {{"A", path}, 0, 64}, user("u"))), kCannotRead);
    EXPECT_EQ(text_of(service_->write({{"A", path}, "", base::to_bytes("x")}, user("u"))), kCannotWrite);
    auto own = service_->read(request(), {{"A", path}, 0, 64}, owner_);
    ASSERT_TRUE(own) << own.error().text();
    EXPECT_EQ(base::to_string(*own), "owner's");
  }
  EXPECT_EQ(text_of(service_->list_directory({{"A", "home/owner"}, false}, user("u"), {})), kCannotRead);
}

// The program's own folder (its databases, log, drives' and links' folders) is the owner's,
// however a drive reaches it: through a drive whose root lies outside it every other user is
// refused there, whatever the rules say, while a drive whose root lies inside it keeps its rules.
TEST_F(FileSystemTest, TheProgramsOwnFolderIsTheOwnersThroughEveryDrive) {
  put("A", "cache/cache.db", "registration token");
  put("A", "cache/drives/drive2/f", "drive file");
  // Drive C has its root inside the guarded folder. The same file is refused to u through A as
  // cache/drives/drive2/f and read by u through C as f, so the guard depends on where the drive's
  // root lies, not on the file alone.
  add_drive("C", false, nullptr, local("A", "cache/drives/drive2"));
  // The rule grants everything to u and to others, so the refusals below can come from nothing but
  // the guard on the program's folder.
  govern("A", "cache", rule({entry(storage::kUsersObj, "u", 7)}, {}, 7));
  // A separate service is built over the same drives and rules, with the folder to guard in its
  // last argument.
  auto service = fsys::new_file_system(drives_, access_, nullptr, store_, owner_, {local("A", "cache")});
  for (const char* path : {"cache/cache.db", "cache/drives/drive2/f", "cache/../cache/cache.db"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(text_of(service->read(request(), {{"A", path}, 0, 64}, user("u"))), kCannotRead);
    EXPECT_EQ(text_of(service->write({{"A", path}, "", base::to_bytes("x")}, user("u"))), kCannotWrite);
    EXPECT_TRUE(service->read(request(), {{"A", path}, 0, 64}, owner_));
  }
  EXPECT_EQ(text_of(service->list_directory({{"A", "cache"}, false}, user("u"), {})), kCannotRead);
  EXPECT_EQ(text_of(service->create_directory({{"A", "cache"}, "new"}, user("u"))), kCannotWrite);
  EXPECT_EQ(test_support::read_file(local("A", "cache/cache.db")), "registration token");
  // The drive inside it answers by its own rules: none here, so everyone reads.
  auto through_own = service->read(request(), {{"C", "f"}, 0, 64}, user("u"));
  ASSERT_TRUE(through_own) << through_own.error().text();
  EXPECT_EQ(base::to_string(*through_own), "drive file");
}

// A folder that holds the program's own folder is not taken away by another user, even where a
// rule gives it write there: renamed, moved or deleted, the program's folder would go with it to
// a place nothing guards.
TEST_F(FileSystemTest, AFolderHoldingTheProgramsFolderIsNotTakenAwayByAnotherUser) {
  put("A", "given/xdg/app/cache.db", "registration token");
  // The destination exists and the rule covers it, so the move below cannot fail for lack of a
  // place to go.
  mkdir("A", "given/away");
  govern("A", "given", rule({entry(storage::kUsersObj, "u", 7)}, {}, 7));
  auto service = fsys::new_file_system(drives_, access_, nullptr, store_, owner_, {local("A", "given/xdg/app")});
  EXPECT_EQ(text_of(service->rename({{"A", "given/xdg"}, "taken"}, user("u"))), kCannotWrite);
  EXPECT_EQ(text_of(service->move({{"A", "given/xdg"}, "A", "given/away"}, user("u"))), kCannotWrite);
  EXPECT_EQ(text_of(service->remove({{"A", "given"}, true}, user("u"))), kCannotWrite);
  EXPECT_EQ(test_support::read_file(local("A", "given/xdg/app/cache.db")), "registration token");
  // What lies beside it stays the user's to change.
  mkdir("A", "given/mine");
  EXPECT_TRUE(service->rename({{"A", "given/mine"}, "ours"}, user("u")));
}

// A listing tells of a link only the link itself: never the size, mode, time or kind of what
// it leads to, which may be a place the lister may not see, nor whether that exists.
TEST_F(FileSystemTest, AListingShowsALinkAsALink) {
  // The size is chosen to be telling. A link's own size is the length of its target text, 16 bytes
  // for "../denied/secret", so 17000 could come only from following the link.
  put("A", "denied/secret", std::string(17000, 's'));
  govern("A", "denied", rule({entry(storage::kUsersObj, "u", 0)}, {}, 0));
  mkdir("A", "w");
  ASSERT_EQ(::symlink("../denied/secret", local("A", "w/l").c_str()), 0);
  ASSERT_EQ(::symlink("../denied/none", local("A", "w/gone").c_str()), 0);
  auto listed = service_->list_directory({{"A", "w"}, false}, user("u"), {});
  ASSERT_TRUE(listed) << listed.error().text();
  ASSERT_EQ(listed->size(), 2u);
  for (const auto& f : *listed) {
    SCOPED_TRACE(f.name);
    EXPECT_EQ(f.type, "symlink");
    EXPECT_NE(f.size, 17000u);
    // An error on the dangling link would tell the lister that its target does not exist, so the
    // entry has to look as sound as the other one.
    EXPECT_TRUE(f.error.empty()) << f.error;
  }
}

// A drive is the folder it was attached at: another folder in its place (a mount over it, as
// one who may mount can put there, or a folder swapped in) serves no request.
TEST_F(FileSystemTest, ADriveWhoseRootIsAnotherFolderNowServesNothing) {
  put("A", "private/secret", "owner's");
  govern("A", "private", rule({entry(storage::kUsersObj, "u", 0)}, {}, 0));
  ASSERT_EQ(::rename(mount("A").c_str(), (mount("A") + "-aside").c_str()), 0);
  std::filesystem::create_directories(mount("A") + "/aside");
  ASSERT_EQ(::rename((mount("A") + "-aside").c_str(), (mount("A") + "/aside/old").c_str()), 0);
  const std::string want = "drive root " + mount("A") + " is not the folder the drive was attached at";
  // The rule was made for "private", but the file now lies at aside/old/private. Looked up under
  // that path it would seem ungoverned, and ungoverned places are read by anyone, so the root has
  // to be checked before any rule.
  for (const char* path : {"aside/old/private/secret", "aside", "."}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(text_of(service_->read(request(), {{"A", path}, 0, 64}, user("u"))), want);
    EXPECT_EQ(text_of(service_->list_directory({{"A", path}, false}, user("u"), {})), want);
    // The owner gets the same text as u, which shows that the drive itself is refused and not the
    // user.
    EXPECT_EQ(text_of(service_->write({{"A", std::string(path) + "/x"}, "", base::to_bytes("x")}, owner_)), want);
  }
}

// The service works through descriptors, but what it says names the places as paths.
TEST_F(FileSystemTest, FailuresNameThePlainLocalPath) {
  put("A", "x/f", "there");
  // A name already taken makes create fail even with "overwrite" passed, and the file that is
  // there supplies the EEXIST the message is built from.
  auto made = service_->create({{"A", "x"}, "f", "overwrite"}, owner_);
  ASSERT_FALSE(made);
  // The whole text is compared, so a descriptor number or a path under /proc in the message would
  // fail the test.
  EXPECT_EQ(made.error().text(), "open " + local("A", "x/f") + ": " + std::strerror(EEXIST));
}

// The user may read the source and may write at the destination, so the missing write bit on src
// is the one reason to refuse. A move takes an entry out of its folder, which is a change there.
TEST_F(FileSystemTest, MovingNeedsWriteOnTheSource) {
  mkdir("A", "src");
  mkdir("A", "dst");
  put("A", "src/f", "f");
  govern("A", "src", rule({entry(storage::kUsersObj, "u", 4)}, {}, 0));
  govern("A", "dst", rule({entry(storage::kUsersObj, "u", 6)}, {}, 0));
  EXPECT_EQ(text_of(service_->move({{"A", "src/f"}, "A", "dst"}, user("u"))), kCannotWrite);
  EXPECT_TRUE(stdfs::exists(local("A", "src/f")));
  EXPECT_FALSE(stdfs::exists(local("A", "dst/f")));
}

TEST_F(FileSystemTest, MoveGoesToTheOtherDriveAndNamesItsNewPlace) {
  mkdir("A", "x");
  mkdir("B", "y");
  put("A", "x/f", "moving");
  auto moved = service_->move({{"A", "x/f"}, "B", "y"}, owner_);
  ASSERT_TRUE(moved) << moved.error().text();
  EXPECT_EQ(moved->drive_id, "B");
  // The path has no leading slash here, unlike the paths given by a listing and by
  // create_directory. Callers that compare them have to allow for both forms.
  EXPECT_EQ(moved->path, "y/f");
  EXPECT_EQ(moved->name, "f");
  EXPECT_EQ(test_support::read_file(local("B", "y/f")), "moving");
  EXPECT_FALSE(stdfs::exists(local("A", "x/f")));
  // Giving a file to another user takes root's rights, so the new owner is checked just when the
  // test runs as root. lstat looks at the entry itself and would not follow a link.
  if (::geteuid() == 0) {
    struct stat st {};
    ASSERT_EQ(::lstat(local("B", "y/f").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, owner_.uid());
  }

  auto failed = service_->move({{"A", "x/missing"}, "B", "y"}, owner_);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().text().starts_with("could not move file: ")) << failed.error().text();
}

// Drive C lies on another file system than A (a memory file system), so moves between them are
// copies and removals.
class OtherFileSystem : public FileSystemTest {
 protected:
  void SetUp() override {
    FileSystemTest::SetUp();
    struct stat here {}, there {};
    ASSERT_EQ(::stat(dir_.str().c_str(), &here), 0);
    // The device numbers tell whether the two folders share a file system. If they do, a move
    // would be a plain rename and the tests would prove nothing about copying, so they are
    // skipped. The skip leaves SetUp before other_ is filled, and TearDown's reset of an empty
    // pointer does nothing.
    if (::stat("/dev/shm", &there) != 0 || here.st_dev == there.st_dev) GTEST_SKIP() << "no other file system at /dev/shm";
    other_ = std::make_unique<test_support::TempDir>("varnic-fs-other", "/dev/shm");
    add_drive("C", false, nullptr, other_->str());
  }
  void TearDown() override {
    other_.reset();
    FileSystemTest::TearDown();
  }
  // This dereferences other_, so it may be called only once SetUp has passed its skip.
  std::string on_c(const std::string& rel) const { return other_->str() + "/" + rel; }

  std::unique_ptr<test_support::TempDir> other_;
};

TEST_F(OtherFileSystem, AMoveToAnotherFileSystemKeepsTheTreeAndAnswersAsWithin) {
  put("A", "x/tree/f", "file");
  put("A", "x/tree/sub/g", "g");
  ASSERT_EQ(::chmod(local("A", "x/tree/f").c_str(), 0640), 0);
  // The first element is the access time and the second the modification time. Of these the test
  // checks the seconds of the second, as file systems differ in how fine their times are.
  const struct timespec times[2] = {{1000000000, 0}, {1200000000, 5}};
  ASSERT_EQ(::utimensat(AT_FDCWD, local("A", "x/tree/f").c_str(), times, 0), 0);
  stdfs::create_symlink("f", local("A", "x/tree/rel-link"));
  // The target does not exist, so a copy that followed links would fail here. The link has to
  // arrive with its text unchanged.
  stdfs::create_symlink("/nowhere/at/all", local("A", "x/tree/abs-link"));
  // Opening a pipe for reading waits until someone opens it for writing. A copy that read it like
  // a file would hang, so it has to be made anew on the other side.
  ASSERT_EQ(::mkfifo(local("A", "x/tree/pipe").c_str(), 0620), 0);
  put("A", "x/one", "single");
  std::filesystem::create_directories(on_c("y"));

  auto moved = service_->move({{"A", "x/tree"}, "C", "y"}, owner_);
  ASSERT_TRUE(moved) << moved.error().text();
  EXPECT_EQ(moved->drive_id, "C");
  EXPECT_EQ(moved->path, "y/tree");
  EXPECT_EQ(moved->name, "tree");
  EXPECT_EQ(moved->type, "directory");
  EXPECT_FALSE(stdfs::exists(local("A", "x/tree")));
  EXPECT_EQ(test_support::read_file(on_c("y/tree/f")), "file");
  EXPECT_EQ(test_support::read_file(on_c("y/tree/sub/g")), "g");
  struct stat st {};
  ASSERT_EQ(::stat(on_c("y/tree/f").c_str(), &st), 0);
  // The mask removes the bits for the kind of file and keeps the permission, set-id and sticky
  // bits.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_mtim.tv_sec, 1200000000);
  EXPECT_TRUE(stdfs::is_symlink(on_c("y/tree/rel-link")));
  EXPECT_EQ(stdfs::read_symlink(on_c("y/tree/rel-link")), "f");
  EXPECT_EQ(stdfs::read_symlink(on_c("y/tree/abs-link")), "/nowhere/at/all");
  EXPECT_TRUE(stdfs::is_fifo(stdfs::symlink_status(on_c("y/tree/pipe"))));

  auto single = service_->move({{"A", "x/one"}, "C", "y"}, owner_);
  ASSERT_TRUE(single) << single.error().text();
  EXPECT_EQ(single->path, "y/one");
  EXPECT_EQ(test_support::read_file(on_c("y/one")), "single");
  EXPECT_FALSE(stdfs::exists(local("A", "x/one")));

  // Back again, and a name already taken on the other side.
  ASSERT_TRUE(service_->move({{"C", "y/one"}, "A", "x"}, owner_));
  EXPECT_EQ(test_support::read_file(local("A", "x/one")), "single");
  put("A", "x/taken", "here");
  test_support::write_file(on_c("y/taken"), "there");
  // A copy, unlike a rename, could write over the file with the same name or remove the source
  // after failing. Both files are read back to show that each kept its content.
  auto clash = service_->move({{"A", "x/taken"}, "C", "y"}, owner_);
  ASSERT_FALSE(clash);
  EXPECT_TRUE(clash.error().text().starts_with("could not move file: ")) << clash.error().text();
  EXPECT_EQ(test_support::read_file(local("A", "x/taken")), "here");
  EXPECT_EQ(test_support::read_file(on_c("y/taken")), "there");
}

// A user who may write in "w" swaps its folder "p" for a link into a denied folder, as fast as it
// can, while moving entries of "p" to the other file system. The denied folder holds entries of
// the same names; the copy and the removal go from the folder checked, so none of them moves.
TEST_F(OtherFileSystem, SwappingTheSourcesFolderDuringMovesNeverMovesADeniedEntry) {
  constexpr int kTries = 300;
  const std::string secret = "TOP-SECRET-BYTES";
  mkdir("A", "w/p");
  // The denied folder holds t0 to t299, each with a file s, and the loop below makes the same
  // names in p. Whichever folder the path w/p leads to, the name is there, and just the content
  // tells which of them was moved.
  for (int i = 0; i < kTries; ++i) put("A", "denied/t" + std::to_string(i) + "/s", secret);
  stdfs::create_directory_symlink("../denied", local("A", "w/q"));
  govern("A", "denied", rule({entry(storage::kUsersObj, "u", 0)}, {}, 0));
  govern("A", "w", rule({entry(storage::kUsersObj, "u", 6)}, {}, 0));
  govern("C", "dst", rule({entry(storage::kUsersObj, "u", 6)}, {}, 0));
  const vmcontrol::UserInfo u = user("u");
  // The folder "p" whatever its name, for making the entries to move in it.
  const int p_fd = ::open(local("A", "w/p").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  // The descriptor stands for the folder and not for its name, so mkdirat and openat below reach
  // the real p even while the link bears that name.
  ASSERT_GE(p_fd, 0);

  int moved = 0;
  {
    // The block limits the swapper's life: at its end the jthread asks for the stop and joins, so
    // no swap runs during the checks that follow.
    std::jthread swapper([&](std::stop_token stop) {
      const std::string p = local("A", "w/p"), q = local("A", "w/q");
      while (!stop.stop_requested()) ::renameat2(AT_FDCWD, p.c_str(), AT_FDCWD, q.c_str(), RENAME_EXCHANGE);
    });
    for (int i = 0; i < kTries; ++i) {
      const std::string name = "t" + std::to_string(i);
      ASSERT_EQ(::mkdirat(p_fd, name.c_str(), 0770), 0);
      const int f = ::openat(p_fd, (name + "/s").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0660);
      ASSERT_GE(f, 0);
      ASSERT_EQ(::write(f, "public", 6), 6);
      ::close(f);
      // Each try has its own destination. Arrivals cannot clash by name, and what is found there
      // belongs to this try.
      std::filesystem::create_directories(on_c("dst/r" + std::to_string(i)));
      if (service_->move({{"A", "w/p/" + name}, "C", "dst/r" + std::to_string(i)}, u)) ++moved;
      const std::string arrived = on_c("dst/r" + std::to_string(i) + "/" + name + "/s");
      // The arrival is checked whatever the move answered, since a move that reports failure could
      // still have copied something.
      if (stdfs::exists(arrived)) {
        ASSERT_EQ(test_support::read_file(arrived), "public") << "try " << i;
      }
    }
  }
  // How many moves pass while the swaps go on is the machine's timing; once they stop, the next
  // one does.
  const std::string last = "t" + std::to_string(kTries);
  // The name t300 is one that denied does not hold, so this last move can find its source in the
  // real p alone.
  ASSERT_EQ(::mkdirat(p_fd, last.c_str(), 0770), 0);
  ::close(p_fd);
  std::filesystem::create_directories(on_c("dst/last"));
  // The swaps may have stopped after an odd number of exchanges, with the link named p and the
  // folder named q. The source is taken from the name that bears the real folder.
  const std::string where = stdfs::is_symlink(local("A", "w/p")) ? "w/q/" : "w/p/";
  auto after = service_->move({{"A", where + last}, "C", "dst/last"}, u);
  EXPECT_TRUE(after) << after.error().text();
  EXPECT_TRUE(stdfs::is_directory(on_c("dst/last/" + last)));
  std::printf("%d of %d moves passed during the swaps\n", moved, kTries);
  // A move copies and then removes, so a denied entry could also be lost without having arrived
  // anywhere. Each one has to be still in place with its content.
  for (int i = 0; i < kTries; ++i) {
    ASSERT_EQ(test_support::read_file(local("A", "denied/t" + std::to_string(i) + "/s")), secret) << i;
  }
}

TEST_F(FileSystemTest, RenameKeepsTheFolder) {
  mkdir("A", "x");
  put("A", "x/f", "f");
  auto renamed = service_->rename({{"A", "x/f"}, "g"}, owner_);
  ASSERT_TRUE(renamed) << renamed.error().text();
  EXPECT_EQ(renamed->drive_id, "A");
  EXPECT_EQ(renamed->path, "x/g");
  EXPECT_EQ(renamed->name, "g");
  EXPECT_TRUE(stdfs::exists(local("A", "x/g")));
  EXPECT_FALSE(stdfs::exists(local("A", "x/f")));
}

TEST_F(FileSystemTest, ListingNamesEntriesByTheirDrivePath) {
  mkdir("A", "empty");
  // An empty folder gives an empty list and not an error.
  auto empty = service_->list_directory({{"A", "empty"}, false}, owner_, {});
  ASSERT_TRUE(empty) << empty.error().text();
  EXPECT_TRUE(empty->empty());

  put("A", "full/a.txt", "a");
  put("A", "full/.hidden", "h");
  auto listed = service_->list_directory({{"A", "full"}, false}, owner_, {});
  ASSERT_TRUE(listed) << listed.error().text();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].drive_id, "A");
  EXPECT_EQ((*listed)[0].path, "/full/a.txt");
  EXPECT_EQ((*listed)[0].mime_type, "text/plain; charset=utf-8");
  // The second member of the parameters asks for names that begin with a dot; without it .hidden
  // is left out and the list has one entry instead of two.
  auto all = service_->list_directory({{"A", "full"}, true}, owner_, {});
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 2u);
}

// Entries are named under the path that was asked for, once cleaned, and not under the real place:
// "real/../link" gives /link/x, and deep, which leads to real/y, gives /deep/z. A client can so go
// on from what it was shown.
TEST_F(FileSystemTest, AListingThroughALinkNamesEntriesUnderTheLink) {
  put("A", "real/x", "x");
  put("A", "real/y/z", "z");
  stdfs::create_symlink("real", local("A", "link"));
  stdfs::create_symlink(local("A", "real/y"), local("A", "deep"));
  const struct {
    const char* asked;
    std::vector<std::string> want;
  } cases[] = {
      {"link", {"/link/x", "/link/y"}},
      {"/link/", {"/link/x", "/link/y"}},
      {"real/../link", {"/link/x", "/link/y"}},
      {"deep", {"/deep/z"}},
      {"link/y", {"/link/y/z"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.asked);
    auto listed = service_->list_directory({{"A", c.asked}, false}, owner_, {});
    ASSERT_TRUE(listed) << listed.error().text();
    std::vector<std::string> paths;
    for (const auto& f : *listed) paths.push_back(f.path);
    // The paths are sorted because this test is about names and should not depend on the order of
    // the listing.
    std::sort(paths.begin(), paths.end());
    EXPECT_EQ(paths, c.want);
  }
  auto made = service_->create_directory({{"A", "link"}, "new"}, owner_);
  ASSERT_TRUE(made) << made.error().text();
  // The answer names the new folder under the link, while on the disk it was made in the folder
  // the link leads to.
  EXPECT_EQ(made->path, "/link/new");
  EXPECT_TRUE(stdfs::is_directory(local("A", "real/new")));
}

TEST_F(FileSystemTest, CreateGivesTheFileToTheUserWhereThisProcessMay) {
  mkdir("A", "shared");
  govern("A", "shared", rule({entry(storage::kUsersObj, "u", 6)}, {}, 0));
  const auto u = user("u");
  // The recorder has to be in place before the create, or the warning would be missed.
  vmcontrol::testing::LogRecorder logs;
  ASSERT_EQ(text_of(service_->create({{"A", "shared"}, "new.txt", ""}, u)), "");
  struct stat st {};
  ASSERT_EQ(::lstat(local("A", "shared/new.txt").c_str(), &st), 0);
  const auto lines = logs.take();
  const bool warned = std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.starts_with("Warning: failed to change owner of file ");
  });
  // Only root may give a file away. Without those rights the create still succeeds, the file stays
  // with the user running the test, and a warning is logged in place of an error.
  if (::geteuid() == 0) {
    EXPECT_EQ(st.st_uid, u.uid());
    EXPECT_EQ(st.st_gid, u.uid());
    EXPECT_FALSE(warned);
  } else {
    EXPECT_TRUE(warned);
  }
}

// Two folders are made in turn, one below a governed folder and one where no rule applies, and the
// recording driver shows what each was given. The calls come in the order of the creates, so index
// 0 is sub and index 1 is top.
TEST_F(FileSystemTest, NewEntriesGetTheGoverningRuleOrTheOwnersDefault) {
  mkdir("A", "gov");
  const storage::ACL governing = rule({entry(storage::kUsersObj, "u", 6)}, {}, 4);
  govern("A", "gov", governing);
  auto inside = service_->create_directory({{"A", "gov"}, "sub"}, owner_);
  ASSERT_TRUE(inside) << inside.error().text();
  EXPECT_EQ(inside->path, "/gov/sub");
  EXPECT_EQ(inside->type, "directory");
  auto outside = service_->create_directory({{"A", ""}, "top"}, owner_);
  ASSERT_TRUE(outside) << outside.error().text();
  EXPECT_EQ(outside->path, "/top");

  const auto calls = acl_driver_->calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].path, local("A", "gov/sub"));
  // The new folder gets a copy of the governing rule's entries, not one built from the user who
  // made it: the owner makes it, yet the entry names u.
  ASSERT_EQ(calls[0].acl.users.size(), 1u);
  EXPECT_EQ(calls[0].acl.users[0].object_id, "u");
  EXPECT_EQ(calls[0].acl.users[0].perms, 6u);
  EXPECT_EQ(calls[0].acl.other_perms, 4u);
  EXPECT_FALSE(calls[0].recursive);
  EXPECT_EQ(calls[1].path, local("A", "top"));
  EXPECT_EQ(calls[1].acl, storage::default_acl(kOwnerId, "owner"));
  // Each rule went to the very entry made, through its descriptor.
  EXPECT_TRUE(calls[0].by_descriptor);
  // The place reached is a real path, so the expected one is made canonical too; the temporary
  // folder may itself lie behind a link.
  EXPECT_EQ(calls[0].reached, stdfs::canonical(local("A", "gov/sub")).string());
  EXPECT_TRUE(calls[1].by_descriptor);
  EXPECT_EQ(calls[1].reached, stdfs::canonical(local("A", "top")).string());
}

// A user who may write in "w" swaps its folder "p" for a link into a denied folder, as fast as it
// can, while making folders in "p" through the service. The denied folder holds entries of the
// same names, but the rule of each new folder lands on the folder made, never on one of them.
TEST_F(FileSystemTest, ARuleForANewEntryLandsOnTheEntryMadeWhateverIsSwappedOnItsPath) {
  constexpr int kTries = 1000;
  mkdir("A", "w/p");
  // The denied folder holds all the names the loop uses. A rule applied by path after a swap would
  // therefore find a folder there and land on it without an error.
  for (int i = 0; i < kTries; ++i) mkdir("A", "denied/n" + std::to_string(i));
  stdfs::create_directory_symlink("../denied", local("A", "w/q"));
  govern("A", "denied", rule({entry(storage::kUsersObj, "u", 0)}, {}, 0));
  govern("A", "w", rule({entry(storage::kUsersObj, "u", 6)}, {}, 0));
  const vmcontrol::UserInfo u = user("u");
  // The slash at the end keeps the prefix from matching a neighbour whose name merely begins with
  // the same letters.
  const std::string denied = stdfs::canonical(local("A", "denied")).string() + "/";

  int made = 0;
  {
    std::jthread swapper([&](std::stop_token stop) {
      const std::string p = local("A", "w/p"), q = local("A", "w/q");
      while (!stop.stop_requested()) ::renameat2(AT_FDCWD, p.c_str(), AT_FDCWD, q.c_str(), RENAME_EXCHANGE);
    });
    for (int i = 0; i < kTries; ++i) {
      if (service_->create_directory({{"A", "w/p"}, "n" + std::to_string(i)}, u)) ++made;
    }
  }
  EXPECT_GT(made, 0);
  const auto calls = acl_driver_->calls();
  // One rule is applied for each folder made, so a refused try must leave no call behind.
  EXPECT_EQ(calls.size(), static_cast<std::size_t>(made));
  for (const auto& call : calls) {
    EXPECT_FALSE(call.reached.empty()) << call.path;
    EXPECT_FALSE(call.reached.starts_with(denied)) << call.path << " reached " << call.reached;
  }
}

TEST_F(FileSystemTest, NulBytesAndProtectedNamesAreRefused) {
  mkdir("A", "x");
  // The length is given because a string built from the literal alone would end at the NUL and
  // hold just "a".
  const std::string nul("a\0b", 3);
  auto listed = service_->list_directory({{"A", "x/" + nul}, false}, owner_, {});
  ASSERT_FALSE(listed);
  EXPECT_TRUE(base::has_code(listed.error(), "invalid-file-name"));
  auto made = service_->create({{"A", "x"}, nul, ""}, owner_);
  ASSERT_FALSE(made);
  EXPECT_TRUE(base::has_code(made.error(), "invalid-file-name"));

  const struct {
    const char* what;
    std::function<base::Result<>()> call;
  } protected_places[] = {
      {"create_dir .varnic at the root",
       [&]() -> base::Result<> {
         if (auto r = service_->create_directory({{"A", ""}, ".varnic"}, owner_); !r) return base::fail(r.error());
         return {};
       }},
      {"move into .varnic",
       [&]() -> base::Result<> {
         if (auto r = service_->move({{"A", "x"}, "A", ".varnic"}, owner_); !r) return base::fail(r.error());
         return {};
       }},
      {"link inside .varnic",
       [&]() -> base::Result<> {
         if (auto r = service_->create_symlink({{"A", "x"}, {"A", ".varnic/l"}}, owner_); !r) {
           return base::fail(r.error());
         }
         return {};
       }},
      {"rename to .VARNIC",
       [&]() -> base::Result<> {
         // The other letter case shows that the protected name is compared without regard to case.
         if (auto r = service_->rename({{"A", "x"}, ".VARNIC"}, owner_); !r) return base::fail(r.error());
         return {};
       }},
  };
  for (const auto& c : protected_places) {
    SCOPED_TRACE(c.what);
    auto r = c.call();
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::has_code(r.error(), "restricted-action")) << r.error().text();
  }
  EXPECT_FALSE(stdfs::exists(local("A", ".varnic")));
  EXPECT_TRUE(stdfs::exists(local("A", "x")));
}

TEST_F(FileSystemTest, TheDrivesOwnFolderIsNeverRenamedMovedDeletedOrReplaced) {
  put("A", "keep", "kept");
  put("A", ".varnic/drive.db", "db");
  // The operations return different value types. This drops the value and keeps the error, so that
  // the table below can hold them as one kind of function.
  auto as_result = [](auto r) -> base::Result<> {
    if (!r) return base::fail(r.error());
    return {};
  };
  // All of these come down to the drive's root: "/../.." stops there, and "x/.." returns to it
  // though no x exists, so the path is cleaned before anything is looked up on the disk.
  for (const std::string root : {"", ".", "/", "/../..", "x/.."}) {
    // Operations that take a parent and a name are given "." as the name, which makes the root
    // itself their target. For create_symlink the root is the place where the link would go, and
    // its source is an ordinary file.
    const struct {
      const char* method;
      std::function<base::Result<>()> call;
    } calls[] = {
        {"rename", [&] { return as_result(service_->rename({{"A", root}, "renamed"}, owner_)); }},
        {"move", [&] { return as_result(service_->move({{"A", root}, "B", ""}, owner_)); }},
        {"delete_path", [&] { return service_->remove({{"A", root}, true}, owner_); }},
        {"write", [&] { return service_->write({{"A", root}, "truncate", base::Bytes{'x'}}, owner_); }},
        {"create", [&] { return service_->create({{"A", root}, ".", "overwrite"}, owner_); }},
        {"create_dir", [&] { return as_result(service_->create_directory({{"A", root}, "."}, owner_)); }},
        {"create_symlink", [&] { return as_result(service_->create_symlink({{"A", "keep"}, {"A", root}}, owner_)); }},
    };
    for (const auto& c : calls) {
      SCOPED_TRACE(std::string(c.method) + " of \"" + root + "\"");
      auto r = c.call();
      ASSERT_FALSE(r);
      EXPECT_TRUE(base::has_code(r.error(), "restricted-action")) << r.error().text();
      // The message has to name the operation that refused, so each method passes its own name to
      // the shared check.
      EXPECT_NE(r.error().text().find("fs:" + std::string(c.method)), std::string::npos) << r.error().text();
    }
  }
  EXPECT_EQ(test_support::read_file(local("A", "keep")), "kept");
  EXPECT_EQ(test_support::read_file(local("A", ".varnic/drive.db")), "db");
  // A root that was renamed would appear beside the drive's folder, not inside it, so that is
  // where the test looks.
  EXPECT_FALSE(stdfs::exists(mount("renamed")));
  EXPECT_TRUE(stdfs::is_empty(mount("B")));
}

// Runs the test from another working folder and comes back.
class InFolder {
 public:
  explicit InFolder(const std::string& dir) : back_(stdfs::current_path()) { stdfs::current_path(dir); }
  ~InFolder() { stdfs::current_path(back_); }

 private:
  stdfs::path back_;
};

TEST_F(FileSystemTest, PatternsExpandUnderTheDriveInNameOrder) {
  for (const char* f : {"a.txt", "b2", "b1", ".b3", "c/b4", "c/d"}) put("A", f, f);
  test_support::TempDir elsewhere{"varnic-cwd"};
  // The decoy matches "b*" in the working folder. If patterns were expanded there instead of under
  // the drive, b9 would turn up in the results.
  elsewhere.write("b9", "decoy");
  // Declared after the temporary folder, so it is destroyed first and the process has left that
  // folder before it is removed.
  InFolder cwd(elsewhere.str());
  struct Case {
    std::vector<std::string> paths;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {{"a.txt", "b*"}, {"a.txt", "b1", "b2"}},
      {{"../*"}, {".b3", "a.txt", "b1", "b2", "c"}},
      {{"/c/*"}, {"c/b4", "c/d"}},
      {{"*/b*"}, {"c/b4"}},
      {{"nothing*", "kept as sent/.."}, {"kept as sent/.."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.paths.front());
    auto got = fsys::clean_paths(mount("A"), c.paths);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, c.want);
  }
  // These are an unclosed bracket, an empty bracket and a backslash with nothing after it. One
  // malformed pattern fails the whole call, although a.txt beside it is good.
  for (const char* bad : {"b*[", "b*[]", "*\\"}) {
    SCOPED_TRACE(bad);
    auto got = fsys::clean_paths(mount("A"), {"a.txt", bad});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), std::string("error globbing '") + bad + "': syntax error in pattern");
  }
}

// The drive's mount folder swapped for a link to "/": the walk does not take whatever the link
// reaches for the drive's root, so the rule of the folder that was there still keeps u out.
TEST_F(FileSystemTest, AMountFolderSwappedForALinkIsNoRoot) {
  put("A", "denied/f", "SECRET");
  govern("A", "denied", rule({entry(storage::kUsersObj, "u", 0)}, {}, 0));
  const std::string moved = mount("A") + ".moved";
  ASSERT_EQ(::rename(mount("A").c_str(), moved.c_str()), 0);
  ASSERT_EQ(::symlink("/", mount("A").c_str()), 0);
  fsys::ReadParams r;
  r.drive_id = "A";
  // Dropping the leading slash turns the absolute path into one relative to "/". If the link were
  // taken for the root, this would name the real file under a path for which no rule was made, and
  // u would be let in.
  r.path = moved.substr(1) + "/denied/f";
  r.length = 100;
  auto got = service_->read(request(), r, user("u"));
  // EXPECT and not ASSERT, so that a failure still goes on to the lines that put the drive's
  // folder back.
  EXPECT_FALSE(got) << "read through the link: " << base::to_string(*got);
  if (!got) {
    EXPECT_EQ(got.error().text(), "resolve drive root " + mount("A") + ": " + std::strerror(ENOTDIR));
  }
  // unlink removes the link and leaves what it leads to alone. The name has to be free before the
  // real folder can take it again for the fixture's clean-up.
  ASSERT_EQ(::unlink(mount("A").c_str()), 0);
  ASSERT_EQ(::rename(moved.c_str(), mount("A").c_str()), 0);
}

}  // namespace
}  // namespace file_system_test
