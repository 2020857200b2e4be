// What one request may take of the program, whatever it asks for.
//
// A user's tree far deeper than any path, in a folder where it may write: its recursive delete,
// its move to another file system and its upload each finish or answer a clear error, while the
// owner reads a file of its own again and again, and none of those reads is refused. The
// process may open only a few dozen descriptors more than it holds when the tree is made, so a
// walk that took one per level would starve the owner's reads.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <thread>

#include "base/unique_fd.h"
#include "storage/files/deep_tree.h"
#include "file_system_test_support.h"
#include "vmcontrol/recording_platform_client.h"

namespace file_system_test {
namespace {

using base::UniqueFd;

using test_support::FewDescriptors;
using test_support::make_chain;
const int kDepth = test_support::deep_tree_depth();

// The owner's read of its own file on drive "A": the file, or the error's text.
std::string owners_read(fsys::FileSystem& service, const vmcontrol::Request& req, const vmcontrol::UserInfo& owner) {
  fsys::ReadParams r;
  r.drive_id = "A";
  r.path = "own/f.txt";
  r.length = 100;
  auto got = service.read(req, r, owner);
  return got ? base::to_string(*got) : got.error().text();
}

// Runs `op` with 48 descriptors to spare, beside a thread that calls `read` over and over (at
// least once, however fast `op` is) until `op` has returned; the reads' answers, by text.
std::map<std::string, int> beside_reads(const std::function<std::string()>& read, const std::function<void()>& op) {
  std::atomic<bool> done{false};
  std::map<std::string, int> answers;
  FewDescriptors few(48);
  std::thread reader([&] {
    do {
      ++answers[read()];
    } while (!done);
  });
  op();
  done = true;
  reader.join();
  return answers;
}

class DeepTreeByAUser : public FileSystemTest, public ::testing::WithParamInterface<std::string> {
 protected:
  void SetUp() override {
    FileSystemTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(give_the_owner_a_key());
    platform_ = std::make_shared<vmcontrol::testing::RecordingPlatformClient>();
    conn_ = vmcontrol::testing::MemoryConnection::create(std::make_shared<vmcontrol::UserInfo>(owner_), platform_);
    govern("A", "w", rule({entry(storage::kUsersObj, "u", 7)}, {}, 0));
    mkdir("A", "w");
    put("A", "own/f.txt", "THE OWNER'S");
  }
  void TearDown() override {
    // The temporary folder's own removal walks by recursion: the deep trees go first.
    auto op = storage::files::new_native_file_operator(vmcontrol::new_command_runner(), nullptr);
    for (const auto& top : {local("A", "w/top"), other_ ? other_->file("top") : std::string()}) {
      struct stat st {};
      if (!top.empty() && ::lstat(top.c_str(), &st) == 0) {
        EXPECT_TRUE((*op).remove(top, true)) << top;
      }
    }
  }

  std::shared_ptr<vmcontrol::testing::RecordingPlatformClient> platform_;
  std::unique_ptr<test_support::TempDir> other_;
};

TEST_P(DeepTreeByAUser, FinishesOrSaysWhyAndTheOwnersReadsGoOn) {
  const std::string how = GetParam();
  if (how == "move") {
    struct stat here {}, there {};
    ASSERT_EQ(::stat(mount("A").c_str(), &here), 0);
    if (::stat("/dev/shm", &there) != 0 || here.st_dev == there.st_dev) GTEST_SKIP() << "no other file system at /dev/shm";
    other_ = std::make_unique<test_support::TempDir>("varnic-deep-b", "/dev/shm");
    ASSERT_NO_FATAL_FAILURE(add_drive("C", false, nullptr, other_->str()));
    govern("C", ".", rule({entry(storage::kUsersObj, "u", 7)}, {}, 0));
  }
  ASSERT_NO_FATAL_FAILURE(make_chain(local("A", "w/top"), kDepth));

  auto owner_reads = [&] { return owners_read(*service_, request(7), owner_); };
  base::Result<> outcome;
  const auto answers = beside_reads(owner_reads, [&] {
    const auto u = user("u");
    if (how == "delete") {
      fsys::DeleteParams p;
      p.drive_id = "A";
      p.path = "w/top";
      p.recurse = true;
      outcome = service_->remove(p, u);
    } else if (how == "move") {
      fsys::MoveParams p;
      p.drive_id = "A";
      p.path = "w/top";
      p.new_drive_id = "C";
      p.new_dir = ".";
      auto moved = service_->move(p, u);
      outcome = moved ? base::Result<>{} : base::Result<>(base::fail(moved.error()));
    } else {
      fsys::UploadParams p;
      p.drive_id = "A";
      p.paths = {"w/top"};
      p.session = "s";
      p.parent_id = "parent";
      outcome = service_->upload(request(), p, u);
    }
  });
  // Each walk holds a fixed few descriptors: the delete and the move reach the bottom; the
  // upload stops where paths end (see below).
  EXPECT_TRUE(how == "upload" || outcome) << how << ": " << outcome.error().text();
  ASSERT_EQ(answers.size(), 1u) << how << ": the owner's reads got " << answers.size() << " answers, e.g. "
                                << std::prev(answers.end())->first;
  EXPECT_EQ(answers.begin()->first, "THE OWNER'S");
  std::printf("%s of a tree %d deep: the owner read %d times meanwhile\n", how.c_str(), kDepth, answers.begin()->second);
  struct stat st {};
  if (how != "upload") {
    EXPECT_NE(::lstat(local("A", "w/top").c_str(), &st), 0) << how;
  }
  if (how == "upload") {
    // The folders whose paths fit were sent, and nothing below them.
    EXPECT_GT(platform_->create_directory_calls().size(), 1000u);
  }
}

// A wildcard upload of far more folders than the descriptors left: each match is checked and
// opened when its turn comes and let go after, so every folder goes, the upload answers
// success, and the owner's reads meanwhile are never refused.
TEST_F(FileSystemTest, AWildcardUploadHoldsOneMatchOpenAtATime) {
  ASSERT_NO_FATAL_FAILURE(give_the_owner_a_key());
  auto platform = std::make_shared<vmcontrol::testing::RecordingPlatformClient>();
  conn_ = vmcontrol::testing::MemoryConnection::create(std::make_shared<vmcontrol::UserInfo>(owner_), platform);
  govern("A", "w", rule({entry(storage::kUsersObj, "u", 7)}, {}, 0));
  put("A", "own/f.txt", "THE OWNER'S");
  constexpr int kFolders = 400;
  for (int i = 0; i < kFolders; ++i) put("A", "w/many/d" + std::to_string(1000 + i) + "/f", "x");
  auto owner_reads = [&] { return owners_read(*service_, request(7), owner_); };
  base::Result<> outcome;
  const auto answers = beside_reads(owner_reads, [&] {
    fsys::UploadParams p;
    p.drive_id = "A";
    p.paths = {"w/many/*"};
    p.session = "s";
    p.parent_id = "parent";
    outcome = service_->upload(request(), p, user("u"));
  });
  EXPECT_TRUE(outcome) << outcome.error().text();
  EXPECT_EQ(platform->create_directory_calls().size(), static_cast<std::size_t>(kFolders));
  EXPECT_EQ(platform->create_file_calls().size(), static_cast<std::size_t>(kFolders));
  ASSERT_EQ(answers.size(), 1u) << "the owner's reads got " << answers.size() << " answers, e.g. "
                                << std::prev(answers.end())->first;
  EXPECT_EQ(answers.begin()->first, "THE OWNER'S");
}

INSTANTIATE_TEST_SUITE_P(EveryWalk, DeepTreeByAUser, ::testing::Values("delete", "move", "upload"),
                         [](const auto& test) { return test.param; });



}  // namespace
}  // namespace file_system_test
