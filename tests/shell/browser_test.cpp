/*
 * Runs open_browser against small shell scripts that play the browsers, and checks which were
 * started and with what arguments. The fixture makes a fresh folder the whole of PATH, install()
 * writes scripts into it, and each script run appends a line to one log file that the tests read
 * back. Scripts must be installed before open_browser is called. The expected log text fixes both
 * the order of the --version checks and the launch that follows them.
 */
#include "shell/browser.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace shell {
namespace {

namespace fs = std::filesystem;

// A folder of fake browsers put alone on PATH. Each fake appends one line per run to the
// shared log: its name and its arguments, each argument in brackets.
class FakeBrowsers : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test programs running side by side apart, and the counter keeps the
    // tests of one process apart.
    static std::atomic<int> counter{0};
    dir_ = fs::temp_directory_path() /
           ("open-browser-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    fs::create_directories(dir_);
    log_ = dir_ / "log";
    const char* old = std::getenv("PATH");
    // The text is copied because the pointer from getenv may no longer hold once setenv changes
    // PATH.
    old_path_ = old ? old : "";
    // Tells an unset PATH from an empty one, so that TearDown restores the right one of the two.
    had_path_ = old != nullptr;
    ::setenv("PATH", dir_.c_str(), 1);
  }
  void TearDown() override {
    if (had_path_) ::setenv("PATH", old_path_.c_str(), 1);
    else ::unsetenv("PATH");
    fs::remove_all(dir_);
  }

  // `version_status` is the exit status of "<name> --version".
  void install(const std::string& name, int version_status) {
    fs::path p = dir_ / name;
    std::ofstream out(p);
    // The shell is named by its full path because PATH holds only the fakes. A run as "firefox
    // --version" logs "firefox [--version]" before it exits with version_status.
    out << "#!/bin/sh\n"
        << "line='" << name << "'\n"
        << "for a in \"$@\"; do line=\"$line [$a]\"; done\n"
        << "printf '%s\\n' \"$line\" >> '" << log_.string() << "'\n"
        << "if [ \"$1\" = --version ]; then exit " << version_status << "; fi\n"
        << "exit 0\n";
    out.close();
    fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  }

  // Gives an empty string while the log file does not exist yet, that is, before a fake has run.
  std::string log() const {
    std::ifstream in(log_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // The browser is started without waiting, so its line appears some time later.
  std::string wait_for_log(const std::string& expected) const {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::string got;
    while (std::chrono::steady_clock::now() < deadline) {
      got = log();
      if (got == expected) return got;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // On a timeout the last text read goes back, so the caller's EXPECT_EQ shows how it differs.
    return got;
  }

  fs::path dir_;
  fs::path log_;
  std::string old_path_;
  bool had_path_ = false;
};

TEST_F(FakeBrowsers, NoBrowserInstalledDoesNothing) {
  open_browser("http://127.0.0.1:9000/");
  EXPECT_EQ(log(), "");
}

TEST_F(FakeBrowsers, OnlyTheSecondInstalledOpensTheUrlThere) {
  install("firefox", 0);
  open_browser("http://127.0.0.1:9000/");
  EXPECT_EQ(wait_for_log("firefox [--version]\nfirefox [http://127.0.0.1:9000/]\n"),
            "firefox [--version]\nfirefox [http://127.0.0.1:9000/]\n");
}

TEST_F(FakeBrowsers, FirstUsableBrowserWinsAndTheUrlStaysOneArgument) {
  install("google-chrome", 0);
  install("firefox", 0);
  // A shell would split or expand the semicolon, quotes, $(id) and backticks. Finding the URL
  // unchanged inside one pair of brackets shows that it arrived as one argument.
  const std::string url = "http://127.0.0.1:9000/?a=1&b='x';touch pwned $(id) `id`";
  open_browser(url);
  std::string expected = "google-chrome [--version]\ngoogle-chrome [" + url + "]\n";
  EXPECT_EQ(wait_for_log(expected), expected);
  EXPECT_FALSE(fs::exists(dir_ / "pwned"));
}

TEST_F(FakeBrowsers, FailingVersionCheckMovesOnToTheNext) {
  install("google-chrome", 3);
  install("firefox", 0);
  open_browser("http://127.0.0.1:9000/x");
  std::string expected = "google-chrome [--version]\nfirefox [--version]\nfirefox [http://127.0.0.1:9000/x]\n";
  EXPECT_EQ(wait_for_log(expected), expected);
}

TEST_F(FakeBrowsers, AllVersionChecksFailingOpensNothing) {
  install("google-chrome", 1);
  install("firefox", 1);
  open_browser("http://127.0.0.1:9000/");
  // The log can be read at once: a check's status is known only after its script has ended, and
  // the script writes its line before that.
  EXPECT_EQ(log(), "google-chrome [--version]\nfirefox [--version]\n");
}

}  // namespace
}  // namespace shell
