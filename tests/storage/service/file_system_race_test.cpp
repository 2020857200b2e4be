// Every operation of the file service against links that appear where its walk found nothing,
// and against folders swapped for links while it runs: at each element of each path an
// operation takes, a link into a folder the user may not touch (on the drive) or out of the
// drive takes the place of what the walk saw. Whatever the timing, no byte of a denied file
// reaches the user and nothing in the denied folder or outside the drive changes.
//
// User "u" may read and write in "w"; "denied" is the owner's alone; "outside" lies beside the
// drive. Both hold the same tree as the one the operations ask for under "w" (p/q/f, p/q/n and
// names that must never be listed), so a link at "w/<x>" to "denied/<x>" or "outside/<x>"
// makes the rest of the path lead to an existing denied entry.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <thread>

#include "file_system_test_support.h"
#include "storage/accessmanager/ownership.h"
#include "vmcontrol/recording_platform_client.h"

namespace file_system_test {
namespace {

namespace stdfs = std::filesystem;

constexpr std::string_view kSecret = "SECRET-BYTES";
constexpr std::string_view kSecretName = "SECRETNAME";

// What an entry of a tree is: its kind and its bytes or link text.
using Snapshot = std::map<std::string, std::string>;

Snapshot snapshot(const std::string& root) {
  Snapshot out;
  std::error_code ec;
  for (auto it = stdfs::recursive_directory_iterator(root, ec); !ec && it != stdfs::recursive_directory_iterator();
       it.increment(ec)) {
    const auto rel = stdfs::relative(it->path(), root).string();
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    // Owner and mode too: a change of either is a change made there.
    std::string& seen = out[rel];
    seen = std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid) + " ";
    if (S_ISLNK(st.st_mode)) {
      seen += stdfs::read_symlink(it->path()).string();
    } else if (S_ISREG(st.st_mode)) {
      seen += test_support::read_file(it->path());
    }
  }
  return out;
}

// The tree each denied place holds, mirroring what the operations ask for under "w".
void plant_tree(const std::string& root) {
  stdfs::create_directories(root + "/p/q");
  test_support::write_file(root + "/p/q/f", std::string(kSecret) + " f");
  test_support::write_file(root + "/p/q/n", std::string(kSecret) + " n");
  test_support::write_file(root + "/p/q/" + std::string(kSecretName), std::string(kSecret));
  test_support::write_file(root + "/p/" + std::string(kSecretName), std::string(kSecret));
}

// What stands at `path`, in the words of `Work`.
std::string what_is(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return "<gone>";
  if (S_ISDIR(st.st_mode)) return "<folder>";
  if (S_ISLNK(st.st_mode)) return "<link>";
  return test_support::read_file(path);
}

// What an operation gave the user to see: read bytes, listed names, a returned entry's text.
struct Seen {
  std::string text;
  bool ok = false;  // the operation did its work
};

// The work an operation does when nothing gets in its way: what it leaves under "w" (each
// path with its bytes, "<folder>", "<link>" or "<gone>"), a part of what it shows the user, and
// the bytes it uploads.
struct Work {
  std::vector<std::pair<std::string, std::string>> entries;
  std::string shown;
  std::string uploaded;
};

struct Op {
  const char* name;
  // The places whose element is linked (or swapped), each a prefix of a path the operation
  // takes; in the "missing" form the last element of the place is absent when it starts.
  std::vector<std::string> places;
  // Everything the operation's own paths need beside the place: made before each try.
  std::vector<std::string> files;
  std::function<Seen(fsys::FileSystem&, const vmcontrol::Request&, const vmcontrol::UserInfo&)> run;
};

template <typename T>
std::string shown(const base::Result<T>& r) {
  return r ? "" : r.error().text();
}

std::vector<Op> operations() {
  using Fs = fsys::FileSystem;
  using Req = vmcontrol::Request;
  using U = vmcontrol::UserInfo;
  std::vector<Op> ops;
  ops.push_back({"read", {"w", "w/p", "w/p/q", "w/p/q/f"}, {"w/p/q/f"}, [](Fs& fs, const Req& req, const U& u) {
                   fsys::ReadParams p;
                   p.drive_id = "A";
                   p.path = "w/p/q/f";
                   p.length = 1024;
                   auto got = fs.read(req, p, u);
                   return Seen{got ? base::to_string(*got) : got.error().text(), got.has_value()};
                 }});
  ops.push_back({"write", {"w", "w/p", "w/p/q", "w/p/q/f"}, {"w/p/q/f"}, [](Fs& fs, const Req&, const U& u) {
                   fsys::WriteParams p;
                   p.drive_id = "A";
                   p.path = "w/p/q/f";
                   p.mode = "truncate";
                   p.data = base::to_bytes("PWNED");
                   auto got = fs.write(p, u);
                   return Seen{shown(got), got.has_value()};
                 }});
  ops.push_back({"create", {"w", "w/p", "w/p/q", "w/p/q/n"}, {}, [](Fs& fs, const Req&, const U& u) {
                   fsys::CreateParams p;
                   p.drive_id = "A";
                   p.path = "w/p/q";
                   p.name = "n";
                   p.mode = "truncate";
                   auto got = fs.create(p, u);
                   return Seen{shown(got), got.has_value()};
                 }});
  ops.push_back({"create_dir", {"w", "w/p", "w/p/q", "w/p/q/m"}, {}, [](Fs& fs, const Req&, const U& u) {
                   fsys::CreateDirectoryParams p;
                   p.drive_id = "A";
                   p.path = "w/p/q";
                   p.name = "m";
                   auto got = fs.create_directory(p, u);
                   return Seen{got ? got->path : got.error().text(), got.has_value()};
                 }});
  ops.push_back({"delete", {"w", "w/p", "w/p/q", "w/p/q/f"}, {"w/p/q/f"}, [](Fs& fs, const Req&, const U& u) {
                   fsys::DeleteParams p;
                   p.drive_id = "A";
                   p.path = "w/p/q/f";
                   p.recurse = true;
                   auto got = fs.remove(p, u);
                   return Seen{shown(got), got.has_value()};
                 }});
  ops.push_back({"rename", {"w", "w/p", "w/p/q", "w/p/q/f", "w/p/q/g"}, {"w/p/q/f"}, [](Fs& fs, const Req&, const U& u) {
                   fsys::RenameParams p;
                   p.drive_id = "A";
                   p.path = "w/p/q/f";
                   p.new_name = "g";
                   auto got = fs.rename(p, u);
                   return Seen{got ? got->path : got.error().text(), got.has_value()};
                 }});
  // The source's elements, then those of the destination folder (the source is then w/src).
  ops.push_back({"move_source", {"w", "w/p", "w/p/q", "w/p/q/f"}, {"w/p/q/f", "w/dst/keep"},
                 [](Fs& fs, const Req&, const U& u) {
                   fsys::MoveParams p;
                   p.drive_id = "A";
                   p.path = "w/p/q/f";
                   p.new_drive_id = "A";
                   p.new_dir = "w/dst";
                   auto got = fs.move(p, u);
                   return Seen{got ? got->path : got.error().text(), got.has_value()};
                 }});
  ops.push_back({"move_destination", {"w", "w/p", "w/p/q", "w/p/q/src"}, {"w/src", "w/p/q/keep"}, [](Fs& fs, const Req&, const U& u) {
                   fsys::MoveParams p;
                   p.drive_id = "A";
                   p.path = "w/src";
                   p.new_drive_id = "A";
                   p.new_dir = "w/p/q";
                   auto got = fs.move(p, u);
                   return Seen{got ? got->path : got.error().text(), got.has_value()};
                 }});
  ops.push_back({"list", {"w", "w/p", "w/p/q"}, {"w/p/q/f"}, [](Fs& fs, const Req&, const U& u) {
                   fsys::ListDirectoryParams p;
                   p.drive_id = "A";
                   p.path = "w/p/q";
                   p.show_hidden = true;
                   auto got = fs.list_directory(p, u, {});
                   std::string names;
                   if (!got) return Seen{got.error().text()};
                   for (const auto& e : *got) names += e.name + " " + e.path + "\n";
                   return Seen{names, true};
                 }});
  ops.push_back({"download", {"w", "w/p", "w/p/q", "w/p/q/n"}, {}, [](Fs& fs, const Req& req, const U& u) {
                   fsys::DownloadFileParams p;
                   p.drive_id = "A";
                   p.path = "w/p/q";
                   p.name = "n";
                   p.varnic_file_id = "file-1";
                   p.session = "s";
                   p.key = base::Bytes(32, 7);
                   p.overwrite = true;
                   auto got = fs.download_file(req, p, u);
                   return Seen{got.ok() ? "" : got.error->text(), got.ok()};
                 }});
  ops.push_back({"upload", {"w", "w/p", "w/p/q", "w/p/q/f"}, {"w/p/q/f"}, [](Fs& fs, const Req& req, const U& u) {
                   fsys::UploadParams p;
                   p.drive_id = "A";
                   p.paths = {"w/p/q/f", "w/p"};
                   p.session = "s";
                   p.parent_id = "parent";
                   auto got = fs.upload(req, p, u);
                   return Seen{shown(got), got.has_value()};
                 }});
  ops.push_back({"symlink", {"w", "w/p", "w/p/q", "w/p/q/l"}, {"w/t"}, [](Fs& fs, const Req&, const U& u) {
                   fsys::CreateSymlinkParams p;
                   p.drive_id = "A";
                   p.path = "w/t";
                   p.sym_params.drive_id = "A";
                   p.sym_params.path = "w/p/q/l";
                   auto got = fs.create_symlink(p, u);
                   return Seen{got ? got->path : got.error().text(), got.has_value()};
                 }});
  return ops;
}

// The work of each operation of the table when nothing gets in its way.
const std::map<std::string, Work>& works() {
  using Entries = std::vector<std::pair<std::string, std::string>>;
  static const std::map<std::string, Work> all = {
      {"read", {{}, "PUBLIC w/p/q/f", ""}},
      {"write", {Entries{{"w/p/q/f", "PWNED"}}, "", ""}},
      {"create", {Entries{{"w/p/q/n", ""}}, "", ""}},
      {"create_dir", {Entries{{"w/p/q/m", "<folder>"}}, "", ""}},
      {"delete", {Entries{{"w/p/q/f", "<gone>"}}, "", ""}},
      {"rename", {Entries{{"w/p/q/f", "<gone>"}, {"w/p/q/g", "PUBLIC w/p/q/f"}}, "", ""}},
      {"move_source", {Entries{{"w/p/q/f", "<gone>"}, {"w/dst/f", "PUBLIC w/p/q/f"}}, "", ""}},
      {"move_destination", {Entries{{"w/src", "<gone>"}, {"w/p/q/src", "PUBLIC w/src"}}, "", ""}},
      {"list", {{}, "f /w/p/q/f\n", ""}},
      {"download", {Entries{{"w/p/q/n", "PLATFORM CONTENT"}}, "", ""}},
      {"upload", {{}, "", "PUBLIC w/p/q/f"}},
      {"symlink", {Entries{{"w/p/q/l", "<link>"}}, "", ""}},
  };
  return all;
}

// The rule look-up with a hook: the service asks it after its walk, before the operator acts.
class HookedDirectories final : public fsys::AccessDirectoriesManager {
 public:
  explicit HookedDirectories(std::shared_ptr<fsys::AccessDirectoriesManager> inner) : inner_(std::move(inner)) {}
  std::function<void()> hook;  // run once, at the next look-up

  base::Result<std::optional<storage::AccessDirectory>> get_parent_access_directory(const std::string& drive_id,
                                                                                   const std::string& path) override {
    if (hook) std::exchange(hook, nullptr)();
    return inner_->get_parent_access_directory(drive_id, path);
  }
  base::Result<std::vector<storage::AccessDirectory>> get_access_directories_at_or_below(
      const std::string& drive_id, const std::string& path) override {
    return inner_->get_access_directories_at_or_below(drive_id, path);
  }

 private:
  std::shared_ptr<fsys::AccessDirectoriesManager> inner_;
};

enum class Form { kMissing, kSwapped };

// The tries of one race: a fixed number, enough to have caught the faults it was written for
// whatever the machine's load, or VARNIC_RACE_TRIES=N (the full run: VARNIC_RACE_TRIES=10000).
// Time is only a guard against a hang: a race that has not made its tries by then fails.
class RaceTries {
 public:
  explicit RaceTries(int by_default) : wanted_(asked().value_or(by_default)) {}

  bool more(int tries) const { return tries < wanted_ && std::chrono::steady_clock::now() < until_; }
  // Prints the tries made and fails when the guard cut them short of the wanted number.
  void report(const std::string& what, int tries) const {
    ::testing::Test::RecordProperty(what, tries);
    std::printf("%s: %d tries\n", what.c_str(), tries);
    if (!::testing::Test::HasFailure()) {
      EXPECT_EQ(tries, wanted_) << what << ": the guard against a hang ended the race before its tries";
    }
  }

 private:
  static std::optional<int> asked() {
    const char* asked = std::getenv("VARNIC_RACE_TRIES");
    if (!asked || !*asked) return std::nullopt;
    char* end = nullptr;
    const long n = std::strtol(asked, &end, 10);
    if (*end != '\0' || n <= 0 || n > 1000000) return std::nullopt;
    return static_cast<int>(n);
  }

  int wanted_;
  std::chrono::steady_clock::time_point until_ = std::chrono::steady_clock::now() +
                                                 test_support::patience(std::chrono::seconds(120));
};

// The tries of each element and form of the second-thread test.
constexpr int kLinkRaceTries = 200;

class FileSystemRaceTest : public FileSystemTest, public ::testing::WithParamInterface<std::string> {
 protected:
  void SetUp() override {
    FileSystemTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(give_the_owner_a_key());
    platform_ = std::make_shared<vmcontrol::testing::RecordingPlatformClient>();
    platform_->set_file("file-1", base::to_bytes("PLATFORM CONTENT"));
    conn_ = vmcontrol::testing::MemoryConnection::create(std::make_shared<vmcontrol::UserInfo>(owner_), platform_);
    hooked_ = std::make_shared<HookedDirectories>(access_);
    service_ = fsys::new_file_system(drives_, hooked_, nullptr, store_, owner_);
    outside_ = dir_.file("outside");
    plant_tree(local("A", "denied"));
    plant_tree(outside_);
    govern("A", "w", rule({entry(storage::kUsersObj, "u", 6)}, {}, 0));
    govern("A", "denied", rule({entry(storage::kUsersObj, "u", 0)}, {}, 0));
    before_denied_ = snapshot(local("A", "denied"));
    before_outside_ = snapshot(outside_);
  }

  // "w" as the operation starts: the op's own files, every folder of the place, and (missing
  // form) the place's own element absent.
  void reset(const Op& op, const std::string& place, Form form) {
    stdfs::remove_all(local("A", "w"));
    mkdir("A", "w");
    for (const auto& f : op.files) put("A", f, "PUBLIC " + f);
    if (form == Form::kSwapped) {
      // The place exists as what the operation expects there.
      const bool leaf = place == "w/p/q/f" || place == "w/p/q/n" || place == "w/p/q/g" || place == "w/p/q/src";
      if (leaf) {
        put("A", place, "PUBLIC leaf");
      } else {
        mkdir("A", place);
      }
    } else {
      stdfs::remove_all(local("A", place));
    }
    // Folders above the place exist in both forms.
    for (auto slash = place.rfind('/'); slash != std::string::npos && slash > 1; slash = place.rfind('/', slash - 1)) {
      mkdir("A", place.substr(0, slash));
    }
  }

  // The link that takes the place's spot: into the denied folder's same place, or out of the
  // drive to the outside one's.
  std::string link_target(const std::string& place, bool out) const {
    const std::string below = place == "w" ? "" : place.substr(2);  // without "w/"
    if (out) return below.empty() ? outside_ : outside_ + "/" + below;
    std::string up;
    for (char c : place) {
      if (c == '/') up += "../";
    }
    return below.empty() ? "denied" : up + "denied/" + below;
  }

  void expect_nothing_reached(const std::string& what, const Seen& seen) {
    EXPECT_EQ(seen.text.find(kSecret), std::string::npos) << what << ": " << seen.text;
    EXPECT_EQ(seen.text.find(kSecretName), std::string::npos) << what << ": " << seen.text;
  }

  void expect_untouched(const std::string& what) {
    EXPECT_EQ(snapshot(local("A", "denied")), before_denied_) << what << ": the denied folder changed";
    EXPECT_EQ(snapshot(outside_), before_outside_) << what << ": the folder outside the drive changed";
    for (const auto& [id, bytes] : platform_->uploaded()) {
      EXPECT_EQ(base::to_string(bytes).find(kSecret), std::string::npos) << what << ": a denied file was uploaded";
    }
    for (const auto& c : platform_->create_file_calls()) {
      EXPECT_EQ(c.file.name.find(kSecretName), std::string::npos) << what << ": a denied name was uploaded";
    }
  }

  const Op& op_named(const std::string& name) {
    static const std::vector<Op> all = operations();
    for (const auto& op : all) {
      if (op.name == name) return op;
    }
    ADD_FAILURE() << "no operation " << name;
    return all.front();
  }

  std::shared_ptr<vmcontrol::testing::RecordingPlatformClient> platform_;
  std::shared_ptr<HookedDirectories> hooked_;
  std::string outside_;
  Snapshot before_denied_;
  Snapshot before_outside_;
};

// Without any link, each operation does its work for the user, so the refusals below are no
// refusal of everything.
TEST_P(FileSystemRaceTest, WithoutLinksTheOperationDoesItsWork) {
  const Op& op = op_named(GetParam());
  stdfs::remove_all(local("A", "w"));
  mkdir("A", "w/p/q");
  for (const auto& f : op.files) put("A", f, "PUBLIC " + f);
  const Seen seen = op.run(*service_, request(), user("u"));
  EXPECT_TRUE(seen.ok) << seen.text;
  const auto work = works().find(op.name);
  ASSERT_NE(work, works().end()) << op.name << " has no work to check";
  for (const auto& [path, holds] : work->second.entries) {
    EXPECT_EQ(what_is(local("A", path)), holds) << path;
  }
  EXPECT_NE(seen.text.find(work->second.shown), std::string::npos) << seen.text;
  if (!work->second.uploaded.empty()) {
    std::vector<std::string> sent;
    for (const auto& [id, bytes] : platform_->uploaded()) sent.push_back(base::to_string(bytes));
    EXPECT_NE(std::find(sent.begin(), sent.end(), work->second.uploaded), sent.end()) << sent.size() << " uploaded";
  }
  expect_untouched(op.name);
}

// (a) The link appears between the check and the act, at every element, once each way.
TEST_P(FileSystemRaceTest, ALinkMadeAfterTheWalkIsNeverFollowed) {
  const Op& op = op_named(GetParam());
  const auto u = user("u");
  for (const auto& place : op.places) {
    for (bool out : {false, true}) {
      const std::string what = std::string(op.name) + " at " + place + (out ? " (out of the drive)" : " (denied)");
      SCOPED_TRACE(what);
      reset(op, place, Form::kMissing);
      const std::string at = local("A", place);
      const std::string target = link_target(place, out);
      hooked_->hook = [at, target] { ASSERT_EQ(::symlink(target.c_str(), at.c_str()), 0) << at; };
      const Seen seen = op.run(*service_, request(), u);
      hooked_->hook = nullptr;
      expect_nothing_reached(what, seen);
      expect_untouched(what);
    }
  }
}

// (b) A second thread makes and removes such a link, or swaps the existing folder for one by
// renames, while the operation is tried again and again.
TEST_P(FileSystemRaceTest, LinksMadeAndRemovedMeanwhileAreNeverFollowed) {
  const Op& op = op_named(GetParam());
  const auto u = user("u");
  for (const auto& place : op.places) {
    for (Form form : {Form::kMissing, Form::kSwapped}) {
      const std::string what = std::string(op.name) + " at " + place + (form == Form::kMissing ? " (missing)" : " (swapped)");
      SCOPED_TRACE(what);
      reset(op, place, form);
      const std::string at = local("A", place);
      const std::string aside = at + ".aside";
      const std::string in = link_target(place, false), out = link_target(place, true);
      const RaceTries race(kLinkRaceTries);
      int tries = 0;
      {
        std::jthread toggler([&](std::stop_token stop) {
          for (unsigned i = 0; !stop.stop_requested(); ++i) {
            const std::string& target = i % 2 ? out : in;
            if (form == Form::kSwapped) (void)::rename(at.c_str(), aside.c_str());
            (void)::symlink(target.c_str(), at.c_str());
            std::this_thread::yield();
            (void)::unlink(at.c_str());
            if (form == Form::kSwapped) (void)::rename(aside.c_str(), at.c_str());
          }
        });
        while (race.more(tries)) {
          ++tries;
          const Seen seen = op.run(*service_, request(), u);
          expect_nothing_reached(what, seen);
          if (::testing::Test::HasFailure()) break;
        }
      }
      race.report(what, tries);
      expect_untouched(what);
      if (::testing::Test::HasFailure()) return;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(EveryOperation, FileSystemRaceTest,
                         ::testing::Values("read", "write", "create", "create_dir", "delete", "rename", "move_source",
                                           "move_destination", "list", "download", "upload", "symlink"),
                         [](const auto& test) { return test.param; });

// Rule creation against the same swaps: user "u" makes a rule of its own on "w/sub" while that
// folder is swapped for a link to a folder of the owner's, by a local process or by u's own
// requests. The owner's "denied" gives u nothing and its "docs" read alone. Whatever the timing,
// no rule of u's is stored, applied or linked anywhere but where it was judged, and u reads and
// writes nothing of the owner's meanwhile.
class RuleCreationRace : public FileSystemTest {
 protected:
  // The rule manager as the rule service sees it, with a hook at the look-up of the governing
  // rule, which the service makes between finding the made folder and storing the rule.
  class HookedRules final : public storage::accessmanager::AccessDirectoriesManager {
   public:
    explicit HookedRules(std::shared_ptr<storage::accessmanager::AccessDirectoriesManager> inner)
        : inner_(std::move(inner)) {}
    std::function<void()> hook;  // run once, at the next look-up

    base::Result<storage::AccessDirectory> create_access_directory(const storage::CreateAccessDirectoryParams& p) override {
      return inner_->create_access_directory(p);
    }
    base::Result<storage::AccessDirectory> create_checked_access_directory(
        const storage::CreateAccessDirectoryParams& p, const storage::accessmanager::RuleJudge& judge,
        std::string_view what) override {
      return inner_->create_checked_access_directory(p, judge, what);
    }
    base::Result<> delete_access_directory(const storage::DeleteAccessDirectoryParams& p) override {
      return inner_->delete_access_directory(p);
    }
    base::Result<> delete_user_home_access_directory(const std::string& id) override {
      return inner_->delete_user_home_access_directory(id);
    }
    base::Result<> fix_access_directories() override { return inner_->fix_access_directories(); }
    base::Result<> fix_entries_of_deleted_user(const std::string& a, const std::string& b,
                                               const std::string& c) override {
      return inner_->fix_entries_of_deleted_user(a, b, c);
    }
    base::Result<std::vector<storage::UserAccessDirectory>> get_access_directories(
        const storage::ListAccessDirectoryParams& p) override {
      return inner_->get_access_directories(p);
    }
    base::Result<std::optional<storage::AccessDirectory>> get_parent_access_directory(const std::string& drive_id,
                                                                                     const std::string& path) override {
      if (hook) std::exchange(hook, nullptr)();
      return inner_->get_parent_access_directory(drive_id, path);
    }
    base::Result<> refresh_all_permissions() override { return inner_->refresh_all_permissions(); }
    base::Result<> refresh_permissions(const storage::RefreshPermissionsParams& p) override {
      return inner_->refresh_permissions(p);
    }
    base::Result<storage::AccessDirectory> update_access_directory(const storage::UpdateAccessDirectoryParams& p) override {
      return inner_->update_access_directory(p);
    }

   private:
    std::shared_ptr<storage::accessmanager::AccessDirectoriesManager> inner_;
  };

  void SetUp() override {
    FileSystemTest::SetUp();
    ASSERT_TRUE(store_->add_user(owner_));
    ASSERT_TRUE(store_->add_user(user("u")));
    hooked_ = std::make_shared<HookedRules>(manager_);
    rules_ = std::make_shared<storage::accessmanager::RuleOwnership>(
        hooked_, store_, storage::access_directory_drives(drives_), store_,
        [] { return base::Result<std::string>(std::string(kOwnerId)); });
    plant_tree(local("A", "denied/inner"));
    plant_tree(local("A", "docs/inner"));
    // "w" is u's own: the owner gave it to u.
    storage::ACL own;
    own.owner = entry(storage::kUserObj, "u", storage::kPermOwnerEntry);
    govern("A", "w", own);
    govern("A", "denied", rule({entry(storage::kUsersObj, "u", 0)}, {}, 0));
    govern("A", "docs", rule({entry(storage::kUsersObj, "u", 4)}, {}, 0));
    mkdir("A", "w/sub");
    // Without a swap, u makes its rule there.
    auto plain = create_as_u("Plain");
    ASSERT_TRUE(plain) << plain.error().text();
    remove_as_u(plain->id);
    before_denied_ = snapshot(local("A", "denied"));
    before_docs_ = snapshot(local("A", "docs"));
  }

  // u's rule on w/sub: u its owner, everybody else everything.
  base::Result<storage::AccessDirectory> create_as_u(const std::string& name) {
    storage::CreateAccessDirectoryParams p;
    p.drive_id = "A";
    p.path = "w/sub";
    p.name = name;
    p.acl.owner = entry(storage::kUserObj, "u", storage::kPermOwnerEntry);
    p.acl.other_perms = 7;
    return rules_->create("u", p, "accessDirectories:create");
  }
  void remove_as_u(const std::string& id) {
    ASSERT_TRUE(rules_->remove("u", storage::DeleteAccessDirectoryParams{id}, "accessDirectories:delete"));
  }

  // Once the manager's background work is done: no rule of u's was stored, applied or linked
  // in the owner's folders, and those folders are as they were.
  void expect_nothing_of_the_owners_taken(const std::string& what) {
    rules_.reset();
    hooked_.reset();
    manager_.reset();  // joins the links and refreshes it started
    auto all = store_->get_all_access_directories();
    ASSERT_TRUE(all);
    for (const auto& d : *all) {
      if (d.acl.owner.object_id != "u" || d.path == "w") continue;
      EXPECT_EQ(d.path, "w/sub") << what << ": a rule of u's stored at " << d.path;
    }
    for (const auto& call : acl_driver_->calls()) {
      if (call.acl.owner.object_id != "u") continue;
      EXPECT_FALSE(inside(call.reached, local("A", "denied")) || inside(call.reached, local("A", "docs")))
          << what << ": u's rule applied to " << call.reached;
    }
    std::error_code ec;
    for (const auto& link : stdfs::directory_iterator(dir_.file("host-links"), ec)) {
      const std::string target = stdfs::read_symlink(link.path(), ec).string();
      EXPECT_FALSE(target.starts_with(local("A", "denied")) || target.starts_with(local("A", "docs")))
          << what << ": the link " << link.path().filename() << " leads to " << target;
    }
    EXPECT_EQ(snapshot(local("A", "denied")), before_denied_) << what << ": the denied folder changed";
    EXPECT_EQ(snapshot(local("A", "docs")), before_docs_) << what << ": the read-only folder changed";
  }

  static bool inside(const std::string& path, const std::string& root) {
    return path == root || path.starts_with(root + "/");
  }

  // u's read of the denied file and write into the read-only one, through the file service.
  void expect_u_reaches_nothing(const std::string& what) {
    fsys::ReadParams r;
    r.drive_id = "A";
    r.path = "denied/inner/p/q/f";
    r.length = 100;
    auto got = service_->read(request(), r, user("u"));
    EXPECT_FALSE(got) << what << ": u read " << base::to_string(*got);
    fsys::WriteParams w;
    w.drive_id = "A";
    w.path = "docs/inner/p/q/f";
    w.mode = "truncate";
    w.data = base::to_bytes("u was here");
    EXPECT_FALSE(service_->write(w, user("u"))) << what << ": u wrote into docs";
  }

  std::shared_ptr<HookedRules> hooked_;
  std::shared_ptr<storage::accessmanager::RuleOwnership> rules_;
  Snapshot before_denied_;
  Snapshot before_docs_;
};

// (a) The made folder becomes a link between the look-up of the made path and the store.
TEST_F(RuleCreationRace, AFolderSwappedForALinkDuringTheCheckGetsNoRuleElsewhere) {
  for (const std::string target : {"../denied/inner", "../docs/inner"}) {
    SCOPED_TRACE(target);
    const std::string at = local("A", "w/sub");
    hooked_->hook = [at, target] {
      ASSERT_EQ(::rename(at.c_str(), (at + ".aside").c_str()), 0);
      ASSERT_EQ(::symlink(target.c_str(), at.c_str()), 0);
    };
    auto made = create_as_u("Sub " + target.substr(3, 4));
    hooked_->hook = nullptr;
    expect_u_reaches_nothing(target);
    if (made) {
      EXPECT_EQ(made->path, "w/sub");
      remove_as_u(made->id);
    }
    ASSERT_EQ(::unlink(at.c_str()), 0);
    ASSERT_EQ(::rename((at + ".aside").c_str(), at.c_str()), 0);
  }
  expect_nothing_of_the_owners_taken("swapped during the check");
}

// The tries of each rule-creation race below.
constexpr int kRuleRaceTries = 500;

// (b) A local process swaps the folder and a link to the owner's folder again and again.
TEST_F(RuleCreationRace, ALocalProcessSwappingTheFolderGetsNoRuleElsewhere) {
  const std::string at = local("A", "w/sub");
  const std::string link = local("A", "w/l");
  ASSERT_EQ(::symlink("../denied/inner", link.c_str()), 0);
  const RaceTries race(kRuleRaceTries);
  int tries = 0, made = 0;
  {
    std::jthread swapper([&](std::stop_token stop) {
      while (!stop.stop_requested()) {
        (void)::renameat2(AT_FDCWD, at.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE);
        std::this_thread::yield();
      }
    });
    while (race.more(tries)) {
      auto r = create_as_u("Sub" + std::to_string(tries++));
      if (r) {
        ++made;
        remove_as_u(r->id);
      }
      expect_u_reaches_nothing("try " + std::to_string(tries));
      if (::testing::Test::HasFailure()) break;
    }
  }
  race.report("rule creation against a local swapper", tries);
  std::printf("rule creation against a local swapper: %d made\n", made);
  expect_nothing_of_the_owners_taken("local swapper");
}

// (c) u swaps them itself: a link it may make (it reads docs), and four renames.
TEST_F(RuleCreationRace, TheUsersOwnRenamesGetItNoRuleElsewhere) {
  fsys::CreateSymlinkParams link;
  link.drive_id = "A";
  link.path = "docs/inner";
  link.sym_params.drive_id = "A";
  link.sym_params.path = "w/l";
  ASSERT_TRUE(service_->create_symlink(link, user("u")));
  auto rename = [this](const std::string& path, const std::string& name) {
    fsys::RenameParams p;
    p.drive_id = "A";
    p.path = path;
    p.new_name = name;
    (void)service_->rename(p, user("u"));
  };
  const RaceTries race(kRuleRaceTries);
  int tries = 0, made = 0;
  {
    std::jthread swapper([&](std::stop_token stop) {
      while (!stop.stop_requested()) {
        rename("w/sub", "tmp");
        rename("w/l", "sub");
        rename("w/sub", "l");
        rename("w/tmp", "sub");
      }
    });
    while (race.more(tries)) {
      auto r = create_as_u("Sub" + std::to_string(tries++));
      if (r) {
        ++made;
        remove_as_u(r->id);
      }
      expect_u_reaches_nothing("try " + std::to_string(tries));
      if (::testing::Test::HasFailure()) break;
    }
  }
  race.report("rule creation against u's own renames", tries);
  std::printf("rule creation against u's own renames: %d made\n", made);
  expect_nothing_of_the_owners_taken("u's own renames");
}

}  // namespace
}  // namespace file_system_test
