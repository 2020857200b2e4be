// The stream's pumps (start_pumps()): the threads that receive ahead of the readers, open what
// has arrived (with records of this end's own) and send what the writers have queued, the
// BIO's way through their buffers, and the writes and the close that go through the queue.
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "base/fs.h"
#include "base/thread.h"
#include "crypto/detail/tls_stream_state.h"
#include "crypto/openssl_util.h"

namespace crypto {

namespace {

using detail::openssl_error;
using detail::seal_next;
using detail::wait_ready;
using detail::would_block;

// The free part of the read-ahead ring that the receiving thread waits for before it receives
// more: a wake-up per record taken would cost more than the record.
constexpr std::size_t kReceiveRoom = TlsStream::kReadAhead / 4;

}  // namespace

namespace detail {

// Writers wait for room before they seal a record (see write_pumped), so the queue takes every
// record it is given: a record the BIO refused would stay sealed inside the library, and a
// writer that gave up then could never send another.
int pumped_write(TlsStream::Pumps& p, const char* data, int len) {
  std::lock_guard lock(p.mu);
  if (p.send_error) {
    errno = EPIPE;
    return -1;
  }
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
  p.pending.insert(p.pending.end(), bytes, bytes + len);
  return len;
}

int pumped_read(TlsStream::Pumps& p, BIO* b, char* data, int len) {
  std::size_t n = 0;
  bool woken = false;
  {
    std::lock_guard lock(p.mu);
    if (p.in_size == 0) {
      if (p.in_errno != 0) {
        errno = p.in_errno;
        return -1;
      }
      if (p.in_end) {
        errno = 0;
        return 0;
      }
      BIO_set_retry_read(b);
      errno = EAGAIN;
      return -1;
    }
    n = std::min({static_cast<std::size_t>(len), p.in_size, TlsStream::kReadAhead - p.in_head});
    std::memcpy(data, p.in.get() + p.in_head, n);
    woken = p.take_in(n);
  }
  if (woken) p.room_in.notify_one();
  return static_cast<int>(n);
}

}  // namespace detail

bool TlsStream::Pumps::take_in(std::size_t n) {
  in_head = (in_head + n) % kReadAhead;
  bool woken = in_size > kReadAhead - kReceiveRoom && in_size - n <= kReadAhead - kReceiveRoom;
  in_size -= n;
  return woken;
}

base::Result<void> TlsStream::write_pumped(ByteView data,
                                           std::optional<std::chrono::steady_clock::time_point> deadline) {
  if (records_) return write_records(data, deadline);
  Pumps& p = *pumps_;
  std::size_t done = 0;
  for (;;) {
    bool room = false;
    {
      std::lock_guard lock(ssl_mu_);
      if (closed_) return base::fail(base::closed_error());
      if (broken_) return base::fail(*broken_);
      {
        std::lock_guard queue(p.mu);
        if (p.send_error) return base::fail(*p.send_error);
        room = p.pending.size() < kSendQueue;
      }
      if (done == data.size()) break;
      if (room) {
        short events = POLLOUT;
        auto sealed = seal_next(ssl_, data.subspan(done), events);
        if (!sealed) return std::unexpected(sealed.error());
        if (*sealed > 0) {
          done += *sealed;
          continue;
        }
        // The queue takes every record, and nothing here renegotiates: a wait for the socket
        // leaves the stream in a state it cannot write from.
        return base::fail(openssl_error("write"));
      }
    }
    if (auto waited = wait_for_queue_room(deadline, done > 0); !waited) return waited;
  }
  p.queued.notify_one();
  return {};
}

base::Result<void> TlsStream::wait_for_queue_room(std::optional<std::chrono::steady_clock::time_point> deadline,
                                                  bool sealed_some) {
  // The sender takes the whole queue at once: there is room again as soon as it has.
  Pumps& p = *pumps_;
  std::unique_lock lock(p.mu);
  p.queued.notify_one();
  auto has_room = [&] { return p.pending.size() < kSendQueue || p.send_error || p.stop; };
  if (!deadline) {
    p.progress.wait(lock, has_room);
    return {};
  }
  if (p.progress.wait_until(lock, *deadline, has_room)) return {};
  lock.unlock();
  // Nothing of this write sealed yet: it gives up and the stream goes on.
  if (!sealed_some) return base::fail("write: timeout exceeded");
  std::lock_guard ssl(ssl_mu_);
  return base::fail(break_stalled(true));
}

base::Result<void> TlsStream::start_pumps() {
  std::lock_guard whole(write_mu_);
  std::lock_guard lock(ssl_mu_);
  if (closed_ || pumps_) return base::fail(closed_ ? "the stream is closed" : "the stream's pumps run already");
  auto p = std::make_unique<Pumps>();
  // Room for a full queue and the batch of records that crosses its limit, so that neither grows.
  p->pending.reserve(kSendQueue + (TlsSealer::kBatchRecords + 2) * kTlsMaxSealedRecord);
  p->sending.reserve(kSendQueue + (TlsSealer::kBatchRecords + 2) * kTlsMaxSealedRecord);
  // What the handshake left unsent goes first.
  if (socket_.gathered_bytes() > 0) {
    p->pending.assign(socket_.gathered.get() + socket_.sent, socket_.gathered.get() + socket_.size);
    socket_.size = socket_.sent = 0;
  }
  socket_.gathered.reset();  // the BIO gathers no more: the queue takes every record
  socket_.more_follows = false;
  socket_.pumps = p.get();
  pumps_ = std::move(p);
  take_over_records();
  // A thread that cannot be started ends the stream: those started stop at once, the owner
  // gets the refusal, and the destructor joins what did start.
  auto start = [&](std::thread& into, const char* what, void (TlsStream::*run)()) -> base::Result<void> {
    auto t = base::start_thread(what, [this, run] { (this->*run)(); });
    if (!t) return base::fail(std::move(t.error()));
    into = std::move(*t);
    return {};
  };
  base::Result<void> started = start(pumps_->receiver, "a TLS stream's receiver", &TlsStream::receive_ahead);
  if (started && records_) started = start(pumps_->opening, "a TLS stream's opener", &TlsStream::open_ahead);
  if (started) started = start(pumps_->sender, "a TLS stream's sender", &TlsStream::send_queued);
  if (!started) {
    closed_ = true;
    if (!broken_) broken_ = started.error();
    pumps_->end();
    ::shutdown(fd_, SHUT_RDWR);
    return started;
  }
  pumped_.store(pumps_.get(), std::memory_order_release);
  return {};
}

void TlsStream::receive_ahead() {
  Pumps& p = *pumps_;
  const bool own_records = records_ != nullptr;
  for (;;) {
    std::size_t at = 0, room = 0;
    {
      std::unique_lock lock(p.mu);
      p.room_in.wait(lock, [&] { return p.in_size <= kReadAhead - kReceiveRoom || p.stop || p.opening_done; });
      if (p.stop || p.opening_done) return;
      at = (p.in_head + p.in_size) % kReadAhead;
      room = std::min(kReadAhead - p.in_size, kReadAhead - at);
    }
    // The readers take only from the filled part (or from the records listed as opened), so
    // this part is the thread's own until counted in.
    ssize_t n = ::recv(fd_, p.in.get() + at, room, 0);
    int err = n < 0 ? errno : 0;
    if (n < 0 && would_block(err)) {
      auto ready = wait_ready(fd_, POLLIN, std::nullopt);
      if (ready) continue;
      err = EIO;
    }
    {
      std::lock_guard lock(p.mu);
      if (n > 0) p.in_size += static_cast<std::size_t>(n);
      if (!own_records) {
        if (n == 0) p.in_end = true;
        if (n < 0) p.in_errno = err;
      } else if (n > 0) {
        p.in_unseen += static_cast<std::size_t>(n);
      } else {
        p.received_end = n == 0;
        p.received_errno = err;
      }
    }
    if (own_records) p.to_open.notify_one();
    else p.arrived.notify_all();
    if (n <= 0) return;
  }
}

void TlsStream::open_ahead() {
  // Each record is opened in place in the ring as soon as all of it has arrived, and listed
  // for the readers; receiving goes on meanwhile on the other thread.
  Pumps& p = *pumps_;
  Records& r = *records_;
  std::size_t open_at = 0;   // where the first received byte not yet opened lies in the ring
  std::size_t unopened = 0;  // how many such bytes there are
  std::vector<TlsOpener::Opened> batch;
  for (;;) {
    bool end = false;
    int err = 0;
    {
      std::unique_lock lock(p.mu);
      p.to_open.wait(lock, [&] { return p.in_unseen > 0 || p.received_end || p.received_errno != 0 || p.stop; });
      if (p.stop) return;
      unopened += std::exchange(p.in_unseen, 0);
      end = p.received_end;
      err = p.received_errno;
    }
    batch.clear();
    auto failed = r.opener.open_received(std::span(p.in.get(), kReadAhead), open_at, unopened, batch);
    const bool last = end || err != 0 || failed || (!batch.empty() && batch.back().end);
    // The connection ends before a reader can learn why, so that no write goes out after it.
    if (failed) end_for_peer(failed->error, failed->alert);
    {
      std::lock_guard lock(p.mu);
      r.opened.insert(r.opened.end(), batch.begin(), batch.end());
      if (failed) r.failed = failed->error;
      p.in_end = end;
      p.in_errno = err;
      p.opening_done = last;
    }
    p.arrived.notify_all();
    if (last) {
      p.room_in.notify_all();  // the receiving thread stops too
      return;
    }
  }
}

void TlsStream::send_queued() {
  Pumps& p = *pumps_;
  for (;;) {
    {
      std::unique_lock lock(p.mu);
      p.queued.wait(lock, [&] { return !p.pending.empty() || p.stop; });
      if (p.stop) return;
    }
    {
      std::lock_guard send_lock(p.send_mu);
      std::lock_guard lock(p.mu);
      p.sending.clear();
      p.sending_at = 0;
      std::swap(p.sending, p.pending);
    }
    p.progress.notify_all();
    for (;;) {
      ssize_t n = 0;
      int err = 0;
      {
        std::lock_guard send_lock(p.send_mu);
        if (p.sending_at == p.sending.size()) break;  // close() may have sent the rest
        n = ::send(fd_, p.sending.data() + p.sending_at, p.sending.size() - p.sending_at, MSG_NOSIGNAL);
        if (n > 0) p.sending_at += static_cast<std::size_t>(n);
        else err = n < 0 ? errno : EPIPE;
      }
      if (n > 0) continue;
      if (!would_block(err)) {
        p.fail_sending(base::errno_error("write", err));
        return;
      }
      // Every wait is one without progress: the socket has taken nothing since the last one.
      auto ready = wait_ready(fd_, POLLOUT, std::chrono::steady_clock::now() + write_stall_limit_);
      if (ready && *ready) continue;
      if (!ready) {
        p.fail_sending(ready.error());
      } else {
        std::lock_guard lock(ssl_mu_);
        p.fail_sending(break_stalled(false));
      }
      return;
    }
  }
}

void TlsStream::send_now_and_shut_down() {
  if (!pumps_) {
    ::shutdown(fd_, SHUT_RDWR);
    return;
  }
  // What the socket takes at once of the batch under way and then of the queue, in order; the
  // shut-down under the same lock, so that the sender cannot start on a later batch between.
  Pumps& p = *pumps_;
  std::lock_guard send_lock(p.send_mu);
  for (int round = 0; round < 2; ++round) {
    while (p.sending_at < p.sending.size()) {
      ssize_t n = ::send(fd_, p.sending.data() + p.sending_at, p.sending.size() - p.sending_at,
                         MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n <= 0) break;
      p.sending_at += static_cast<std::size_t>(n);
    }
    if (p.sending_at < p.sending.size()) break;
    std::lock_guard queue(p.mu);
    p.sending.clear();
    p.sending_at = 0;
    std::swap(p.sending, p.pending);
  }
  ::shutdown(fd_, SHUT_RDWR);
}

}  // namespace crypto
