// Plain TCP connections and listeners for the tunnel ends: the local connections that
// channels carry and the loopback listeners of forwarded ports.
//
// close(), reset() and the shut-down calls may come from any thread while another thread is
// blocked in read(), write_all() or accept(): they wake it, and its call fails or ends. The
// descriptor itself is released with the object, so a blocked call never sees a reused one.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>

#include "base/error.h"
#include "base/bytes.h"
#include "net/local/owner_check.h"
#include "tunnels/addr.h"

namespace tunnels {

class TcpConn {
 public:
  explicit TcpConn(int fd) : fd_(fd) {}
  ~TcpConn();
  TcpConn(const TcpConn&) = delete;
  TcpConn& operator=(const TcpConn&) = delete;

  // Up to destination.size() bytes; 0 at the end of the peer's data.
  base::Result<std::size_t> read(std::span<std::uint8_t> destination);
  base::Result<void> write_all(std::span<const std::uint8_t> data);
  // All the bytes of `parts`, in order, as one stream: one system call for many blocks.
  base::Result<void> write_all(std::span<const std::span<const std::uint8_t>> parts);
  // Up to the sum of the destinations' sizes, filling them in order; 0 at the end of the
  // peer's data.
  base::Result<std::size_t> read_scattered(std::span<const std::span<std::uint8_t>> destinations);
  // Waits until a read would not wait: bytes have arrived, or the peer's data or the connection
  // has ended (the read then tells which).
  base::Result<void> wait_readable();
  // Ends one direction: no more reading here, or a FIN to the peer after what was written.
  base::Result<void> shutdown_read();
  base::Result<void> shutdown_write();
  // Ends both directions; a second call fails with base::closed_error().
  base::Result<void> close();
  // Ends the connection as close() does, but the peer is sent a reset instead of an end of
  // stream once the object is released, so that it cannot take cut data for whole.
  base::Result<void> reset();

  // After a read gave the end of the data: whether the peer reset the connection rather than
  // ending its data (a reset whose error a write took first reads as an end). Only for a
  // connection whose own sending side has not been shut down, which ends in the same state.
  bool reset_by_peer() const;

  // Hands the descriptor over (to a TLS stream); the object is left without one.
  int release();

 private:
  std::atomic<int> fd_;
  std::atomic<bool> closed_{false};
  // Held by shutdown_write(), close() and reset() across their look at closed_ and their system
  // call: an end of stream can never follow a reset.
  std::mutex ending_;
};

// A listener on the loopback interface for this machine's user alone. Listening on 127.0.0.1
// holds [::1] with the same port as well, so that no other user can take that address of a
// port this program serves (a browser tries [::1] first for "localhost"); a port counts as
// free only when both addresses are, and a machine without an IPv6 loopback has 127.0.0.1
// alone. Another address is listened on as it is.
//
// A connection whose peer is another OS user's socket, or whose owner cannot be decided (a
// remote peer, one that has closed already), is closed as soon as it is accepted, before a
// byte of it is read: accept() never returns it (local::OwnerCheck, net/local/owner_check.h).
class TcpListener {
 public:
  // Listens on `addr` (port 0: one the system picks, free on both loopback addresses).
  static base::Result<std::unique_ptr<TcpListener>> listen(const TcpAddr& addr);
  ~TcpListener();
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;

  // The next connection of this machine's user; fails with code base::kErrClosed once
  // close() has run. Out of descriptors (or the memory a connection takes), the port keeps
  // listening: the waiting connection is taken once some are back.
  base::Result<std::unique_ptr<TcpConn>> accept();
  // Stops listening: new connections are refused and a blocked accept() returns. A second
  // call fails.
  base::Result<void> close();
  std::uint16_t port() const { return port_; }
  // Whether [::1] is held beside 127.0.0.1.
  bool holds_ipv6_loopback() const { return fds_[1] >= 0; }

 private:
  TcpListener(int fd4, int fd6, std::uint16_t port) : fds_{fd4, fd6}, port_(port) {}
  const int fds_[2];  // the address asked for, and [::1] beside 127.0.0.1 (-1: none)
  const std::uint16_t port_;
  std::atomic<bool> closed_{false};
  // Whether the last accept met the process's or the system's limit of descriptors (read and
  // written by the accepting thread only), so that a run of such refusals is logged once.
  bool starved_ = false;
  local::OwnerCheck owner_check_;
};

// Connects to `host`:`port`, trying each address the name resolves to; `timeout` bounds the
// whole attempt (0 = none).
base::Result<std::unique_ptr<TcpConn>> dial_tcp(std::string_view host, std::uint16_t port,
                                                std::chrono::nanoseconds timeout);

}  // namespace tunnels
