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

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <thread>

#include "file_system_test_support.h"
#include "recording_platform_client.h"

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

// What an operation gave the user to see: read bytes, listed names, a returned entry's text.
struct Seen {
  std::string text;
  bool ok = false;  // the operation did its work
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
                   auto got = fs.list_directory(p, u);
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

// The tries the second-thread test is asked for by VARNIC_RACE_TRIES; 0 when it is not set.
int race_tries() {
  const char* asked = std::getenv("VARNIC_RACE_TRIES");
  if (!asked || !*asked) return 0;
  char* end = nullptr;
  const long n = std::strtol(asked, &end, 10);
  return *end == '\0' && n > 0 && n <= 1000000 ? static_cast<int>(n) : 0;
}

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
  // Tries per element and form. By default each element and form also stops after a bounded
  // time, so the table stays quick on slow builds; VARNIC_RACE_TRIES=N runs N tries of each,
  // however long they take (the full run: VARNIC_RACE_TRIES=10000).
  const int wanted = race_tries();
  const int tries_wanted = wanted > 0 ? wanted : 10000;
  const auto bound = wanted > 0 ? std::chrono::steady_clock::duration::max() : std::chrono::milliseconds(500);
  for (const auto& place : op.places) {
    for (Form form : {Form::kMissing, Form::kSwapped}) {
      const std::string what = std::string(op.name) + " at " + place + (form == Form::kMissing ? " (missing)" : " (swapped)");
      SCOPED_TRACE(what);
      reset(op, place, form);
      const std::string at = local("A", place);
      const std::string aside = at + ".aside";
      const std::string in = link_target(place, false), out = link_target(place, true);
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
        const auto start = std::chrono::steady_clock::now();
        for (; tries < tries_wanted && std::chrono::steady_clock::now() - start < bound; ++tries) {
          const Seen seen = op.run(*service_, request(), u);
          expect_nothing_reached(what, seen);
          if (::testing::Test::HasFailure()) break;
        }
      }
      RecordProperty(what, tries);
      std::printf("%s: %d tries\n", what.c_str(), tries);
      expect_untouched(what);
      if (::testing::Test::HasFailure()) return;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(EveryOperation, FileSystemRaceTest,
                         ::testing::Values("read", "write", "create", "create_dir", "delete", "rename", "move_source",
                                           "move_destination", "list", "download", "upload", "symlink"),
                         [](const auto& test) { return test.param; });

}  // namespace
}  // namespace file_system_test
