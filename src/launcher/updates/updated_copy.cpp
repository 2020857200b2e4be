/*
 * Starts an updated build as a child process and decides whether it may take over. start() spawns
 * the copy with two pipes whose read ends stay here, and wait_until_serving() polls both: one
 * yields the copy's address, the other its standard error. An address counts only once an HTTP
 * request to it gets an answer; otherwise the copy is ended or its exit is turned into a failure
 * text. In the copy, report_serving_to_updating_launcher() writes that address to the other end of
 * the pipe.
 */
#include "launcher/updates/updated_copy.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

#include "base/process.h"
#include "net/http/client.h"

extern char** environ;

namespace launcher {
namespace {

using Clock = std::chrono::steady_clock;

// The longest line of standard error kept to say why a copy ended, and the longest address.
constexpr std::size_t kLastLineLimit = 500;
constexpr std::size_t kAddressLimit = 64;
constexpr std::string_view kAddressStart = "http://127.0.0.1:";

struct Pipe {
  base::UniqueFd read;
  base::UniqueFd write;
};

// Both ends are close-on-exec, so a spawned program gets only the ends that are duplicated onto
// fixed descriptors for it.
base::Result<Pipe> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return base::fail(std::strerror(errno));
  return Pipe{base::UniqueFd(fds[0]), base::UniqueFd(fds[1])};
}

// The caller's environment with `extra` ("NAME=value") added or replacing.
std::vector<std::string> environment_with(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    // Names are compared up to the first '=', so an extra "A=2" drops an inherited "A=1" but keeps
    // "AB=1".
    std::string_view name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const std::string& x : extra) replaced = replaced || std::string_view(x).substr(0, x.find('=')) == name;
    if (!replaced) env.emplace_back(entry);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// A normal exit gives {code, 0} and a death by signal gives {-1, signal}, so the two can be told
// apart.
std::optional<base::ExitStatus> exit_status(int raw) {
  if (WIFEXITED(raw)) return base::ExitStatus{WEXITSTATUS(raw), 0};
  if (WIFSIGNALED(raw)) return base::ExitStatus{-1, WTERMSIG(raw)};
  return std::nullopt;
}

// The child's exit status once it has ended, without waiting; nullopt while it runs.
std::optional<base::ExitStatus> ended_now(pid_t pid) {
  int raw = 0;
  pid_t got;
  // A signal handler may interrupt the call; without the retry, EINTR would be taken below for a
  // child that is gone.
  do {
    got = ::waitpid(pid, &raw, WNOHANG);
  } while (got < 0 && errno == EINTR);
  if (got == pid) return exit_status(raw);
  if (got < 0) return base::ExitStatus{-1, 0};  // not our child any more: nothing to wait for
  return std::nullopt;
}

// Whether an HTTP server answers at `address`, with any status.
base::Result<void> answers(const std::string& address, std::chrono::milliseconds limit) {
  auto client = http::Client::create();
  if (!client) return std::unexpected(client.error());
  http::ClientRequest req;
  req.url = address + "/connect/os";
  // At least a second is given even when less is left, so a copy that reports its address at the
  // last moment still gets a fair try; the wait may then overrun its limit.
  req.timeout = std::max(limit, std::chrono::milliseconds(1000));
  auto res = (*client)->send(req);
  if (!res) return std::unexpected(res.error());
  return {};
}

std::string seconds_text(std::chrono::milliseconds d) {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  return std::to_string(s) + " s";
}

}  // namespace

base::Result<UpdatedCopy> UpdatedCopy::start(const std::vector<std::string>& argv,
                                             const std::vector<std::string>& extra_env) {
  if (argv.empty()) return base::fail("start: no program");
  auto ready = make_pipe();
  auto errors = make_pipe();
  if (!ready) return base::fail("start " + argv[0] + ": " + ready.error().text());
  if (!errors) return base::fail("start " + argv[0] + ": " + errors.error().text());

  // These arrays only borrow the characters of `argv` and `env_text`, so neither may change before
  // posix_spawn() returns. Both end in a null pointer, as exec requires.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> env_text = environment_with(extra_env);
  std::vector<char*> env;
  for (auto& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  if (int rc = posix_spawn_file_actions_init(&actions); rc != 0) {
    return base::fail("start " + argv[0] + ": " + std::strerror(rc));
  }
  // Descriptor 4 first: 2 is replaced by the pipe next.
  int rc = posix_spawn_file_actions_adddup2(&actions, STDERR_FILENO, kLauncherStderrFd);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions, errors->write.get(), STDERR_FILENO);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions, ready->write.get(), kReadyFd);
  // Closes everything from descriptor 5 up in the copy, including inherited descriptors that are
  // not close-on-exec.
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&actions, kLauncherStderrFd + 1);
  pid_t pid = -1;
  // The program is taken as a path, with no search of PATH. The posix_spawn calls return their
  // error number, which is why `rc` and not errno is reported.
  if (rc == 0) rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return base::fail("start " + argv[0] + ": " + std::strerror(rc));
  // The write ends close here with the two local pipes. If this process kept them, it would never
  // see end of file after the copy closes its own.
  return UpdatedCopy(pid, std::move(ready->read), std::move(errors->read));
}

// The source is left with pid -1, so its destructor does not reap a process that now belongs to
// the new object.
UpdatedCopy::UpdatedCopy(UpdatedCopy&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      ended_(other.ended_),
      ready_(std::move(other.ready_)),
      errors_(std::move(other.errors_)) {}

UpdatedCopy::~UpdatedCopy() {
  // A child nobody waits for stays a zombie after it ends; one already waited for must not be
  // waited for again, as its pid may be reused.
  if (pid_ > 0 && !ended_) base::reap_in_background(pid_);
}

CopyOutcome UpdatedCopy::wait_until_serving(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  std::string ready_text;
  std::string line;       // the line of standard error being written
  std::string last_line;  // the last whole one
  CopyOutcome outcome;
  std::optional<base::ExitStatus> status;
  // Blank lines do not replace the kept one: after "disk full\n\n" the reason is still "disk
  // full".
  auto keep_line = [&] {
    if (!line.empty()) last_line = line.substr(0, kLastLineLimit);
    line.clear();
  };
  while (!outcome.serving && !status) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // Less than a millisecond left rounds down to 0 and counts as expired.
    if (left.count() <= 0) break;
    pollfd fds[2] = {{ready_.get(), POLLIN, 0}, {errors_.get(), POLLIN, 0}};
    // A copy that ended while something it started keeps its pipes open is seen within a tenth
    // of a second.
    int n = ::poll(fds, 2, static_cast<int>(std::min<long long>(left.count(), 100)));
    // After an interrupted poll the zeroed `revents` skip both reads, and the loop goes on to
    // check the child.
    if (n < 0 && errno != EINTR) break;
    char buf[4096];
    if (errors_.valid() && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      ssize_t got = ::read(errors_.get(), buf, sizeof buf);
      if (got > 0) {
        (void)!::write(STDERR_FILENO, buf, static_cast<std::size_t>(got));
        for (ssize_t i = 0; i < got; ++i) {
          if (buf[i] == '\n') keep_line();
          else if (line.size() < kLastLineLimit) line += buf[i];
        }
      } else if (got == 0 || errno != EINTR) {
        // An unfinished line at end of file still counts, since a dying program may not write its
        // line feed.
        keep_line();
        errors_.reset();
      }
    }
    if (ready_.valid() && (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      ssize_t got = ::read(ready_.get(), buf, sizeof buf);
      if (got > 0) {
        ready_text.append(buf, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        ready_.reset();
      }
      // The address may arrive in several reads, so it is looked for in the collected text;
      // nothing is judged until the line feed is there or the text passes the limit.
      if (auto end = ready_text.find('\n'); end != std::string::npos) {
        std::string address = ready_text.substr(0, end);
        ready_.reset();
        if (address.size() > kAddressLimit || address.rfind(kAddressStart, 0) != 0) {
          outcome.failure = "it gave the address \"" + address.substr(0, kAddressLimit) + "\"";
          break;
        }
        auto left_now = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (auto ok = answers(address, left_now); !ok) {
          outcome.failure = "it did not answer at " + address + ": " + ok.error().text();
          break;
        }
        outcome.serving = true;
        outcome.address = address;
      } else if (ready_text.size() > kAddressLimit) {
        outcome.failure = "it gave no address";
        break;
      }
    }
    // Checked after the pipes, so an address already written is handled before the exit is
    // noticed.
    if (!outcome.serving) status = ended_now(pid_);
  }
  if (outcome.serving) return outcome;
  if (status) {
    ended_ = true;
  } else {
    // Not serving in time (or not as it should): it ends, so that it never serves beside this
    // launcher later.
    if (outcome.failure.empty()) outcome.failure = "it did not answer within " + seconds_text(limit);
    ::kill(pid_, SIGTERM);
    // 30 checks 100 ms apart give the copy about 3 seconds to end on SIGTERM before it is killed.
    for (int i = 0; i < 30 && !status; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      status = ended_now(pid_);
    }
    if (!status) {
      ::kill(pid_, SIGKILL);
      auto waited = base::wait_status(pid_);
      if (waited) status = *waited;
    }
    ended_ = true;
    return outcome;
  }
  // Whatever it wrote before it ended.
  while (errors_.valid()) {
    char buf[4096];
    pollfd fd{errors_.get(), POLLIN, 0};
    if (::poll(&fd, 1, 0) <= 0) break;
    ssize_t got = ::read(errors_.get(), buf, sizeof buf);
    if (got <= 0) break;
    (void)!::write(STDERR_FILENO, buf, static_cast<std::size_t>(got));
    for (ssize_t i = 0; i < got; ++i) {
      if (buf[i] == '\n') keep_line();
      else if (line.size() < kLastLineLimit) line += buf[i];
    }
  }
  keep_line();
  outcome.failure = status->text() + (last_line.empty() ? "" : ": " + last_line);
  return outcome;
}

void report_serving_to_updating_launcher(bool started_by_update, const std::string& address) {
  // In an ordinary start, descriptors 3 and 4 may belong to something else and must not be written
  // to or closed.
  if (!started_by_update) return;
  if (::fcntl(kReadyFd, F_GETFD) >= 0) {
    // The line feed tells the waiting launcher that the address is complete.
    std::string text = address + "\n";
    (void)!::write(kReadyFd, text.data(), text.size());
    ::close(kReadyFd);
  }
  if (::fcntl(kLauncherStderrFd, F_GETFD) >= 0) {
    ::dup2(kLauncherStderrFd, STDERR_FILENO);
    ::close(kLauncherStderrFd);
  }
}

}  // namespace launcher
