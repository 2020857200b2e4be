// A blocking TLS connection over a connected TCP socket, for protocols that frame their own
// messages on one long-lived connection (the tunnels).
//
// Both ends authenticate: each side presents its certificate, and the peer's chain must verify
// against the given trusted certificates alone (never the system's roots). A server always
// requires a client certificate. A client may instead present none and check a public server
// against the system's roots (`system_roots`), as a browser would.
//
// One thread may read while others write: reads, writes and close() may be called from any
// threads at once. Each write() goes out whole before another write() starts, so messages
// written by different threads never interleave. A write that the peer takes nothing of for
// `write_stall_limit` fails and ends the connection, so no writer waits on a peer for good.
// close() never waits for a writer: it shuts the socket down, which wakes a blocked reader and
// writer, and their calls then fail.
//
// A stream that carries bulk data both ways can hand its socket to threads of its own
// (start_pumps()): one receives ahead of the reader, another sends what writers have sealed
// (and, with records of the stream's own, a third opens what has arrived), so that receiving,
// opening, sealing and sending run on different cores at once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "crypto/bytes.h"

struct ssl_st;

namespace crypto {

// The text of the error (code base::kErrClosed) that every call gives once close() has run.
using base::kClosedConnectionText;

struct TlsOptions {
  // This end's certificate, PEM; blocks after the first are sent as its chain. A client may
  // leave it and the key empty to present none.
  std::string certificate_pem;
  // The private key of that certificate, PEM.
  std::string private_key_pem;
  // The only trust anchors for the peer's chain: every certificate of every PEM text.
  std::vector<std::string> trusted_pems;
  // Client end: the system's trusted roots instead of `trusted_pems`.
  bool system_roots = false;
  // Client end: the name sent in the handshake (none when empty or an IP address), and the
  // name the server's certificate must match when `verify_host_name` is set. An IP address is
  // matched against the certificate's IP entries.
  std::string server_name;
  bool verify_host_name = true;
  // The handshake fails with "timeout exceeded" when it has not completed by then.
  std::optional<std::chrono::steady_clock::time_point> handshake_deadline;
  // A write that makes no progress for this long fails and ends the connection.
  std::chrono::milliseconds write_stall_limit = std::chrono::seconds(30);
};

class TlsStream {
 public:
  // Runs the client or server handshake on `socket_fd`, a connected TCP socket. The stream
  // owns the socket from here on, and closes it when the handshake fails.
  static base::Result<std::unique_ptr<TlsStream>> client(int socket_fd, const TlsOptions& options);
  static base::Result<std::unique_ptr<TlsStream>> server(int socket_fd, const TlsOptions& options);

  ~TlsStream();
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  // Up to destination.size() bytes; 0 at the peer's end of the stream (also for a TCP end
  // without a TLS close, since the protocols on top frame their own data). An empty
  // destination gives 0 at once.
  base::Result<std::size_t> read(std::span<std::uint8_t> destination);
  // The same; `before_wait` runs each time the call is about to wait for the socket, when
  // nothing that has arrived is left to take.
  base::Result<std::size_t> read(std::span<std::uint8_t> destination, const std::function<void()>& before_wait);
  // All of `data`, or an error. A stalled write ends the connection: later reads and writes
  // fail with the same error.
  base::Result<void> write(ByteView data);
  // The same, giving up at `deadline`: while waiting behind other writers nothing is sent and
  // the connection stays up; once sending has begun, the deadline ends it as a stall does.
  base::Result<void> write(ByteView data, std::chrono::steady_clock::time_point deadline);
  // Shuts the socket down, after the TLS close when no write is under way and the socket takes
  // it without waiting; the descriptor itself is released with the stream. A second call fails
  // with kClosedConnectionText.
  base::Result<void> close();

  // From here on a thread of the stream's own receives up to kReadAhead bytes ahead of the
  // readers, and another sends the sealed records (see above): a write() then ends once its
  // records are queued, behind at most kSendQueue bytes, and a failure to send them, a stall
  // included, fails the calls after it. A deadline bounds only the wait for room in the queue. close()
  // sends what the socket takes of the queue without waiting, as it does the TLS close. Once;
  // an error (and nothing done) after close() or a second time. When one of its threads cannot
  // be started (base::start_thread), the stream ends and the refusal is returned.
  //
  // On a TLS 1.3 connection that has carried nothing yet, the stream then seals and opens the
  // records itself (tls_records.h), the library's handshake done: the wire stays the same, with
  // key updates answered and session tickets ignored. Otherwise the library goes on doing it.
  base::Result<void> start_pumps();
  // Whether this stream seals and opens its own records (after start_pumps()).
  bool own_records() const { return records_ != nullptr; }
  static constexpr std::size_t kReadAhead = 2048 * 1024;
  static constexpr std::size_t kSendQueue = 2048 * 1024;

  // "ip:port" of either end, as the socket reports it.
  std::string local_address() const;
  std::string remote_address() const;

  struct Context;  // the library's settings object, shared by nobody else
  struct Pumps;    // the threads of start_pumps() and their buffers
  struct Records;  // this end's record protection, when it does its own
  // What the socket BIO sends through (guarded by ssl_mu_): the descriptor, whether the record
  // being written is followed by more of the same write, and the sealed records gathered to be
  // sent together, of which the first `sent` bytes are out.
  struct Socket {
    int fd;
    Pumps* pumps = nullptr;  // once started, the BIO goes through their buffers instead
    bool more_follows = false;
    std::unique_ptr<std::uint8_t[]> gathered;  // allocated at the first record gathered
    std::size_t size = 0;
    std::size_t sent = 0;
    std::uint64_t carried = 0;  // bytes the library has read and written through the BIO

    std::size_t gathered_bytes() const { return size - sent; }
    // Appends one sealed record.
    void gather(const char* data, std::size_t len);
    // Sends what the socket takes of the gathered bytes without waiting; false (errno set) when
    // the socket fails.
    bool flush_gathered();
  };

 private:
  TlsStream(int fd, ssl_st* ssl, std::shared_ptr<Context> ctx, std::chrono::milliseconds write_stall_limit);
  static base::Result<std::unique_ptr<TlsStream>> handshake(int socket_fd, const TlsOptions& options,
                                                           bool is_server);
  base::Result<void> write_locked(ByteView data, std::optional<std::chrono::steady_clock::time_point> deadline);
  base::Result<void> write_pumped(ByteView data, std::optional<std::chrono::steady_clock::time_point> deadline);
  // With the pumps running: waits for room in the send queue, or its end. At `deadline` the
  // write gives up, and ends the connection once part of it is sealed.
  base::Result<void> wait_for_queue_room(std::optional<std::chrono::steady_clock::time_point> deadline,
                                         bool sealed_some);
  // Ends the connection for a write that made no progress in time (with ssl_mu_ held).
  base::Error break_stalled(bool by_deadline);
  // The same for any reason (with ssl_mu_ held): `why` from here on, or the earlier reason.
  base::Error break_with(base::Error why);
  void receive_ahead();
  void open_ahead();
  void send_queued();
  base::Result<std::size_t> read_records(std::span<std::uint8_t> destination, const std::function<void()>& before_wait);
  base::Result<void> write_records(ByteView data, std::optional<std::chrono::steady_clock::time_point> deadline);
  // Sets up records_ when the connection allows it (see start_pumps()), with ssl_mu_ held.
  void take_over_records();
  // With ssl_mu_ held: sends what the socket takes at once of the queue, then shuts it down.
  void send_now_and_shut_down();
  // Ends the connection for a peer whose records break the rules, telling it with `alert`.
  void end_for_peer(const base::Error& why, std::uint8_t alert);
  // With ssl_mu_ held and records of this end's own: queues an alert, unless a write is under way.
  void queue_alert(std::uint8_t level, std::uint8_t description);
  // From the library's first read or write on, which puts its record numbers ahead of this
  // end's: no taking over then.
  void forget_traffic_secrets();
  static void keep_traffic_secret(const ssl_st* ssl, const char* line);

  const int fd_;
  std::shared_ptr<Context> ctx_;
  const std::chrono::milliseconds write_stall_limit_;
  std::timed_mutex write_mu_;  // held for a whole write(), so messages never interleave
  std::mutex ssl_mu_;          // guards the fields below: the library allows one call at a time
  Socket socket_;
  ssl_st* ssl_;
  bool closed_ = false;
  std::optional<base::Error> broken_;  // why the connection ended under its users (a stall, say)
  std::unique_ptr<Pumps> pumps_;       // set once, under write_mu_ and ssl_mu_
  std::atomic<Pumps*> pumped_{nullptr};  // the same, for the calls that look before locking
  std::unique_ptr<Records> records_;   // set with pumps_, before pumped_
  // The application traffic secrets the handshake made (client's, server's), until
  // start_pumps() takes them, the library carries a record or the stream ends.
  Bytes traffic_secrets_[2];
  std::uint64_t carried_by_handshake_ = 0;  // Socket::carried when the handshake ended
};

}  // namespace crypto
