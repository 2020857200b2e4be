/*
 * Builds one logged-in libssh session and lets several threads take turns on it. open() runs in a
 * fixed order: options, connection, host key check, password, and last the switch to non-blocking
 * mode. From then on a caller takes the mutex, tries a libssh call and, when that brings nothing,
 * calls wait() and tries again. polling_ and closed_ are read and set under that mutex, and the
 * pipe in wake_ carries a wake-up to the one thread that sits in poll() without it.
 */
#include "net/ssh/libssh_session.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/duration.h"
#include "net/ssh/ssh_library.h"

namespace ssh {

using detail::libssh;

namespace {

// An unset or empty HOME gives an empty path; joined as it stands, an empty one would give the
// relative .ssh/known_hosts, looked up in the working directory.
std::filesystem::path user_known_hosts() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return {};
  return std::filesystem::path(home) / ".ssh" / "known_hosts";
}

// Checks the server's key against the trusted files; never adds to them.
base::Result<void> check_host_key(ssh_session s, const SessionOptions& options) {
  ssh_key key = nullptr;
  if (libssh().ssh_get_server_publickey(s, &key) != SSH_OK) {
    return base::fail("host key of " + bracketed(options) + " could not be read: " + libssh().ssh_get_error(s));
  }
  unsigned char* hash = nullptr;
  std::size_t hash_len = 0;
  std::string fingerprint;
  // The fingerprint only serves the messages below: when it cannot be made it stays empty and the
  // key is judged all the same.
  if (libssh().ssh_get_publickey_hash(key, SSH_PUBLICKEY_HASH_SHA256, &hash, &hash_len) == 0) {
    char* text = libssh().ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash, hash_len);
    if (text != nullptr) {
      fingerprint = text;
      libssh().ssh_string_free_char(text);
    }
    libssh().ssh_clean_pubkey_hash(&hash);
  }
  const char* type = libssh().ssh_key_type_to_char(libssh().ssh_key_type(key));
  // The name may be null, which a std::string cannot be built from.
  std::string type_text = type != nullptr ? type : "unknown";
  libssh().ssh_key_free(key);

  // The verdict is taken from the session, not from `key`, which is freed by now. Only
  // SSH_KNOWN_HOSTS_OK lets the log-in go on; a result this switch does not know falls to the
  // default and is refused.
  switch (libssh().ssh_session_is_known_server(s)) {
    case SSH_KNOWN_HOSTS_OK:
      return {};
    case SSH_KNOWN_HOSTS_CHANGED:
    // The host is known, but by a key of another type: refused like a changed key, so that a
    // server cannot pass as new by offering a different type.
    case SSH_KNOWN_HOSTS_OTHER:
      return base::fail("host key of " + bracketed(options) + " has changed: " + fingerprint);
    case SSH_KNOWN_HOSTS_ERROR:
      return base::fail("host key of " + bracketed(options) + " could not be checked: " + libssh().ssh_get_error(s));
    case SSH_KNOWN_HOSTS_NOT_FOUND:
    case SSH_KNOWN_HOSTS_UNKNOWN:
    default:
      return base::fail("host key of " + bracketed(options) + " is not trusted: " + type_text + " " + fingerprint +
                        " (add it to ~/.ssh/known_hosts)");
  }
}

}  // namespace

std::string bracketed(const SessionOptions& options) {
  return "[" + options.host + "]:" + std::to_string(options.port);
}

base::Result<std::shared_ptr<LibsshSession>> LibsshSession::open(const SessionOptions& options, bool blocking) {
  if (std::string unloaded; detail::ssh_library(&unloaded) == nullptr) return base::fail("ssh: " + unloaded);
  // The constructor is private, so make_shared cannot be used. From here on each early return
  // drops `c`, and the destructor releases just what was made so far: session_ starts null and the
  // pipe ends at -1.
  std::shared_ptr<LibsshSession> c(new LibsshSession());
  // Non-blocking at both ends: the drain in wait() stops when the pipe is empty, and news() cannot
  // hang on a full one while it holds the lock.
  if (::pipe2(c->wake_, O_CLOEXEC | O_NONBLOCK) != 0) return base::fail(std::string("ssh: pipe: ") + std::strerror(errno));
  c->session_ = libssh().ssh_new();
  if (c->session_ == nullptr) return base::fail("ssh: cannot make a session");
  ssh_session s = c->session_;

  // Nothing of the user's ssh configuration applies: the options below are the whole setting.
  bool no = false;
  int yes = 1;  // requests wait for replies: no small write may sit out a delayed ACK
  int verbosity = SSH_LOG_NOLOG;
  int port = options.port;
  // The timeout goes in as two options, whole seconds and the rest in microseconds: 1500 ms
  // becomes 1 s and 500000 us.
  long seconds = static_cast<long>(options.timeout.count() / 1000);
  long micros = static_cast<long>((options.timeout.count() % 1000) * 1000);
  std::string known = (options.known_hosts.empty() ? user_known_hosts() : options.known_hosts).string();
  std::string global =
      (options.global_known_hosts.empty() ? std::filesystem::path("/etc/ssh/ssh_known_hosts") : options.global_known_hosts)
          .string();
  if (libssh().ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &no) != SSH_OK ||
      libssh().ssh_options_set(s, SSH_OPTIONS_LOG_VERBOSITY, &verbosity) != SSH_OK ||
      libssh().ssh_options_set(s, SSH_OPTIONS_NODELAY, &yes) != SSH_OK ||
      libssh().ssh_options_set(s, SSH_OPTIONS_HOST, options.host.c_str()) != SSH_OK ||
      libssh().ssh_options_set(s, SSH_OPTIONS_PORT, &port) != SSH_OK ||
      libssh().ssh_options_set(s, SSH_OPTIONS_USER, options.user.c_str()) != SSH_OK ||
      libssh().ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &seconds) != SSH_OK ||
      libssh().ssh_options_set(s, SSH_OPTIONS_TIMEOUT_USEC, &micros) != SSH_OK ||
      libssh().ssh_options_set(s, SSH_OPTIONS_KNOWNHOSTS, known.c_str()) != SSH_OK ||
      libssh().ssh_options_set(s, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, global.c_str()) != SSH_OK) {
    return base::fail("ssh: bad options for " + bracketed(options) + ": " + libssh().ssh_get_error(s));
  }
  if (libssh().ssh_connect(s) != SSH_OK) {
    return base::fail("ssh: cannot connect to " + bracketed(options) + ": " + libssh().ssh_get_error(s));
  }
  // The key must be accepted before the next call, which hands the password to the server.
  if (auto checked = check_host_key(s, options); !checked) return std::unexpected(checked.error());
  int auth = libssh().ssh_userauth_password(s, nullptr, options.password.c_str());
  if (auth != SSH_AUTH_SUCCESS) {
    // In blocking mode the library gives SSH_AUTH_AGAIN when the server has not answered within
    // the session's timeout: no answer is not a refusal.
    std::string why = auth == SSH_AUTH_ERROR ? libssh().ssh_get_error(s)
                      : auth == SSH_AUTH_AGAIN
                          ? "no answer within " + base::format_duration(options.timeout)
                          : "password refused";
    return base::fail("ssh: log-in as " + options.user + " to " + bracketed(options) + " failed: " + why);
  }
  // Done last, since the steps above count on calls that wait for their result.
  if (!blocking) libssh().ssh_set_blocking(s, 0);
  return c;
}

// Takes no lock: it runs when the last shared_ptr goes, so no other owner is left. After close()
// the disconnect has been made already and only the memory is freed.
LibsshSession::~LibsshSession() {
  if (session_ != nullptr) {
    if (!closed_) libssh().ssh_disconnect(session_);
    libssh().ssh_free(session_);
  }
  for (int fd : wake_) {
    if (fd >= 0) ::close(fd);
  }
}

void LibsshSession::news() {
  cv_.notify_all();
  // The condition variable does not reach a thread in poll(); a byte in the pipe does. A failed
  // write is ignored: if the pipe is full, it is readable and ends the poll anyway.
  if (polling_) {
    char c = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_[1], &c, 1);
  }
}

// Returns with the lock held again, but promises nothing about why: it may be another channel's
// news or the one-minute cap. Callers must loop and test their own condition and closed_ each
// time.
void LibsshSession::wait(std::unique_lock<std::mutex>& lock, std::chrono::steady_clock::time_point deadline) {
  auto now = std::chrono::steady_clock::now();
  if (closed_ || now >= deadline) return;
  if (polling_) {
    cv_.wait_until(lock, deadline);
    return;
  }
  polling_ = true;
  pollfd fds[2] = {{libssh().ssh_get_fd(session_), POLLIN, 0}, {wake_[0], POLLIN, 0}};
  // POLLOUT is asked for only while output is pending; an idle socket is nearly always writable
  // and would end each poll at once.
  if (libssh().ssh_get_poll_flags(session_) & SSH_WRITE_PENDING) fds[0].events |= POLLOUT;
  // The cast rounds down, so one is added: with 1.5 ms left the poll gets 2 ms. Without it the
  // last fraction would become a poll of 0 ms, repeated in a busy loop.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
  // A far deadline, such as time_point::max(), does not fit poll()'s int; the wait is cut to a
  // minute and the caller comes back for more.
  int ms = left > 60000 ? 60000 : static_cast<int>(left);
  lock.unlock();
  ::poll(fds, 2, ms);
  char drain[64];
  // Empties the pipe of however many bytes news() wrote; one left behind would end the next poll
  // at once.
  while (::read(wake_[0], drain, sizeof drain) > 0) {
  }
  lock.lock();
  polling_ = false;
  // Whatever woke the poll, every waiter tries again: the first to call into libssh takes the
  // socket's data, and the channel callbacks wake the others it was for.
  cv_.notify_all();
}

void LibsshSession::close() {
  if (closed_) return;
  // Set before the disconnect, so that a second close() and the destructor do not disconnect
  // again, and woken waiters find it set.
  closed_ = true;
  libssh().ssh_disconnect(session_);
  news();
}

// The text belongs to the session's latest failure, so read it under the same hold of the lock as
// the failed call; another thread's call may replace it.
std::string LibsshSession::error_text() const { return libssh().ssh_get_error(session_); }

}  // namespace ssh
