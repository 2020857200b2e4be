#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>

#include "base/thread.h"
#include "base/unique_fd.h"

extern char** environ;

namespace base {
namespace {

std::string start_error(const std::string& program, int err) {
  return "start " + program + ": " + std::strerror(err);
}

using Fd = UniqueFd;

struct Pipe {
  Fd read;
  Fd write;
};

// Both ends close on exec: the child gets its end only through the dup2 of its file actions.
Result<Pipe> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(std::strerror(errno));
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

// What one of the child's descriptors 0, 1 and 2 becomes: ours (-1), /dev/null (-2) or the
// given descriptor.
constexpr int kInherit = -1;
constexpr int kDevNull = -2;

Result<pid_t> spawn_with(const std::vector<std::string>& argv, const std::array<int, 3>& stdio,
                         char* const* env = environ) {
  if (argv.empty()) return fail("start: no program");
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  if (int rc = posix_spawn_file_actions_init(&actions); rc != 0) return fail(start_error(argv[0], rc));
  int rc = 0;
  for (int fd = 0; fd < 3 && rc == 0; ++fd) {
    if (stdio[fd] == kDevNull) {
      rc = posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    } else if (stdio[fd] >= 0) {
      rc = posix_spawn_file_actions_adddup2(&actions, stdio[fd], fd);
    }
  }
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid = -1;
  if (rc == 0) rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), env);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return fail(start_error(argv[0], rc));
  return pid;
}

// As spawn_with, for a child that the kernel kills when the starting thread ends: the parent-
// death signal cannot be asked for through posix_spawn, so the child is forked and sets it
// itself before it runs the program. Between fork and exec the child makes only system calls;
// a failed exec reports its errno through a pipe that the exec closes.
Result<pid_t> spawn_ending_with_parent(const std::vector<std::string>& argv, const std::array<int, 3>& stdio) {
  if (argv.empty()) return fail("start: no program");
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  auto report = make_pipe();
  if (!report) return fail(start_error(argv[0], errno));
  const pid_t parent = ::getpid();
  const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  const pid_t pid = ::fork();
  if (pid < 0) {
    int err = errno;
    if (null_fd >= 0) ::close(null_fd);
    return fail(start_error(argv[0], err));
  }
  if (pid == 0) {
    int err = 0;
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) err = errno;
    if (err == 0 && ::getppid() != parent) ::_exit(127);  // the starter is gone already
    for (int fd = 0; fd < 3 && err == 0; ++fd) {
      const int from = stdio[fd] == kDevNull ? null_fd : stdio[fd];
      if (from >= 0 && ::dup2(from, fd) < 0) err = errno;
    }
    if (err == 0) {
      ::close_range(3, ~0u, CLOSE_RANGE_CLOEXEC);  // the report pipe included
      if (std::strchr(args[0], '/') != nullptr) ::execve(args[0], args.data(), environ);
      else ::execvpe(args[0], args.data(), environ);
      err = errno;
    }
    (void)!::write(report->write.get(), &err, sizeof err);
    ::_exit(127);
  }
  if (null_fd >= 0) ::close(null_fd);
  report->write.reset();
  int err = 0;
  ssize_t n;
  do {
    n = ::read(report->read.get(), &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof err)) {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return fail(start_error(argv[0], err));
  }
  return pid;
}

// Writes `input` to `fd` (non-blocking) until it is all written, the reader is gone, or `stop`
// becomes readable; then closes `fd`. Runs on a thread of its own with SIGPIPE blocked, so a
// reader that has gone away shows up as EPIPE, and the signal that write raises on this thread
// is taken off it before the thread ends.
void feed(Fd fd, const std::string& input, int stop) {
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, nullptr);

  std::size_t done = 0;
  bool broken = false;
  while (done < input.size()) {
    pollfd fds[2] = {{fd.get(), POLLOUT, 0}, {stop, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents != 0) break;
    const ssize_t n = ::write(fd.get(), input.data() + done, input.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EINTR && errno != EAGAIN) {
      broken = errno == EPIPE;
      break;
    }
  }
  fd.reset();
  if (broken) {
    const timespec zero{0, 0};
    while (sigtimedwait(&pipe_only, nullptr, &zero) == SIGPIPE) {
    }
  }
}

// Reads every open descriptor of `fds` into its text until each reaches its end, or until the
// deadline, when there is one: false then, with every descriptor closed.
bool drain(std::array<Fd*, 2> fds, std::array<std::string*, 2> texts,
           std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt) {
  char buf[65536];
  for (;;) {
    std::array<pollfd, 2> polled{};
    std::array<int, 2> which{};
    nfds_t n = 0;
    for (int i = 0; i < 2; ++i) {
      if (*fds[i]) {
        polled[n] = {fds[i]->get(), POLLIN, 0};
        which[n++] = i;
      }
    }
    if (n == 0) return true;
    int wait_ms = -1;
    if (deadline) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        for (Fd* fd : fds) fd->reset();
        return false;
      }
      wait_ms = static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), 60'000));
    }
    if (::poll(polled.data(), n, wait_ms) < 0) {
      if (errno == EINTR) continue;
      for (Fd* fd : fds) fd->reset();
      return true;
    }
    for (nfds_t k = 0; k < n; ++k) {
      if (polled[k].revents == 0) continue;
      const int i = which[k];
      const ssize_t got = ::read(fds[i]->get(), buf, sizeof buf);
      if (got > 0) {
        texts[i]->append(buf, static_cast<std::size_t>(got));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        fds[i]->reset();
      }
    }
  }
}

// The caller's environment without some variables, as an array for posix_spawn; without any
// to leave out, the caller's own array.
class EnvironmentWithout {
 public:
  explicit EnvironmentWithout(const std::vector<std::string>& names) {
    if (names.empty()) return;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string_view entry(*e);
      const std::string_view name = entry.substr(0, entry.find('='));
      bool dropped = false;
      for (const std::string& n : names) dropped = dropped || name == n;
      if (!dropped) entries_.emplace_back(entry);
    }
    for (std::string& e : entries_) pointers_.push_back(e.data());
    pointers_.push_back(nullptr);
  }
  char* const* get() const { return pointers_.empty() ? environ : pointers_.data(); }

 private:
  std::vector<std::string> entries_;
  std::vector<char*> pointers_;
};

}  // namespace

std::string ExitStatus::text() const {
  if (signal == 0) return "exit status " + std::to_string(code);
  std::string name;
  if (const char* d = ::sigdescr_np(signal); d != nullptr) name = d;
  if (name.empty()) return "signal: signal " + std::to_string(signal);
  if (name[0] >= 'A' && name[0] <= 'Z') name[0] = static_cast<char>(name[0] - 'A' + 'a');
  return "signal: " + name;
}

Error ExitStatus::error() const { return Error(text()).with_attachment(std::make_shared<const ExitStatus>(*this)); }

std::optional<ExitStatus> exit_status_of(const Error& err) {
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (auto status = e->attachment<ExitStatus>()) return *status;
  }
  return std::nullopt;
}

Result<pid_t> spawn(const std::vector<std::string>& argv, const SpawnOptions& options) {
  const int std_fd = options.quiet ? kDevNull : kInherit;
  if (options.end_with_parent) return spawn_ending_with_parent(argv, {std_fd, std_fd, std_fd});
  return spawn_with(argv, {std_fd, std_fd, std_fd});
}

Result<ExitStatus> wait_status(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return fail(std::string("wait for process: ") + std::strerror(errno));
  }
  if (WIFEXITED(status)) return ExitStatus{WEXITSTATUS(status), 0};
  return ExitStatus{-1, WIFSIGNALED(status) ? WTERMSIG(status) : 0};
}

Result<int> wait_exit(pid_t pid) {
  auto st = wait_status(pid);
  if (!st) return fail(st.error());
  return st->signal == 0 ? st->code : 128 + st->signal;
}

void reap_in_background(pid_t pid) {
  // Without a thread the child stays unreaped (the refusal is logged); nothing else depends on it.
  (void)start_detached("the reaping of a child", [pid] { (void)wait_status(pid); });
}

Result<RunResult> run(const std::vector<std::string>& argv, const RunOptions& options) {
  auto piped = run_pipeline({argv}, options);
  if (!piped) return fail(piped.error());
  return RunResult{std::move(piped->exits.front()), std::move(piped->stdout_text), std::move(piped->stderr_text)};
}

Result<PipelineResult> run_pipeline(const std::vector<std::vector<std::string>>& stages, const RunOptions& options) {
  if (stages.empty()) return fail("start: no program");
  const std::string program = stages.front().empty() ? std::string() : stages.front()[0];
  Pipe in, out, err;
  Fd stop;
  if (options.input) {
    auto p = make_pipe();
    if (!p) return fail("start " + program + ": " + p.error().text());
    in = std::move(*p);
    stop = Fd(::eventfd(0, EFD_CLOEXEC));
    if (!stop || ::fcntl(in.write.get(), F_SETFL, O_NONBLOCK) != 0) return fail(start_error(program, errno));
  }
  for (auto [wanted, pipe] : {std::pair{options.capture_stdout, &out}, std::pair{options.capture_stderr, &err}}) {
    if (!wanted) continue;
    auto p = make_pipe();
    if (!p) return fail("start " + program + ": " + p.error().text());
    *pipe = std::move(*p);
  }
  EnvironmentWithout env(options.unset_env);

  std::vector<pid_t> pids;
  std::optional<Error> start_failure;
  Fd previous;  // read end of the previous stage's output
  for (std::size_t i = 0; i < stages.size(); ++i) {
    const bool last = i + 1 == stages.size();
    Pipe link;
    if (!last) {
      auto p = make_pipe();
      if (!p) {
        start_failure = Error("start " + (stages[i].empty() ? std::string() : stages[i][0]) + ": " + p.error().text());
        break;
      }
      link = std::move(*p);
    }
    const int child_in = i == 0 ? (options.input ? in.read.get() : kDevNull) : previous.get();
    const int child_out = !last ? link.write.get() : options.capture_stdout ? out.write.get() : kDevNull;
    const int child_err = options.stderr_to_stdout && options.capture_stdout ? out.write.get()
                          : options.capture_stderr                          ? err.write.get()
                                                                            : kDevNull;
    auto pid = spawn_with(stages[i], {child_in, child_out, child_err}, env.get());
    // Our copy of the link's write end closes here, so the next stage sees the end of its input
    // once this stage (and its children) close theirs.
    previous = std::move(link.read);
    if (!pid) {
      start_failure = pid.error();
      break;
    }
    pids.push_back(*pid);
  }
  // The children's ends, so that our reads see the end once the children close theirs.
  previous.reset();
  in.read.reset();
  out.write.reset();
  err.write.reset();
  if (pids.empty()) return fail(*start_failure);

  std::thread feeder;
  if (options.input && !start_failure) {
    auto write_end = std::make_shared<Fd>(std::move(in.write));
    auto started = start_thread("a process's input", [write_end, input = &*options.input, stop = stop.get()] {
      feed(std::move(*write_end), *input, stop);
    });
    // No thread to feed it: the program sees its input end at once (the write end is closed
    // with the task) and runs on as if it had been given none.
    if (started) feeder = std::move(*started);
  }
  in.write.reset();

  PipelineResult result;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (options.time_limit) deadline = std::chrono::steady_clock::now() + *options.time_limit;
  if (!drain({&out.read, &err.read}, {&result.stdout_text, &result.stderr_text}, deadline)) {
    for (pid_t pid : pids) ::kill(pid, SIGKILL);
  }
  for (pid_t pid : pids) result.exits.push_back(wait_status(pid));
  if (feeder.joinable()) {
    // The children have ended; input a grandchild still holds unread is not waited for.
    const std::uint64_t one = 1;
    (void)!::write(stop.get(), &one, sizeof one);
    feeder.join();
  }
  if (start_failure) return fail(*start_failure);
  return result;
}

}  // namespace base

namespace base {

Result<pid_t> spawn_with_env(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env,
                             const SpawnOptions& options) {
  std::vector<std::string> entries;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    std::string_view name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& x : extra_env) replaced = replaced || std::string_view(x).substr(0, x.find('=')) == name;
    if (!replaced) entries.emplace_back(entry);
  }
  entries.insert(entries.end(), extra_env.begin(), extra_env.end());
  std::vector<char*> env;
  for (auto& e : entries) env.push_back(e.data());
  env.push_back(nullptr);
  int io = options.quiet ? kDevNull : kInherit;
  return spawn_with(argv, {io, io, io}, env.data());
}

}  // namespace base
