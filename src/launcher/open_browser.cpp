/*
 * Opens an address in the first browser of a fixed list that proves usable. Each candidate is
 * first run with "--version" and waited for, then started for real without waiting. If none passes
 * both steps, the call returns without reporting it.
 */
#include "launcher/open_browser.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

extern char** environ;

namespace launcher {
namespace {

// Starts `argv` (looked up on PATH) with its standard streams on /dev/null. -1 when it could
// not be started.
pid_t spawn(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  // The pointers borrow the strings of `argv`, which must outlive the spawn call; the cast only
  // fits posix_spawnp's signature.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return -1;
  for (int fd : {0, 1, 2}) {
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns its error number, so rc rather than pid tells whether a child exists.
  return rc == 0 ? pid : -1;
}

int wait_for(pid_t pid) {
  int status = 0;
  // A signal can interrupt the wait while the child is still unreaped, so EINTR tries again.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

bool runs_successfully(const std::vector<std::string>& argv) {
  pid_t pid = spawn(argv);
  if (pid < 0) return false;
  int status = wait_for(pid);
  // A program that cannot be executed may also show up as a child exiting with 127, which the zero
  // check rejects.
  return status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

const std::vector<std::string>& default_browsers() {
#ifdef __APPLE__
  static const std::vector<std::string> list = {
      "/Applications/Google Chrome.app/Contents/MacOS/Google Chrome",
      "/Applications/Firefox.app/Contents/MacOS/firefox",
  };
#else
  static const std::vector<std::string> list = {"google-chrome", "firefox"};
#endif
  return list;
}

void open_browser(std::string_view url) {
  for (const std::string& browser : default_browsers()) {
    if (!runs_successfully({browser, "--version"})) continue;
#ifdef __APPLE__
    std::vector<std::string> argv = {"open", "-a", browser, std::string(url)};
#else
    std::vector<std::string> argv = {browser, std::string(url)};
#endif
    pid_t pid = spawn(argv);
    if (pid < 0) continue;
    // Not waited for here, but reaped once it ends so it leaves no zombie behind.
    std::thread([pid] { wait_for(pid); }).detach();
    return;
  }
}

}  // namespace launcher
