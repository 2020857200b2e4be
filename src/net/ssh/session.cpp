/*
 * Turns the shared non-blocking connection into byte-stream channels. Each operation takes the
 * connection's lock, tries a libssh call that returns at once and, if nothing came of it, sleeps
 * in LibsshSession::wait(), which lets the lock go. Channel callbacks, close() and socket activity
 * end that sleep, and the loop tries again. A channel's state holds a share of the connection,
 * which therefore outlives it.
 */
#include "net/ssh/session.h"

#include <chrono>

#include "net/ssh/libssh_session.h"
#include "net/ssh/sftp.h"
#include "net/ssh/ssh_library.h"

namespace ssh {

using detail::libssh;

namespace {

// Reads and writes have no time limit of their own; they end by data, an error, the channel's end
// or a close().
constexpr auto kForever = std::chrono::steady_clock::time_point::max();


}  // namespace

struct Channel::State {
  std::shared_ptr<LibsshSession> conn;
  ssh_channel channel = nullptr;
  // libssh keeps a pointer to this struct, so it must stay at one address as long as the channel:
  // State sits on the heap and only pointers to it move.
  ssh_channel_callbacks_struct callbacks{};
  bool closed = false;  // by close(), guarded by the connection's lock

  ~State() {
    if (channel == nullptr) return;
    // Whoever drops the last reference must not hold this mutex, which is not recursive. The guard
    // ends with this body, before the member `conn` is released and may take the mutex with it.
    std::lock_guard lock(conn->mutex());
    if (!closed && !conn->closed()) libssh().ssh_channel_close(channel);
    libssh().ssh_channel_free(channel);
  }
};

namespace {

// Data, an end or a grown window on a channel: whoever waits on the connection looks again.
// libssh calls these inside some thread's call into the session, with the lock held.
int on_data(ssh_session, ssh_channel, void*, uint32_t, int, void* userdata) {
  static_cast<LibsshSession*>(userdata)->news();
  return 0;  // the data stays in the channel's buffer for read()
}
void on_end(ssh_session, ssh_channel, void* userdata) { static_cast<LibsshSession*>(userdata)->news(); }
int on_window(ssh_session, ssh_channel, uint32_t, void* userdata) {
  static_cast<LibsshSession*>(userdata)->news();
  return 0;
}

}  // namespace

Channel::~Channel() = default;

base::Result<std::size_t> Channel::read(std::span<std::uint8_t> destination) {
  // This 0 does not mean the end of the stream; only a 0 for a non-empty destination does.
  if (destination.empty()) return std::size_t{0};
  LibsshSession& conn = *state_->conn;
  std::unique_lock lock(conn.mutex());
  // The count comes back as an int, so no more than its largest value is asked for.
  std::uint32_t want = destination.size() > 0x7fffffffu ? 0x7fffffffu : static_cast<std::uint32_t>(destination.size());
  for (;;) {
    // Tested on each round before the channel is touched, since either close() may have run while
    // wait() had let the lock go.
    if (state_->closed || conn.closed()) return base::fail(base::closed_error());
    int n = libssh().ssh_channel_read_nonblocking(state_->channel, destination.data(), want, 0);
    if (n > 0) return static_cast<std::size_t>(n);
    if (n == SSH_EOF) return std::size_t{0};
    if (n == SSH_ERROR) return base::fail("ssh: channel read: " + conn.error_text());
    // Asked only after a read that brought nothing, so bytes that arrived before the end are
    // delivered first.
    if (libssh().ssh_channel_is_eof(state_->channel) || libssh().ssh_channel_is_closed(state_->channel)) return std::size_t{0};
    conn.wait(lock, kForever);
  }
}

// The lock is let go whenever the window is full, so two threads writing to one channel may find
// their bytes mixed. After a failure part of the data may already have been sent, and the result
// does not say how much.
base::Result<void> Channel::write_all(std::span<const std::uint8_t> data) {
  LibsshSession& conn = *state_->conn;
  std::unique_lock lock(conn.mutex());
  while (!data.empty()) {
    if (state_->closed || conn.closed()) return base::fail(base::closed_error());
    // Offers at most 1 MiB per call: 2.5 MiB goes as 1, 1 and 0.5 MiB if each is taken whole.
    // libssh may take less; the loop goes on from the first byte not taken.
    std::uint32_t chunk = data.size() > 0x100000u ? 0x100000u : static_cast<std::uint32_t>(data.size());
    int n = libssh().ssh_channel_write(state_->channel, data.data(), chunk);
    if (n == SSH_ERROR) return base::fail("ssh: channel write: " + conn.error_text());
    if (n > 0) {
      data = data.subspan(static_cast<std::size_t>(n));
      continue;
    }
    if (libssh().ssh_channel_is_closed(state_->channel)) return base::fail("ssh: channel write: the channel is closed");
    conn.wait(lock, kForever);  // the server's window is full
  }
  // What libssh could not hand to the socket yet leaves now; this waits for the socket only.
  if (libssh().ssh_blocking_flush(conn.session(), 60000) == SSH_ERROR) {
    return base::fail("ssh: channel write: " + conn.error_text());
  }
  return {};
}

base::Result<void> Channel::close() {
  LibsshSession& conn = *state_->conn;
  std::unique_lock lock(conn.mutex());
  if (state_->closed) return base::fail(base::closed_error());
  // Set before news(), so that a blocked reader or writer wakes to find it. The channel itself is
  // freed later, by ~State.
  state_->closed = true;
  int rc = conn.closed() ? SSH_OK : libssh().ssh_channel_close(state_->channel);
  conn.news();
  if (rc == SSH_ERROR) return base::fail("ssh: channel close: " + conn.error_text());
  return {};
}

base::Result<std::shared_ptr<Session>> Session::connect(const SessionOptions& options) {
  auto conn = LibsshSession::open(options, /*blocking=*/false);
  if (!conn) return std::unexpected(conn.error());
  return std::shared_ptr<Session>(new Session(options, std::move(*conn)));
}

Session::~Session() = default;

base::Result<std::unique_ptr<Channel>> Session::open_channel(const std::string& host, int port,
                                                             const std::string& origin_host, int origin_port) {
  auto state = std::make_shared<Channel::State>();
  state->conn = connection_;
  LibsshSession& conn = *connection_;
  std::unique_lock lock(conn.mutex());
  if (conn.closed()) return base::fail(base::closed_error());
  state->channel = libssh().ssh_channel_new(conn.session());
  if (state->channel == nullptr) return base::fail("ssh: cannot make a channel: " + conn.error_text());
  // A bare pointer is enough here: state->conn keeps the connection alive as long as the
  // callbacks.
  state->callbacks.userdata = &conn;
  state->callbacks.channel_data_function = on_data;
  state->callbacks.channel_eof_function = on_end;
  state->callbacks.channel_close_function = on_end;
  state->callbacks.channel_write_wontblock_function = on_window;
  // Fills in the struct's size, by which libssh tells which callbacks it holds.
  ssh_callbacks_init(&state->callbacks);
  // Registered before the open, so that data following right on the server's confirmation already
  // finds them.
  libssh().ssh_set_channel_callbacks(state->channel, &state->callbacks);

  // One fixed point in time for the whole open: news of other channels may wake the loop often
  // without stretching the limit.
  auto deadline = std::chrono::steady_clock::now() + options_.timeout;
  for (;;) {
    // Repeated with the same arguments while the reply is outstanding; libssh goes on with the
    // request it has already sent. The deadline is tested after the call, so there is at least one
    // try.
    int rc = libssh().ssh_channel_open_forward(state->channel, host.c_str(), port, origin_host.c_str(), origin_port);
    if (rc == SSH_OK) break;
    if (rc == SSH_ERROR || conn.closed()) {
      // Copied while the lock is held. The lock must then go before state.reset(), because ~State
      // takes the same mutex and would wait for this very thread.
      std::string why = conn.error_text();
      lock.unlock();
      state.reset();
      return base::fail("ssh: cannot open a channel to " + host + ":" + std::to_string(port) + ": " + why);
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      lock.unlock();
      state.reset();
      return base::fail("ssh: cannot open a channel to " + host + ":" + std::to_string(port) +
                        ": timeout exceeded");
    }
    conn.wait(lock, deadline);
  }
  return std::unique_ptr<Channel>(new Channel(std::move(state)));
}

// Logs in a second time with the same options: Sftp::open makes a blocking connection of its own,
// whose waits under the lock would otherwise stall the channels here. close() below acts on
// connection_ alone.
base::Result<std::shared_ptr<Sftp>> Session::open_sftp() { return Sftp::open(options_); }

std::string Session::remote_address() const { return options_.host + ":" + std::to_string(options_.port); }

void Session::close() {
  // LibsshSession::close() needs the lock held; it wakes the blocked readers and writers, which
  // then fail with closed_error().
  std::lock_guard lock(connection_->mutex());
  connection_->close();
}

}  // namespace ssh
