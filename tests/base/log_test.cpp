/*
 * Runs the log against real files and checks permissions, rotation, lost writes, line format,
 * appending and use from several threads. The fixture gives each test a path of its own and
 * afterwards points the log back to standard error, because the destination is shared by the whole
 * process. A line begins with a stamp of 20 characters, the date, the time and two spaces, so
 * tests cut at position 20 to reach the message.
 */
#include "base/log.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <thread>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "pattern.h"

namespace {

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class LogFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep runs that happen at the same time from sharing a
    // file.
    path_ = (std::filesystem::temp_directory_path() /
             ("varnic-log-" + std::to_string(::getpid()) + "-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".log")).string();
    std::filesystem::remove(path_);
  }
  void TearDown() override {
    // The log is pointed elsewhere first, so later lines do not go to a file that has been
    // removed.
    base::reset_log_to_stderr();
    std::filesystem::remove(path_);
    std::filesystem::remove(path_ + ".1");
  }
  std::string path_;
};

TEST_F(LogFile, IsPrivateAndRotatesKeepingOnePreviousFile) {
  ::umask(022);
  ASSERT_TRUE(base::set_log_file(path_));
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  // A umask of 022 would let 0644 through, so 0600 must come from the log itself.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const std::string chunk(1 << 20, 'x');
  for (int round = 0; round < 2; ++round) {
    // With its stamps, each round writes slightly more than 16 MiB.
    for (int i = 0; i < 16; ++i) base::log_line(chunk);
    base::log_line("after round " + std::to_string(round));
  }
  // Each file stays within the limit; the current one starts with the line that did not fit.
  EXPECT_LE(std::filesystem::file_size(path_), base::kLogRotateBytes);
  EXPECT_LE(std::filesystem::file_size(path_ + ".1"), base::kLogRotateBytes);
  EXPECT_NE(read_file(path_).find("after round 1"), std::string::npos);
  EXPECT_EQ(read_file(path_ + ".1").find("after round 1"), std::string::npos);
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(std::filesystem::exists(path_ + ".2"));
}

// On a full disk the lines that cannot be written are lost, and only they: the file they never
// reached is not counted as full for them, so the file kept before it stays. (A file size limit
// stands for the full disk, in a child process of its own.)
TEST_F(LogFile, LinesThatCannotBeWrittenBringNoRotation) {
  { std::ofstream(path_ + ".1") << "the kept history\n"; }
  // The size limit applies to a whole process, so the child takes it on and the parent stays free
  // to read the results.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // Exceeding the limit raises SIGXFSZ, which by default ends the process; once it is ignored, the
  // write fails with an error instead.
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{};
    ::getrlimit(RLIMIT_FSIZE, &limit);
    // Only the soft limit is lowered, so the child may raise it again later up to the hard limit.
    limit.rlim_cur = 64 * 1024;
    // The exit codes 2 and 3 tell the parent which step failed. _exit skips the exit handlers the
    // child inherited from the test program.
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0 || !base::set_log_file(path_)) ::_exit(2);
    // Past the rotation's size in lines, nearly all of which find no room.
    const std::string line(200, 'x');
    for (std::uint64_t n = 0; n < 2 * base::kLogRotateBytes / line.size(); ++n) base::log_line(line);
    // Room again: the lines go on into the same file.
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(3);
    base::log_line("room again");
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(read_file(path_ + ".1"), "the kept history\n");
  const std::string current = read_file(path_);
  // The extra 64 bytes leave room for the last line: 20 for the stamp, 10 for the text and 1 for
  // the line feed.
  EXPECT_LE(current.size(), 64u * 1024 + 64);
  EXPECT_TRUE(current.ends_with(" room again\n"))
      << current.substr(current.size() - std::min<std::size_t>(80, current.size()));
}

TEST_F(LogFile, LinesCarryLocalTimeAndOneLineFeed) {
  ASSERT_TRUE(base::set_log_file(path_));
  base::log_line("first");
  // The line feed already in the message must not be doubled, or four lines would be read back
  // instead of three.
  base::log_line("second\n");
  base::logf("port %d is %s", 8080, "busy");
  const std::string text = read_file(path_);
  const std::string line = "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";
  std::istringstream in(text);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), 3u) << text;
  for (const auto& l : lines) EXPECT_TRUE(test_support::search(l, line) && l.size() > 20) << l;
  EXPECT_EQ(lines[0].substr(20), "first");
  EXPECT_EQ(lines[1].substr(20), "second");
  EXPECT_EQ(lines[2].substr(20), "port 8080 is busy");
}

TEST_F(LogFile, AppendsToExistingFile) {
  { std::ofstream(path_) << "old\n"; }
  ASSERT_TRUE(base::set_log_file(path_));
  base::log_line("new");
  const std::string text = read_file(path_);
  EXPECT_EQ(text.substr(0, 4), "old\n");
  EXPECT_NE(text.find(" new\n"), std::string::npos);
}

TEST_F(LogFile, UnopenableFileKeepsCurrentDestination) {
  ASSERT_TRUE(base::set_log_file(path_));
  auto r = base::set_log_file("/nonexistent-dir/launcher.log");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("/nonexistent-dir/launcher.log"), std::string::npos);
  base::log_line("still here");
  EXPECT_NE(read_file(path_).find("still here"), std::string::npos);
}

TEST_F(LogFile, ConcurrentLinesDoNotInterleave) {
  ASSERT_TRUE(base::set_log_file(path_));
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 100; ++i) base::log_line(std::string(50, static_cast<char>('a' + t)));
    });
  }
  // Destroying a jthread joins it, so the writers are done before the file is read.
  threads.clear();
  std::istringstream in(read_file(path_));
  int n = 0;
  for (std::string l; std::getline(in, l); ++n) {
    // 20 characters of stamp and 50 of message. Each message repeats one letter, so a mixed line
    // shows up as a different letter.
    ASSERT_EQ(l.size(), 70u);
    EXPECT_EQ(l.substr(20), std::string(50, l[20]));
  }
  EXPECT_EQ(n, 400);
}

TEST(LogDeath, FatalLogsAndExitsWithOne) {
  // The statement runs in a child process, so its exit does not end the test run; the pattern is
  // matched against standard error.
  EXPECT_EXIT(base::fatal("cannot start"), ::testing::ExitedWithCode(1), "[0-9][0-9]:[0-9][0-9]:[0-9][0-9] cannot start");
}

}  // namespace
