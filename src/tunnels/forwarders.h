// Carrying TCP connections through an SSH connection. ConnForwarder copies bytes both ways
// between two connections until either side ends; PortForwarder accepts connections on a
// local listener and carries each over a new SSH channel to one fixed destination.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "base/error.h"
#include "tunnels/tcp.h"

namespace ssh {
class Session;
class Channel;
}  // namespace ssh

namespace tunnels {

// A byte stream a forwarder carries. close() from another thread ends a blocked read().
class Conn {
 public:
  virtual ~Conn() = default;
  virtual base::Result<std::size_t> read(std::span<std::uint8_t> destination) = 0;  // 0 at the end
  virtual base::Result<void> write_all(std::span<const std::uint8_t> data) = 0;
  virtual base::Result<void> close() = 0;
};

std::unique_ptr<Conn> conn_of(std::unique_ptr<TcpConn> tcp);
std::unique_ptr<Conn> conn_of(std::unique_ptr<ssh::Channel> channel);

// Raised once; anyone may wait for it.
class DoneSignal {
 public:
  void raise();
  bool raised() const;
  void wait() const;
  // True when raised within `timeout`.
  bool wait_for(std::chrono::milliseconds timeout) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool raised_ = false;
};

inline constexpr char kErrAlreadyStarted[] = "Connection forwarder already started";

class ConnForwarder {
 public:
  ConnForwarder(std::unique_ptr<Conn> conn1, std::unique_ptr<Conn> conn2);
  ConnForwarder(const ConnForwarder&) = delete;
  ConnForwarder& operator=(const ConnForwarder&) = delete;

  // Copies both ways until both directions have ended; the end of either ends the other,
  // since each direction closes its destination when it stops. A second call fails with
  // kErrAlreadyStarted.
  base::Result<void> serve();
  // Closes what the forwarder has not closed yet, conn1 first; the first failure is returned
  // and conn2 left alone.
  base::Result<void> close();
  bool closed() const;
  const DoneSignal& done() const { return done_; }

 private:
  void forward(Conn& from, Conn& to, std::atomic<std::uint32_t>& to_closed);

  std::unique_ptr<Conn> conn1_;
  std::unique_ptr<Conn> conn2_;
  std::atomic<std::uint32_t> conn1_closed_{0};
  std::atomic<std::uint32_t> conn2_closed_{0};
  std::atomic<std::uint32_t> started_{0};
  DoneSignal done_;
};

class PortForwarder : public std::enable_shared_from_this<PortForwarder> {
 public:
  // Opens a channel for one accepted connection: (network, "host:port") → the channel.
  using ChannelOpener = std::function<base::Result<std::unique_ptr<Conn>>(const std::string&, const std::string&)>;

  // Forwards what `listener` accepts to `remote_addr` ("host:port" as the SSH server reaches
  // it) through `client`, on a thread of its own that runs serve().
  static std::shared_ptr<PortForwarder> start(std::string network, std::string remote_addr,
                                              std::shared_ptr<ssh::Session> client,
                                              std::unique_ptr<TcpListener> listener, TcpAddr local_addr);
  // The same with any channel opener; `server_addr` names the far side in log lines.
  static std::shared_ptr<PortForwarder> start_with(std::string network, std::string remote_addr,
                                                   ChannelOpener opener, std::string server_addr,
                                                   std::unique_ptr<TcpListener> listener, TcpAddr local_addr);
  PortForwarder(const PortForwarder&) = delete;
  PortForwarder& operator=(const PortForwarder&) = delete;

  // Stops accepting; connections being forwarded go on. Returns the listener's close result;
  // a second call returns none.
  base::Result<void> close();
  // Closes every connection being forwarded.
  void close_connections();
  // Raised once closed with no connection left.
  const DoneSignal& done() const { return done_; }
  std::string local_addr() const { return local_addr_.to_string(); }
  std::int64_t local_port() const;
  std::int64_t remote_port() const;

 private:
  PortForwarder() = default;
  void serve();
  void handle(std::unique_ptr<TcpConn> accepted);

  std::string network_;
  std::string remote_addr_;
  ChannelOpener opener_;
  std::string server_addr_;
  std::unique_ptr<TcpListener> listener_;
  TcpAddr local_addr_;
  DoneSignal done_;

  std::mutex mu_;  // guards seqno_, connections_, closed_ and the raising of done_
  std::uint64_t seqno_ = 0;
  std::map<std::uint64_t, std::shared_ptr<ConnForwarder>> connections_;
  bool closed_ = false;
};

// The port of "host:port" as a decimal number; 0 when the text does not split or the port is
// not a number.
std::int64_t port_of(const std::string& addr);

}  // namespace tunnels
