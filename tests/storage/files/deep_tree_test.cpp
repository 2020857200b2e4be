// Trees far deeper than any path: a recursive delete, the copy of a move to another file system
// and the upload scan each finish or answer a clear error, whatever the depth. While each runs
// the process may open only a few descriptors more than it holds already, so a walk that keeps
// one open per level (or a stack frame per level, which the sanitizer build's stack holds a
// few thousand of) cannot pass. And a walk beneath a drive that runs out of descriptors says
// so rather than refusing the user.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "base/unique_fd.h"
#include "storage/files/deep_tree.h"
#include "storage/files/beneath.h"
#include "storage/files/native_file_operator.h"
#include "support.h"

namespace {

using base::UniqueFd;
using storage::files::NativeFileOperator;

using test_support::FewDescriptors;
using test_support::make_chain;
const int kDepth = test_support::deep_tree_depth();

// How deep the chain below `top` goes, and whether its bottom file is there.
std::pair<int, bool> chain_depth(const std::string& top) {
  UniqueFd at(::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!at) return {-1, false};
  int depth = 0;
  for (;;) {
    UniqueFd next(::openat(at.get(), "d", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) break;
    at = std::move(next);
    ++depth;
  }
  struct stat st {};
  return {depth, ::fstatat(at.get(), "bottom", &st, 0) == 0};
}

class DeepTree : public ::testing::Test {
 protected:
  void TearDown() override {
    // The folder's own removal would walk the tree by recursion: what is left goes first.
    for (const auto& top : {dir_.file("top"), other_ ? other_->file("top") : std::string()}) {
      struct stat st {};
      if (!top.empty() && ::lstat(top.c_str(), &st) == 0) {
        EXPECT_TRUE(op_.remove(top, true)) << top;
      }
    }
  }

  test_support::TempDir dir_{"varnic-deep"};
  std::unique_ptr<test_support::TempDir> other_;
  NativeFileOperator op_{vmcontrol::new_command_runner(), nullptr};
};

TEST_F(DeepTree, ARecursiveDeleteFinishesWithAFewDescriptors) {
  const std::string top = dir_.file("top");
  ASSERT_NO_FATAL_FAILURE(make_chain(top, kDepth));
  base::Result<> removed;
  {
    FewDescriptors few(8);
    removed = op_.remove(top, true);
  }
  ASSERT_TRUE(removed) << removed.error().text();
  struct stat st {};
  EXPECT_NE(::lstat(top.c_str(), &st), 0) << "the tree is still there";
}

TEST_F(DeepTree, AMoveToAnotherFileSystemFinishesWithAFewDescriptors) {
  struct stat here {}, there {};
  ASSERT_EQ(::stat(dir_.str().c_str(), &here), 0);
  if (::stat("/dev/shm", &there) != 0 || here.st_dev == there.st_dev) GTEST_SKIP() << "no other file system at /dev/shm";
  other_ = std::make_unique<test_support::TempDir>("varnic-deep-dst", "/dev/shm");
  const std::string top = dir_.file("top");
  ASSERT_NO_FATAL_FAILURE(make_chain(top, kDepth));
  base::Result<> moved;
  {
    // As the file service asks for it: from the pinned folders, one name.
    const UniqueFd from(::open(dir_.str().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    const UniqueFd into(::open(other_->str().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(from && into);
    FewDescriptors few(8);
    moved = op_.move("/proc/self/fd/" + std::to_string(from.get()) + "/top", "/proc/self/fd/" + std::to_string(into.get()));
  }
  // A copy that keeps a descriptor per level runs out of them long before the bottom; one that
  // keeps a fixed few gets there.
  ASSERT_TRUE(moved) << moved.error().text();
  struct stat st {};
  EXPECT_EQ(chain_depth(other_->file("top")), std::make_pair(kDepth, true));
  EXPECT_NE(::lstat(top.c_str(), &st), 0) << "the source is still there";
}

TEST_F(DeepTree, TheUploadScanStopsAtTheLongestPathAndSaysSo) {
  const std::string top = dir_.file("top");
  ASSERT_NO_FATAL_FAILURE(make_chain(top, kDepth));
  base::Result<storage::files::ScanResult> scan = base::fail("not run");
  {
    FewDescriptors few(8);
    scan = op_.scan_upload_targets({top}, true, {});
  }
  ASSERT_TRUE(scan) << scan.error().text();
  // Every folder whose entries still have a path the system takes, and nothing below.
  const std::size_t room = PATH_MAX - top.size();
  EXPECT_GT(scan->stats.total_dirs, static_cast<std::int64_t>(room / 2) - 2);
  EXPECT_LE(scan->stats.total_dirs, static_cast<std::int64_t>(room / 2) + 1);
  for (const auto& d : scan->directories) EXPECT_LT(d.size(), static_cast<std::size_t>(PATH_MAX));
}

// A walk beneath a drive that finds no descriptor left says so, never that the user may not
// look there: only the walk itself runs while the limit holds.
TEST(WalkBeneath, OutOfDescriptorsIsAnErrorOfItsOwn) {
  test_support::TempDir dir{"varnic-walk"};
  dir.write("a/b/c/f.txt", "x");
  const base::Error denied("denied");
  // One walk with descriptors to spare first: the sanitizer build's type checks look a type up
  // once, through a descriptor of their own, and would take a walk short of them for a fault.
  {
    storage::files::Reached place;
    ASSERT_TRUE(storage::files::walk_beneath(dir.str(), "a/b/c/f.txt", storage::files::Resolve::kWhole,
                                                  denied, place));
  }
  bool met = false;
  for (int spare = 0; spare <= 4; ++spare) {
    storage::files::Reached place;
    base::Result<> walked;
    {
      FewDescriptors few(spare);
      walked = storage::files::walk_beneath(dir.str(), "a/b/c/f.txt", storage::files::Resolve::kWhole, denied,
                                                 place);
    }
    if (walked) continue;
    EXPECT_NE(walked.error().text(), "denied") << "with " << spare << " spare";
    EXPECT_NE(walked.error().text().find("Too many open files"), std::string::npos) << walked.error().text();
    met = true;
  }
  EXPECT_TRUE(met) << "no walk met the end of the descriptors";
}

}  // namespace
