// The TLS stream's state behind its public class: the library's settings, the pumps' threads
// and queues, and this end's own record protection. Included only by the stream's files:
// tls_stream.cpp (the handshake, the reads and writes through the library's records, close),
// tls_pumps.cpp (the threads of start_pumps() and the send queue) and tls_own_records.cpp
// (the records this end seals and opens itself).
//
// Threads: the users' readers and writers (read(), write()), whoever calls
// close(), the owner that destroys the stream, and once start_pumps() has run the receiver
// (receive_ahead()), the sender (send_queued()) and, with records of this end's own, the opener
// (open_ahead()). The library's calls and the BIO run inside the stream's calls, on their thread.
//
// Locks, in the order they are taken: TlsStream::write_mu_ (a reader's Records::read_mu in its
// place), TlsStream::ssl_mu_, Pumps::send_mu, Pumps::mu. close() and queue_alert() only try
// write_mu_ with ssl_mu_ held, never wait for it. Each field says which lock guards it, or whose
// alone it is.
//
// The stream's own fields, declared in tls_stream.h:
//   fd_                   fixed; every thread
//   ctx_                  fixed once the handshake has made it
//   write_stall_limit_    fixed; the writers and the sender
//   write_mu_             a writer's for its whole write(); start_pumps(), and close() and
//                         queue_alert() only when no write is under way (try_lock)
//   ssl_mu_               guards socket_, ssl_, closed_, broken_ and traffic_secrets_; any thread
//   socket_               under ssl_mu_ (the BIO, inside the library's calls); its fd fixed
//   ssl_                  under ssl_mu_; freed and null once this end does its own records
//   closed_, broken_      under ssl_mu_; set by close(), a stalled write or a peer's bad record
//   pumps_                set once in start_pumps() under write_mu_ and ssl_mu_, then fixed
//   pumped_               the same, stored after the threads start; the unlocked look of the
//                         readers and writers
//   records_              set with pumps_ (before pumped_), then fixed
//   traffic_secrets_      the handshaking thread's, then under ssl_mu_ until forgotten
//   carried_by_handshake_ set by the handshaking thread, then fixed
#pragma once

#include <openssl/ssl.h>
#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "base/error.h"
#include "crypto/tls_records.h"
#include "crypto/tls_stream.h"

namespace crypto {

struct TlsStream::Context {
  SSL_CTX* ctx = nullptr;  // made by the handshaking thread, then fixed; freed with the last owner
  ~Context() { SSL_CTX_free(ctx); }
};

// The receiving thread fills a ring that the BIO (or, with records of this end's own, the
// opening thread) reads from; the BIO (or a write with records of this end's own) appends sealed
// records to `pending`, which the sending thread takes whole and sends. Only those two threads
// touch the socket, except close(), which sends what it takes at once.
struct TlsStream::Pumps {
  std::mutex mu;                     // guards everything up to `stop`, the opener's counts and Records' lists
  std::condition_variable arrived;   // received bytes, or the end of them: readers wait, receiver or opener wakes
  std::condition_variable room_in;   // readers took some: the receiver waits, readers (and the ending opener) wake
  std::condition_variable queued;    // a writer has sealed records to send: the sender waits, writers wake
  std::condition_variable progress;  // the sender took the queue, or failed: writers waiting for room wait
  // The ring. Its filled part (from in_head, in_size bytes) is the readers' and, with records
  // of this end's own, the opener's, which opens records in place; the rest is the receiver's
  // alone until it counts what it received in.
  std::unique_ptr<std::uint8_t[]> in = std::make_unique_for_overwrite<std::uint8_t[]>(kReadAhead);
  std::size_t in_head = 0;  // under mu: readers move it on (take_in)
  std::size_t in_size = 0;  // under mu: the receiver adds, readers take
  bool in_end = false;      // under mu: set by the receiver, or the opener with records of its own
  int in_errno = 0;         // under mu: the same
  std::vector<std::uint8_t> pending;  // under mu: writers (and the BIO) append, the sender and close() take
  std::optional<base::Error> send_error;  // under mu: set by the sender once; writers fail with it
  bool stop = false;                      // under mu: set by end() (close(), the destructor); every thread

  std::mutex send_mu;  // guards the batch being sent, held around each send
  std::vector<std::uint8_t> sending;  // under send_mu: the sender's, and close()'s last sends
  std::size_t sending_at = 0;         // under send_mu: bytes of `sending` that are out

  // With records of this end's own, the receiving thread counts in here what the opening thread
  // has not seen yet, and how the receiving ended; in_end and in_errno follow from the opening
  // thread once it has opened everything before the end.
  std::condition_variable to_open;  // the opener waits, the receiver wakes
  std::size_t in_unseen = 0;        // under mu: the receiver adds, the opener takes
  bool received_end = false;        // under mu: set by the receiver, read by the opener
  int received_errno = 0;           // under mu: the same
  bool opening_done = false;        // under mu: the last record opened, or one that did not open (the
                                    // opener sets it, the receiver stops on it)

  // Started by start_pumps() under write_mu_ and ssl_mu_, joined by the destructor.
  std::thread receiver;
  std::thread opening;  // only with records of this end's own
  std::thread sender;

  void end() {
    {
      std::lock_guard lock(mu);
      stop = true;
    }
    arrived.notify_all();
    room_in.notify_all();
    to_open.notify_all();
    queued.notify_all();
    progress.notify_all();
  }
  void fail_sending(base::Error e) {
    {
      std::lock_guard lock(mu);
      if (!send_error) send_error = std::move(e);
    }
    progress.notify_all();
  }
  // With `mu` held: gives the first `n` received bytes back to the receiver; true when it is
  // to be woken, which it is for a good part of the ring at once (see kReceiveRoom), not for
  // each record taken.
  bool take_in(std::size_t n);
};

// This end's own record protection (see start_pumps()). A write seals its records in batches
// and queues them. The opening thread opens each record in place in the read-ahead ring as
// soon as all of it has arrived, and lists it in `opened`, while the receiving thread goes on
// receiving; a read hands out the content of the records listed.
struct TlsStream::Records {
  Records(TlsRecordKeys sealing, TlsRecordKeys opening, bool is_client)
      : sealer(std::move(sealing)), opener(std::move(opening), sealer, is_client) {}

  TlsSealer sealer;  // under the stream's write_mu_: the writers, and close()'s or a bad record's alert
  TlsOpener opener;  // the opening thread's alone
  // Under the pumps' mutex: the records opened and not yet read, in order, and why no more
  // come (a record that did not open). The opener adds, the reader takes.
  std::deque<TlsOpener::Opened> opened;
  std::optional<base::Error> failed;
  // The reader's place (under read_mu, held for a whole read): bytes of the first opened record
  // already read, and whether the reader has met the peer's end.
  std::mutex read_mu;
  std::size_t read_at = 0;
  bool ended = false;
};

// What the stream's files share beside the state.
namespace detail {

inline bool would_block(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }

// Waits until `fd` is ready for `events`: true, or false once `deadline` has passed.
base::Result<bool> wait_ready(int fd, short events, std::optional<std::chrono::steady_clock::time_point> deadline);

// With the stream's lock held: seals the next record of `rest` with one SSL_write. The bytes it
// took; 0, with `events` set, when the library waits for the socket first; or the error.
base::Result<std::size_t> seal_next(SSL* ssl, std::span<const std::uint8_t> rest, short& events);

// The socket BIO's writes and reads once the pumps run (tls_pumps.cpp): through their queue
// and their ring instead of the socket.
int pumped_write(TlsStream::Pumps& p, const char* data, int len);
int pumped_read(TlsStream::Pumps& p, BIO* b, char* data, int len);

}  // namespace detail

}  // namespace crypto
