/*
 * Runs outside programs for tests in two ways: a shell command run to its end, and a python3
 * script kept alive beside the test. For the script, the constructor forks, then blocks until the
 * child's first output line gives the port. A step that fails leaves the members at their
 * defaults, which the destructor and ok() rely on.
 */
#include "support.h"

#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

namespace test_support {

CommandResult run_command(const std::string& command) { return run_command_stdout(command + " 2>&1"); }

CommandResult run_command_stdout(const std::string& command) {
  CommandResult result;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return result;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) result.output.append(buf, n);
  int status = ::pclose(p);
  // `exit 3` gives 3; a shell ended by a signal has no exit status and gives -1.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

std::string tools_dir() { return std::string(VARNIC_SOURCE_DIR) + "/tests/tools"; }

FakeServer::FakeServer(std::string_view script, std::vector<std::string> args) {
  int in[2], out[2];
  if (::pipe(in) != 0) return;
  if (::pipe(out) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return;
  }
  std::string path = tools_dir() + "/" + std::string(script);
  std::vector<std::string> argv_s = {"python3", path};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::close(in[1]);
    ::close(out[0]);
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execvp("python3", argv.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  stdin_ = in[1];
  std::string line;
  pollfd p{out[0], POLLIN, 0};
  // A generous guard against a fake that never starts, so a broken fake fails the test instead
  // of hanging it.
  while (pid_ > 0 && line.find('\n') == std::string::npos && ::poll(&p, 1, 30000) > 0) {
    char c;
    // End of file comes here when the child exits early, as after a failed execvp, so the wait
    // ends at once and port_ stays 0.
    if (::read(out[0], &c, 1) != 1) break;
    line += c;
  }
  ::close(out[0]);
  // "PORT 8123" skips five characters and yields 8123.
  if (line.starts_with("PORT ")) port_ = std::atoi(line.c_str() + 5);
}

FakeServer::~FakeServer() {
  if (stdin_ >= 0) ::close(stdin_);
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  for (int i = 0; i < 100 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i) ::usleep(20000);
  // A child already reaped by the loop makes this call return -1, not 0, so SIGKILL never goes to
  // a process number that is no longer ours.
  if (::waitpid(pid_, &status, WNOHANG) == 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
  }
}

std::string FakeServer::url(std::string_view path, std::string_view host, bool tls) const {
  return std::string(tls ? "https" : "http") + "://" + std::string(host) + ":" + std::to_string(port_) +
         std::string(path);
}

}  // namespace test_support
