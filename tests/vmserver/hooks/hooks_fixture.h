// The real runner and /bin/sh, the real in-memory store, and a folder the commands write into.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "storage/store/store.h"
#include "support.h"
#include "vmcontrol/runner/run_command.h"
#include "vmserver/hooks/manager.h"

namespace hooks_test {

inline std::uint32_t next_number() {
  static std::atomic<std::uint32_t> counter{1};
  return static_cast<std::uint32_t>(::getpid()) * 1000 + counter++;
}

inline std::shared_ptr<storage::Store> memory_store() {
  auto store = storage::Store::make_store_without_persistence(storage::temp_memory_dsn(next_number()));
  EXPECT_TRUE(store) << (store ? "" : store.error().text());
  return store ? *store : nullptr;
}

using test_support::ScopedEnv;

class Hooks : public ::testing::Test {
 protected:
  // "<shell-quoted path of name>" in the test's folder.
  std::string q(std::string_view name) const { return test_support::shell_quote(dir.file(name)); }
  std::string read(std::string_view name) const { return test_support::read_file(dir.file(name)); }
  bool exists(std::string_view name) const { return std::filesystem::exists(dir.file(name)); }

  std::vector<storage::CommandLog> rows(const std::string& log_name, const std::string& command) {
    auto log = store->get_command_log(log_name, command);
    EXPECT_TRUE(log) << (log ? "" : log.error().text());
    return log ? *log : std::vector<storage::CommandLog>{};
  }

  // Waits for a background run's record; gives up (and the test fails) after a generous while.
  std::vector<storage::CommandLog> await_rows(const std::string& log_name, const std::string& command,
                                              std::size_t count) {
    for (int i = 0; i < 6000; ++i) {
      auto found = rows(log_name, command);
      if (found.size() >= count) return found;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "no record of " << command << " for " << log_name;
    return {};
  }

  // A runuser stand-in first on PATH: records its arguments, then does what runuser -l USER -c
  // TEXT [-- ARG0 ARGS...] does (the last -c counts), as the test's own user with /bin/sh as
  // the login shell.
  void fake_runuser() {
    dir.write("bin/runuser",
              "#!/bin/sh\n"
              "for a in \"$@\"; do printf 'arg:%s\\n' \"$a\"; done >>\"$FAKE_RUNUSER_LOG\"\n"
              "shift 2\n"
              "while [ \"$1\" = -c ]; do text=$2; shift 2; done\n"
              "[ \"$1\" = -- ] && shift\n"
              "SHELL=/bin/sh exec sh -c \"$text\" \"$@\"\n");
    ::chmod(dir.file("bin/runuser").c_str(), 0755);
    path_.emplace("PATH", dir.file("bin") + ":" + ::getenv("PATH"));
    log_.emplace("FAKE_RUNUSER_LOG", dir.file("runuser.log"));
  }

  // Opens the FIFO for writing (waiting for its reader), writes a line and closes it.
  void feed(std::string_view name, std::string_view line) {
    const int fd = ::open(dir.file(name).c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    const std::string text = std::string(line) + "\n";
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
  }

  test_support::TempDir dir{"hooks"};
  std::shared_ptr<storage::Store> store = memory_store();
  std::shared_ptr<vmcontrol::IRunCommand> runner = vmcontrol::new_command_runner();
  std::optional<ScopedEnv> path_;
  std::optional<ScopedEnv> log_;
};

}  // namespace hooks_test
