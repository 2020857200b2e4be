/*
 * Keeps a flock and a Unix socket together as one claim, and carries a launch from a process that
 * finds the claim taken to the one that has it. serve() starts the thread that runs
 * answer_launches(), whose counterpart in the later process is hand_off(). take_or_hand_off()
 * tries take() and hand_off() in turn until one succeeds or time runs out. let_go() and the
 * destructor share close_all(), and take_back() rebuilds the claim from the stored paths. mutex_
 * keeps serve(), let_go(), take_back() and destruction apart, while the answering thread runs
 * without it.
 */
#include "shell/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "base/fs.h"
#include "base/json/value.h"
#include "base/thread.h"

namespace shell {

namespace {

// 1 << 20 is 1,048,576 bytes; both ends pass it to read_line() as the limit for one line.
constexpr std::size_t kMaxMessage = 1 << 20;
// Counted from the start of take_or_hand_off(): with steps of 50 ms, attempts that fail at once
// come to about 100 before it gives up.
constexpr auto kRetryFor = std::chrono::seconds(5);
constexpr auto kRetryStep = std::chrono::milliseconds(50);

// The limit holds for each blocking receive or send, not for the exchange as a whole. Zero seconds
// would mean no limit.
void set_timeouts(int fd, int seconds) {
  timeval tv{};
  tv.tv_sec = seconds;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
}

std::filesystem::path lock_path(const std::filesystem::path& dir, std::string_view id) {
  return dir / (std::string(id) + ".lock");
}

std::filesystem::path socket_path(const std::filesystem::path& dir, std::string_view id) {
  return dir / (std::string(id) + ".sock");
}

}  // namespace

// The id becomes part of a file name, so '/' is refused and the ban on a leading '.' keeps out "."
// and "..": "app-1.x" passes, "a/b" and ".app" do not.
bool valid_lock_id(std::string_view id) {
  if (id.empty() || id.front() == '.' || id.size() > 64) return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
              c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

InstanceLock::InstanceLock(UniqueFd lock_fd, UniqueFd listen_fd, std::filesystem::path lock_path,
                           std::filesystem::path socket_path)
    : lock_fd_(std::move(lock_fd)),
      listen_fd_(std::move(listen_fd)),
      lock_path_(std::move(lock_path)),
      socket_path_(std::move(socket_path)) {}

void InstanceLock::serve(Handler on_second_launch) {
  std::lock_guard held(mutex_);
  if (serving_) return;
  // Set even when there is no listening socket, as after let_go(): the handler is then only
  // stored, and take_back() starts the thread because it sees this flag.
  serving_ = true;
  handler_ = std::move(on_second_launch);
  if (listen_fd_.valid()) {
    // Without a thread (the refusal is logged) later launches find no answer and time out.
    auto started = base::start_thread("the answer to later launches", [this] { answer_launches(); });
    if (started) thread_ = std::move(*started);
  }
}

void InstanceLock::close_all() {
  // The caller holds mutex_. The wake has to come before the join, since the thread may be blocked
  // in accept_or_wake(); the join comes before the descriptors close, since the thread still uses
  // listen_fd_.
  waker_->wake();
  if (thread_.joinable()) thread_.join();
  // Remove the socket while still holding the lock, so no later holder's socket is removed.
  if (lock_fd_.valid()) ::unlink(socket_path_.c_str());
  listen_fd_.reset();
  lock_fd_.reset();  // closing the descriptor releases the flock
}

InstanceLock::~InstanceLock() {
  std::lock_guard held(mutex_);
  close_all();
}

void InstanceLock::let_go() {
  std::lock_guard held(mutex_);
  close_all();
  // The old waker was used up by close_all(); a thread started by take_back() needs one that has
  // not been woken, or it would end at once.
  waker_ = std::make_unique<Waker>();
}

base::Result<void> InstanceLock::take_back() {
  std::lock_guard held(mutex_);
  if (lock_fd_.valid()) return {};
  // The id is recovered from the path: "/run/x/my.app.lock" gives the folder "/run/x" and the stem
  // "my.app", as stem() drops only the last extension.
  auto again = take(lock_path_.parent_path(), lock_path_.stem().native());
  if (!again) return std::unexpected(again.error());
  // Moving the lock descriptor out also keeps the temporary's destructor from unlinking the new
  // socket, because close_all() does that only while its own lock_fd_ is valid.
  lock_fd_ = std::move((*again)->lock_fd_);
  listen_fd_ = std::move((*again)->listen_fd_);
  if (serving_) {
    // Refused, the lock stays held with later launches unanswered.
    auto answerer = base::start_thread("the single-instance lock's answerer", [this] { answer_launches(); });
    if (!answerer) return std::unexpected(answerer.error());
    thread_ = std::move(*answerer);
  }
  return {};
}

base::Result<std::unique_ptr<InstanceLock>> InstanceLock::acquire(const std::filesystem::path& dir,
                                                                  std::string_view id,
                                                                  Handler on_second_launch) {
  auto lock = take(dir, id);
  if (lock) (*lock)->serve(std::move(on_second_launch));
  return lock;
}

base::Result<std::unique_ptr<InstanceLock>> InstanceLock::take(const std::filesystem::path& dir, std::string_view id) {
  if (!valid_lock_id(id)) return base::fail("invalid single-instance id \"" + std::string(id) + "\"");
  std::filesystem::path path = lock_path(dir, id);
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!fd.valid()) return std::unexpected(base::errno_error("open lock file " + path.native(), errno));
  // The lock is taken before the socket is set up, so only the holder touches the socket's path. A
  // signal restarts the attempt; a lock held elsewhere gets its own error code, which
  // take_or_hand_off() relies on to choose a hand-off.
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) {
      return base::fail_code(std::string(kErrInstanceRunning), "another instance holds " + path.native());
    }
    return std::unexpected(base::errno_error("lock " + path.native(), errno));
  }
  std::filesystem::path sock = socket_path(dir, id);
  auto listener = listen_unix(sock);
  if (!listener) return std::unexpected(base::Error::wrap(listener.error(), "single-instance socket"));
  return std::unique_ptr<InstanceLock>(
      new InstanceLock(std::move(fd), std::move(*listener), std::move(path), std::move(sock)));
}

// Serves one connection at a time until woken or until accepting fails. It must not lock mutex_:
// close_all() joins this thread while its caller holds that mutex, and both would wait for ever.
void InstanceLock::answer_launches() {
  for (;;) {
    auto conn = accept_or_wake(listen_fd_.get(), waker_->read_fd());
    if (!conn || !conn->valid()) return;
    if (!peer_is_same_user(conn->get())) continue;
    // A launch that stalls mid-message must not keep later launches waiting for ever.
    set_timeouts(conn->get(), 5);
    std::string buffer;
    auto line = read_line(conn->get(), buffer, kMaxMessage);
    if (!line || !*line) continue;
    auto msg = base::json::parse(**line);
    if (!msg || !msg->is_object()) {
      (void)base::send_all(conn->get(), "{\"ok\":false,\"error\":\"bad message\"}\n");
      continue;
    }
    SecondLaunch launch;
    if (const base::json::Value* args = msg->find("args"); args != nullptr && args->is_array()) {
      for (const auto& a : args->as_array()) {
        // Entries that are not strings are dropped and the rest keep their order: ["a", 5, "b"]
        // arrives as "a", "b".
        if (a.is_string()) launch.args.push_back(a.as_string());
      }
    }
    if (const base::json::Value* dir = msg->find("working_dir"); dir != nullptr && dir->is_string()) {
      launch.working_dir = dir->as_string();
    }
    // The reply goes out after the handler returns, so a slow handler delays both the
    // acknowledgement and the next launch in the queue.
    if (handler_) handler_(std::move(launch));
    base::json::Value reply = base::json::Object{{"ok", true}};
    if (!address_.empty()) reply = base::json::Object{{"ok", true}, {"url", address_}};
    (void)base::send_all(conn->get(), reply.to_string() + "\n");
  }
}

base::Result<std::string> InstanceLock::hand_off(const std::filesystem::path& dir, std::string_view id,
                                                 const SecondLaunch& launch) {
  if (!valid_lock_id(id)) return base::fail("invalid single-instance id \"" + std::string(id) + "\"");
  auto conn = connect_unix(socket_path(dir, id));
  if (!conn) return std::unexpected(conn.error());
  if (!peer_is_same_user(conn->get())) return base::fail("the lock's socket belongs to another user");
  set_timeouts(conn->get(), 10);
  base::json::Value msg = base::json::Object{
      {"args", base::json::Array(launch.args.begin(), launch.args.end())}, {"working_dir", launch.working_dir}};
  std::string text = msg.to_string() + "\n";
  if (auto ok = base::send_all(conn->get(), text); !ok) return std::unexpected(ok.error());
  std::string buffer;
  auto line = read_line(conn->get(), buffer, kMaxMessage);
  if (!line) return std::unexpected(line.error());
  if (!*line) return base::fail("the running instance closed the connection without answering");
  auto reply = base::json::parse(**line);
  // A reply that does not parse, lacks "ok" or has anything but true there counts as a refusal.
  // Past this check the reply is known to have parsed, so it can be read for "url".
  const base::json::Value* ok = reply ? reply->find("ok") : nullptr;
  if (ok == nullptr || !ok->is_bool() || !ok->as_bool()) {
    return base::fail("the running instance refused the hand-off: " + **line);
  }
  const base::json::Value* url = reply->find("url");
  return url != nullptr && url->is_string() ? url->as_string() : std::string();
}

base::Result<std::unique_ptr<InstanceLock>> InstanceLock::take_or_hand_off(const std::filesystem::path& dir,
                                                                           std::string_view id,
                                                                           const SecondLaunch& launch,
                                                                           std::string* holder_address) {
  auto deadline = std::chrono::steady_clock::now() + kRetryFor;
  base::Error last;
  for (;;) {
    auto lock = take(dir, id);
    if (lock) return lock;
    // Only a lock held elsewhere is worth a hand-off or a retry; an invalid id or a failed open
    // would fail the same way again, so it is returned at once.
    if (!base::has_code(lock.error(), kErrInstanceRunning)) return lock;
    auto sent = hand_off(dir, id, launch);
    if (sent) {
      if (holder_address != nullptr) *holder_address = *sent;
      return std::unique_ptr<InstanceLock>();
    }
    last = sent.error();
    // Checked after a full attempt, so at least one is made. If the holder ends during the sleep,
    // the next turn's take() can win the lock.
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(kRetryStep);
  }
  return base::fail(base::Error::wrap(last, "another instance holds the lock but cannot be reached")
                        .with_code(std::string(kErrInstanceUnreachable)));
}

base::Result<std::unique_ptr<InstanceLock>> InstanceLock::acquire_or_hand_off(
    const std::filesystem::path& dir, std::string_view id, const SecondLaunch& launch,
    Handler on_second_launch) {
  auto lock = take_or_hand_off(dir, id, launch);
  // Success with a null pointer means the launch was handed off, and there is nothing to serve.
  if (lock && *lock) (*lock)->serve(std::move(on_second_launch));
  return lock;
}

base::Result<std::shared_ptr<InstanceLock>> InstanceLock::for_run(const std::filesystem::path& dir,
                                                                  const SingleInstance& si,
                                                                  std::shared_ptr<InstanceLock> held,
                                                                  Handler on_second_launch) {
  if (held) {
    held->serve(std::move(on_second_launch));
    return held;
  }
  SecondLaunch self{si.args, {}};
  std::error_code ec;
  // If the current folder cannot be read, the path comes back empty and the launch is sent with an
  // empty working folder.
  self.working_dir = std::filesystem::current_path(ec).native();
  auto lock = acquire_or_hand_off(dir, si.id, self, std::move(on_second_launch));
  if (!lock) return std::unexpected(lock.error());
  return std::shared_ptr<InstanceLock>(std::move(*lock));
}

}  // namespace shell
