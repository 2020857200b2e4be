// A move to another file system killed at many moments: a child process moves a file, or a
// folder of many files, from the disk into a memory file system and is killed with SIGKILL at
// moments spread over the move's whole run. Whatever the moment, the final name holds the whole
// entry or nothing, the source is whole until the entry is, and the next move of the same
// source succeeds and leaves no hidden leftover behind.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <thread>

#include "storage/files/native_file_operator.h"
#include "support.h"

namespace {

namespace fs = std::filesystem;
using storage::files::NativeFileOperator;

// A tree's files and their bytes, relative to its top; a lone file is the tree "".
std::map<std::string, std::string> contents(const fs::path& top) {
  std::map<std::string, std::string> out;
  if (fs::is_regular_file(fs::symlink_status(top))) {
    out[""] = test_support::read_file(top);
    return out;
  }
  for (const auto& e : fs::recursive_directory_iterator(top)) {
    if (e.is_regular_file()) out[fs::relative(e.path(), top).string()] = test_support::read_file(e.path());
  }
  return out;
}

std::vector<std::string> hidden_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with(".")) out.push_back(name);
  }
  return out;
}

class CrossDeviceMoveTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    struct stat here {}, there {};
    ASSERT_EQ(::stat(src_.str().c_str(), &here), 0);
    if (::stat("/dev/shm", &there) != 0 || here.st_dev == there.st_dev) GTEST_SKIP() << "no other file system at /dev/shm";
    dst_ = std::make_unique<test_support::TempDir>("varnic-move-dst", "/dev/shm");
    op_ = std::make_unique<NativeFileOperator>(vmcontrol::new_command_runner(), nullptr);
  }

  // The entry to move, made anew: one file of 4 MiB, or a folder of 24 files of 32 KiB.
  void make_source() {
    const fs::path top = src_.file("entry");
    fs::remove_all(top);
    if (!GetParam()) {
      test_support::write_file(top, std::string(4u << 20, 'f'));
    } else {
      for (int i = 0; i < 24; ++i) {
        test_support::write_file(top / ("sub" + std::to_string(i % 4)) / ("file" + std::to_string(i)),
                                 std::string(32u << 10, static_cast<char>('a' + i % 26)));
      }
    }
    expected_ = contents(top);
  }

  // The move as the file service asks for it: from the pinned folders, one name.
  base::Result<> move() {
    const int from = ::open(src_.str().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    const int into = ::open(dst_->str().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    auto moved = op_->move("/proc/self/fd/" + std::to_string(from) + "/entry", "/proc/self/fd/" + std::to_string(into));
    ::close(from);
    ::close(into);
    return moved;
  }

  test_support::TempDir src_{"varnic-move-src"};
  std::unique_ptr<test_support::TempDir> dst_;
  std::unique_ptr<NativeFileOperator> op_;
  std::map<std::string, std::string> expected_;
};

TEST_P(CrossDeviceMoveTest, AKilledMoveLeavesTheWholeEntryOrNothingUnderItsName) {
  const fs::path source = src_.file("entry");
  const fs::path target = fs::path(dst_->str()) / "entry";
  // How long one move takes here, to spread the kills over it.
  make_source();
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(move());
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(contents(target), expected_);
  fs::remove_all(target);

  constexpr int kMoments = 30;
  int cut = 0;  // rounds killed before the move was done
  for (int i = 0; i < kMoments; ++i) {
    SCOPED_TRACE("moment " + std::to_string(i));
    make_source();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) _exit(move() ? 0 : 1);
    std::this_thread::sleep_for(took * i / (kMoments - 8));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);

    const bool arrived = fs::exists(fs::symlink_status(target));
    if (arrived) {
      EXPECT_EQ(contents(target), expected_) << "a part of the entry under its final name";
    }
    const bool left = fs::exists(fs::symlink_status(source));
    if (left) {
      EXPECT_EQ(contents(source), expected_) << "a part of the source removed";
    }
    EXPECT_TRUE(arrived || left) << "the entry is lost";
    if (!arrived) {
      ++cut;
      // The next move of the same source replaces what the killed one left.
      auto again = move();
      ASSERT_TRUE(again) << again.error().text();
      EXPECT_EQ(contents(target), expected_);
      EXPECT_FALSE(fs::exists(source));
      EXPECT_EQ(hidden_in(dst_->str()), std::vector<std::string>{}) << "a leftover in the destination";
    }
    fs::remove_all(target);
    for (const auto& name : hidden_in(src_.str())) fs::remove_all(src_.file(name));
    for (const auto& name : hidden_in(dst_->str())) fs::remove_all(fs::path(dst_->str()) / name);
  }
  std::printf("%d of %d moves killed before they were done\n", cut, kMoments);
}

// What killed moves of other sources left in the destination goes when the next move there
// starts; a move that fails says why.
TEST_P(CrossDeviceMoveTest, AMoveTakesAwayKilledMovesLeftoversAndKeepsItsCause) {
  const fs::path dst = dst_->str();
  test_support::write_file(dst / ".move-fe00-1234.part" / "half", "a killed move's part");
  test_support::write_file(dst / ".move-fe00-99.part", "another");
  test_support::write_file(dst / ".kept", "not a move's");
  make_source();
  ASSERT_TRUE(move());
  EXPECT_EQ(contents(dst / "entry"), expected_);
  EXPECT_EQ(hidden_in(dst), std::vector<std::string>{".kept"});
  fs::remove_all(dst / "entry");

  // A destination that takes no more than 16 KiB per file: the copy fails, and says why.
  make_source();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    const struct rlimit small { 16u << 10, 16u << 10 };
    ::setrlimit(RLIMIT_FSIZE, &small);
    auto moved = move();
    _exit(!moved && moved.error().text() ==
                        "failed to move file to different device: " + std::string(std::strerror(EFBIG))
              ? 0
              : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the failed move did not keep its cause";
  EXPECT_EQ(contents(src_.file("entry")), expected_);
  EXPECT_EQ(hidden_in(dst), std::vector<std::string>{".kept"});
}

INSTANTIATE_TEST_SUITE_P(FileAndFolder, CrossDeviceMoveTest, ::testing::Bool(),
                         [](const auto& test) { return test.param ? "Folder" : "File"; });

}  // namespace
