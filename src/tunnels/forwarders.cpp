/*
 * Moves bytes between pairs of connections, and makes such a pair of each connection a local
 * listener accepts. A detached accept loop gives each accepted connection a thread, which opens
 * the far side, registers a ConnForwarder under mu_ and blocks in its serve(). That call runs one
 * copying thread per direction, and a direction that stops closes its destination, which ends the
 * read of the other. The copying threads and close() share one flag per connection, so neither
 * connection is closed twice.
 */
#include "tunnels/forwarders.h"

#include <charconv>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/thread.h"
#include "net/ssh/session.h"

namespace tunnels {

namespace {

class TcpStream final : public Conn {
 public:
  explicit TcpStream(std::unique_ptr<TcpConn> c) : c_(std::move(c)) {}
  base::Result<std::size_t> read(std::span<std::uint8_t> d) override { return c_->read(d); }
  base::Result<void> write_all(std::span<const std::uint8_t> d) override { return c_->write_all(d); }
  base::Result<void> close() override { return c_->close(); }

 private:
  std::unique_ptr<TcpConn> c_;
};

class ChannelStream final : public Conn {
 public:
  explicit ChannelStream(std::unique_ptr<ssh::Channel> c) : c_(std::move(c)) {}
  base::Result<std::size_t> read(std::span<std::uint8_t> d) override { return c_->read(d); }
  base::Result<void> write_all(std::span<const std::uint8_t> d) override { return c_->write_all(d); }
  base::Result<void> close() override { return c_->close(); }

 private:
  std::unique_ptr<ssh::Channel> c_;
};

}  // namespace

std::unique_ptr<Conn> conn_of(std::unique_ptr<TcpConn> tcp) { return std::make_unique<TcpStream>(std::move(tcp)); }
std::unique_ptr<Conn> conn_of(std::unique_ptr<ssh::Channel> channel) {
  return std::make_unique<ChannelStream>(std::move(channel));
}

void DoneSignal::raise() {
  std::lock_guard lock(mu_);
  raised_ = true;
  cv_.notify_all();
}
bool DoneSignal::raised() const {
  std::lock_guard lock(mu_);
  return raised_;
}
void DoneSignal::wait() const {
  std::unique_lock lock(mu_);
  // The predicate covers a raise() that came before the wait, and wake-ups that come without one.
  cv_.wait(lock, [&] { return raised_; });
}
bool DoneSignal::wait_for(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return raised_; });
}

ConnForwarder::ConnForwarder(std::unique_ptr<Conn> conn1, std::unique_ptr<Conn> conn2)
    : conn1_(std::move(conn1)), conn2_(std::move(conn2)) {}

// Copies until `from` ends or fails, or a write fails, then closes `to` unless its flag is already
// set. serve() runs this twice with the roles swapped: `to` is what the other direction reads
// from, so closing it ends a read blocked there.
void ConnForwarder::forward(Conn& from, Conn& to, std::atomic<std::uint32_t>& to_closed) {
  std::vector<std::uint8_t> buf(32 * 1024);
  for (;;) {
    auto n = from.read(buf);
    if (!n || *n == 0) break;
    // A read may fill only part of the buffer: after 100 bytes read, just the first 100 of the
    // 32768 are written.
    if (!to.write_all(std::span(buf).first(*n))) break;
  }
  // Copy and close errors end the direction and are not reported.
  if (to_closed.exchange(1) == 0) (void)to.close();
}

base::Result<void> ConnForwarder::serve() {
  // The exchange lets one caller through even when two threads call at once. The flag is not
  // reset, so a forwarder whose threads failed to start cannot be started again.
  if (started_.exchange(1) != 0) return base::fail(kErrAlreadyStarted);
  // Both bodies use this object through a bare `this`, so serve() must join them before it
  // returns.
  auto one = base::start_thread("a forwarded connection", [this] { forward(*conn2_, *conn1_, conn1_closed_); });
  if (!one) {
    (void)close();
    // Nothing was copied, but threads waiting on done() must still be let go.
    done_.raise();
    return base::fail(one.error());
  }
  auto two = base::start_thread("a forwarded connection", [this] { forward(*conn1_, *conn2_, conn2_closed_); });
  if (!two) (void)close();  // the direction that runs ends with its connections
  one->join();
  if (two) two->join();
  done_.raise();
  if (!two) return base::fail(two.error());
  return {};
}

base::Result<void> ConnForwarder::close() {
  // The flag is set before the close and stays set when the close fails, so a second call skips
  // conn1 and goes on to conn2.
  if (conn1_closed_.exchange(1) == 0) {
    if (auto r = conn1_->close(); !r) return r;
  }
  if (conn2_closed_.exchange(1) == 0) {
    if (auto r = conn2_->close(); !r) return r;
  }
  return {};
}

bool ConnForwarder::closed() const { return conn1_closed_.load() != 0 || conn2_closed_.load() != 0; }

// Splits at the last colon: "[::1]:80" gives 80, while a bare "::1" gives 0 because its host part
// still holds a colon. There is no upper limit here, so "h:70000" gives 70000 and callers that
// need a real port must check. A result of 0 may also mean that the port was written as 0.
std::int64_t port_of(const std::string& addr) {
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) return 0;
  std::string host = addr.substr(0, colon);
  // An IPv6 host comes in brackets; a bare one with colons does not split.
  if (host.find(':') != std::string::npos && !(host.starts_with("[") && host.ends_with("]"))) return 0;
  std::string_view port = std::string_view(addr).substr(colon + 1);
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value < 0) return 0;
  return value;
}

std::shared_ptr<PortForwarder> PortForwarder::start(std::string network, std::string remote_addr,
                                                    std::shared_ptr<ssh::Session> client,
                                                    std::unique_ptr<TcpListener> listener, TcpAddr local_addr) {
  std::string server = client->remote_address();
  // The opener holds its own reference to the session, which therefore lives at least as long as
  // the forwarder. The network argument is not used.
  ChannelOpener opener = [client](const std::string&, const std::string& addr) -> base::Result<std::unique_ptr<Conn>> {
    auto colon = addr.rfind(':');
    std::int64_t port = port_of(addr);
    // port_of() returns 0 for text it cannot read and lets 70000 through, so both ends of the
    // range are tested before the cast to int.
    if (colon == std::string::npos || port <= 0 || port > 65535) return base::fail("bad address " + addr);
    std::string host = addr.substr(0, colon);
    // The channel gets the bare address: "[::1]:80" asks for host "::1".
    if (host.starts_with("[") && host.ends_with("]")) host = host.substr(1, host.size() - 2);
    auto ch = client->open_channel(host, static_cast<int>(port));
    if (!ch) return std::unexpected(ch.error());
    return conn_of(std::move(*ch));
  };
  return start_with(std::move(network), std::move(remote_addr), std::move(opener), std::move(server),
                    std::move(listener), std::move(local_addr));
}

std::shared_ptr<PortForwarder> PortForwarder::start_with(std::string network, std::string remote_addr,
                                                         ChannelOpener opener, std::string server_addr,
                                                         std::unique_ptr<TcpListener> listener, TcpAddr local_addr) {
  // The constructor is private, which rules out std::make_shared.
  std::shared_ptr<PortForwarder> f(new PortForwarder());
  f->network_ = std::move(network);
  f->remote_addr_ = std::move(remote_addr);
  f->opener_ = std::move(opener);
  f->server_addr_ = std::move(server_addr);
  f->listener_ = std::move(listener);
  f->local_addr_ = std::move(local_addr);
  // The thread's copy of `f` keeps the forwarder alive while it accepts, even if the caller drops
  // its own, and is what lets serve() call shared_from_this(). If the thread cannot start, the
  // caller still gets a forwarder, with closed_ set and done() raised, and not an error.
  if (auto started = base::start_detached("a forwarded port's accept loop", [f] { f->serve(); }); !started) {
    // Nothing accepts on the port: it is closed, as a forwarder that has ended.
    base::logf("Failed to forward %s to %s: %s", f->local_addr().c_str(), f->remote_addr_.c_str(),
               started.error().text().c_str());
    (void)f->close();
  }
  return f;
}

void PortForwarder::serve() {
  for (;;) {
    auto accepted = listener_->accept();
    if (!accepted) return;  // closed: the loop ends without an error
    // The connection is closed by the body a refused thread drops.
    auto conn = std::make_shared<std::unique_ptr<TcpConn>>(std::move(*accepted));
    if (auto started = base::start_detached("a forwarded connection",
                                            [self = shared_from_this(), conn] { self->handle(std::move(*conn)); });
        !started) {
      base::logf("Failed to forward a connection to %s: %s", local_addr().c_str(), started.error().text().c_str());
    }
  }
}

// Runs on the connection's own thread, so a slow opener does not hold up the accept loop. The
// thread stays in the forwarder's serve() until both directions have ended.
void PortForwarder::handle(std::unique_ptr<TcpConn> accepted) {
  auto channel = opener_(network_, remote_addr_);
  if (!channel) {
    base::logf("Failed to open SSH channel from %s to %s via %s: %s", local_addr().c_str(), remote_addr_.c_str(),
               server_addr_.c_str(), channel.error().text().c_str());
    (void)accepted->close();
    return;
  }
  auto forwarder = std::make_shared<ConnForwarder>(conn_of(std::move(accepted)), std::move(*channel));
  std::uint64_t number;
  {
    // Registered before serve() begins, so close_connections() can reach it while it copies. The
    // mutex must be free again during serve(), or close() and other connections would block for
    // its whole length.
    std::lock_guard lock(mu_);
    number = seqno_++;
    connections_[number] = forwarder;
  }
  (void)forwarder->serve();
  std::lock_guard lock(mu_);
  connections_.erase(number);
  // close() tests the same state under the same mutex. Whichever comes second, the close or the
  // removal of the last entry, raises the signal.
  if (closed_ && connections_.empty()) done_.raise();
}

base::Result<void> PortForwarder::close() {
  std::lock_guard lock(mu_);
  if (closed_) return {};
  auto result = listener_->close();
  // Set even when the listener's close failed, so the listener is not closed again and a second
  // call reports success.
  closed_ = true;
  if (connections_.empty()) done_.raise();
  return result;
}

void PortForwarder::close_connections() {
  // Holding mu_ keeps the map still during the loop: a connection that ends meanwhile waits in
  // handle() before it erases its entry.
  std::lock_guard lock(mu_);
  for (auto& [number, forwarder] : connections_) (void)forwarder->close();
}

std::int64_t PortForwarder::local_port() const { return port_of(local_addr()); }
std::int64_t PortForwarder::remote_port() const { return port_of(remote_addr_); }

}  // namespace tunnels
