#include "shell/opener.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include "shell/unix_socket.h"

extern char** environ;

namespace shell {

Opener::Opener(std::string program) : program_(std::move(program)) {}

std::string Opener::default_program() {
#ifdef __APPLE__
  return "open";
#else
  return "xdg-open";
#endif
}

namespace {

base::Result<pid_t> start(const std::string& program, const std::string& arg) {
  std::vector<char*> argv{const_cast<char*>(program.c_str()), const_cast<char*>(arg.c_str()), nullptr};
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ);
  if (rc != 0) return std::unexpected(errno_error("start " + program, rc));
  return pid;
}

base::Result<int> wait_exit(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(errno_error("wait for opener", errno));
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

}  // namespace

base::Result<void> Opener::check_target(std::string_view arg) {
  if (arg.empty()) return base::fail("nothing to open");
  if (arg.front() == '-') return base::fail("refusing to open \"" + std::string(arg) + "\": it reads as an option");
  if (arg.find('\0') != std::string_view::npos) return base::fail("refusing to open a name with a NUL byte");
  return {};
}

base::Result<void> Opener::open_url(std::string_view url) const {
  if (auto ok = check_target(url); !ok) return ok;
  auto pid = start(program_, std::string(url));
  if (!pid) return std::unexpected(pid.error());
  // Collect the opener's exit status whenever it comes, so it leaves no zombie behind.
  std::thread([p = *pid] { (void)wait_exit(p); }).detach();
  return {};
}

base::Result<void> Opener::open_file(const std::filesystem::path& file) const {
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(file, ec);
  if (ec) return base::fail("resolve " + file.native() + ": " + ec.message());
  if (auto ok = check_target(abs.native()); !ok) return ok;
  auto pid = start(program_, abs.native());
  if (!pid) return std::unexpected(pid.error());
  auto code = wait_exit(*pid);
  if (!code) return std::unexpected(code.error());
  if (*code != 0) return base::fail(program_ + " exited with status " + std::to_string(*code));
  return {};
}

}  // namespace shell
