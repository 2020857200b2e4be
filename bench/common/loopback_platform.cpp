/*
 * Spawns the platform program with its standard output on a pipe, learns the port from the line it
 * prints, and leaves the returned object to end the child.
 */
#include "loopback_platform.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

extern char** environ;

namespace bench {

base::Result<LoopbackPlatform> LoopbackPlatform::start(const std::string& program, std::size_t arena,
                                                       std::int64_t chunk_size) {
  int fds[2];
  if (::pipe(fds) != 0) return base::fail("pipe: " + std::string(std::strerror(errno)));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  std::vector<std::string> args = {program, "--serve", std::to_string(arena)};
  if (chunk_size > 0) args.push_back(std::to_string(chunk_size));
  // These pointers go into the strings of args, which must not change until the spawn is done.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (spawned != 0) {
    ::close(fds[0]);
    return base::fail("cannot start " + program + ": " + std::strerror(spawned));
  }
  char line[64] = {0};
  // Blocks until the child writes or exits: with the parent's write end closed, an exit gives n ==
  // 0. The last byte stays zero to end the text.
  const ssize_t n = ::read(fds[0], line, sizeof line - 1);
  ::close(fds[0]);
  if (n <= 0 || std::strncmp(line, "PORT ", 5) != 0) {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    return base::fail("the loopback platform did not start");
  }
  return LoopbackPlatform(pid, std::atoi(line + 5));
}

LoopbackPlatform::~LoopbackPlatform() {
  // A moved-from object holds -1, and kill with -1 would signal every process the user may signal.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  ::waitpid(pid_, nullptr, 0);
}

}  // namespace bench
