// Opening an address in the preferred browser of the settings: recording executables placed
// first on PATH show the argument vector each setting runs, and the fallback to the default
// opener with its log lines.
#include "launcher/routes/preferred_browser.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"
#include "launch_test_support.h"

namespace {

using test_support::read_file;

// Checks which program is run for a stored browser setting, and when the default opener is used
// instead. The fixture puts small recording scripts ahead of the real PATH, and each writes its
// arguments to a file named after itself. open_with() stores a setting, opens this address and
// reports whether the fallback callback ran; args_of() and log() then show what was run and what
// was logged. PATH and the log sink belong to the whole process, so TearDown puts both back.
constexpr std::string_view kUrl = "http://127.0.0.1:8080/connect?secret=s";

class PreferredBrowser : public ::testing::Test {
 protected:
  void SetUp() override {
    // Kept as a copy, because the pointer from getenv may not outlive the setenv below.
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    // Each browser records its arguments, one per line, in "<name>.args"; "failing" exits 3.
    for (const char* name : {"firefox", "Firefox", "microsoft-edge", "failing"}) {
      std::string script = "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > " +
                           test_support::shell_quote(bin.file(std::string(name) + ".args")) + "\n" +
                           (std::string(name) == "failing" ? "exit 3\n" : "exit 0\n");
      bin.write(name, script);
      ::chmod(bin.file(name).c_str(), 0755);
    }
    ::setenv("PATH", (bin.str() + ":" + old_path_).c_str(), 1);
    // Lines are joined as they come, each bringing its own line feed, and the lock allows them to
    // come from another thread.
    base::set_log_sink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      log_ += line;
    });
  }
  void TearDown() override {
    // The sink captures `this`, so it is removed before the fixture goes away.
    base::set_log_sink({});
    ::setenv("PATH", old_path_.c_str(), 1);
  }

  // Stores the setting, opens the address, and tells whether the fallback ran.
  bool open_with(const std::string& preferred_json) {
    // The argument is spliced in as raw JSON, so a string setting has to bring its own quotes.
    EXPECT_TRUE(cache.save_settings_json(R"({"preferredBrowser":)" + preferred_json + "}"));
    bool fell_back = false;
    launcher::open_preferred_browser(cache, kUrl, "http://own/", [&](std::string_view url) {
      EXPECT_EQ(url, kUrl);
      fell_back = true;
    });
    // Read as soon as the call returns, so this counts only a fallback made during the call.
    return fell_back;
  }
  std::string args_of(const std::string& name) const { return read_file(bin.file(name + ".args")); }
  std::string log() {
    std::lock_guard lock(mu_);
    return log_;
  }

  test_support::TempDir bin;
  test_support::TempDir home;
  // Opened from `home`, which therefore has to be declared before it.
  launcher::metaCache cache = launcher::metaCache::open(home.str());

 private:
  std::string old_path_;
  std::mutex mu_;
  std::string log_;
};

TEST_F(PreferredBrowser, RunsTheNamedBrowserWithTheAddress) {
  struct Case {
    std::string setting;
    std::string recorder;
    std::string args;
  };
  const std::string url(kUrl);
  // "firefox" and "Firefox" have separate recorders, so a command whose case was changed would
  // leave the expected file empty. The last row gives a full path instead of a name to be found on
  // PATH.
  const std::vector<Case> cases = {
      {R"({"command":"firefox","displayName":"Mozilla Firefox"})", "firefox", url + "\n"},
      {R"("Firefox")", "Firefox", url + "\n"},
      {R"("microsoft-edge")", "microsoft-edge", url + "\n"},
      {"\"" + bin.file("firefox") + "\"", "firefox", url + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting);
    // The first and last rows share a recorder; without the removal the last could pass on the
    // first one's record.
    std::filesystem::remove(bin.file(c.recorder + ".args"));
    EXPECT_FALSE(open_with(c.setting));
    EXPECT_EQ(args_of(c.recorder), c.args);
  }
  EXPECT_EQ(log(), "");
}

TEST_F(PreferredBrowser, ABadFormatFallsBackToTheDefaultOpener) {
  // The rows cover a missing command, values of the wrong type, names that begin with a dash, a
  // relative path with a slash, and a full path where nothing exists.
  for (const std::string setting : {"{}", "5", "null", R"({"command":7})", R"("-a")", R"("--new-window")",
                                    R"("bin/firefox")", R"("/nonexistent/firefox")"}) {
    SCOPED_TRACE(setting);
    EXPECT_TRUE(open_with(setting));
  }
  std::string text = log();
  EXPECT_NE(text.find("Bad preferred browser format: {}\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Bad preferred browser format: 5\n"), std::string::npos);
  EXPECT_NE(text.find("Bad preferred browser format: null\n"), std::string::npos);
  EXPECT_NE(text.find("Bad preferred browser format: \"-a\"\n"), std::string::npos);
  for (const char* name : {"firefox", "Firefox", "microsoft-edge"}) EXPECT_EQ(args_of(name), "");
}

TEST_F(PreferredBrowser, AFailingOrMissingBrowserFallsBackToTheDefaultOpener) {
  EXPECT_TRUE(open_with(R"("failing")"));
  // The script records before it exits with 3, so the browser did run and the fallback came
  // afterwards.
  EXPECT_EQ(args_of("failing"), std::string(kUrl) + "\n");
  EXPECT_TRUE(open_with(R"({"command":"no-such-browser-here"})"));
  std::string text = log();
  EXPECT_NE(text.find("error executing preferred browser [failing]: exit status 3\n"), std::string::npos) << text;
  // The match stops before the system's own error text.
  EXPECT_NE(text.find("error executing preferred browser [no-such-browser-here]: start no-such-browser-here: "),
            std::string::npos);
}

TEST_F(PreferredBrowser, NoBrowserSetUsesTheDefaults) {
  EXPECT_TRUE(open_with(R"("")"));
  EXPECT_NE(log().find("no preferred browser set; using defaults\n"), std::string::npos);
}

}  // namespace
