#include "tunnels/tunnel.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstring>

#include "base/bytes.h"
#include "base/fs.h"
#include "base/duration.h"
#include "base/log.h"
#include "base/thread.h"

namespace tunnels {

namespace {

constexpr std::size_t kToLocalBytes = 256 * 1024;
// One read from a local connection takes up to this many messages' worth, which go out in one
// write: at tunnel speeds a system call and a lock round per 16 KiB cost more than the cipher.
constexpr std::size_t kMessagesPerWrite = 32;
// A busy channel keeps up to this many batches on their way, so that a thread that is late to
// run (the machine's other work, a wake-up) leaves the others work to do instead of waiting;
// the tunnel's channels share kBatchPool, so that one busy channel leaves batches for others.
constexpr std::size_t kChannelBatches = 4;
constexpr std::size_t kBatchPool = 8;
// For the same reason a channel's reader is woken once for what one read of the connection
// brought, not for each message; but at least once this much is queued, so that it goes on
// writing while the loop reads.
constexpr std::size_t kAnnounceBytes = 512 * 1024;
// Channels reset by this end whose end the peer has not sent yet are remembered, so that their
// data is dropped quietly; beyond this many the oldest are forgotten.
constexpr std::size_t kMaxResetKept = 4 * kMaxChannels;

// The error of a thread the program could not start, as base::start_thread gives it.
base::Error no_thread(const char* what) {
  return base::Error::coded(std::string(base::kErrNoThread), std::string("cannot start a thread for ") + what);
}

void put_data_header(std::uint8_t* at, std::uint32_t id, std::size_t n) {
  at[0] = data;
  at[1] = 0;
  base::store_be32(at + 2, id);
  base::store_be16(at + 6, static_cast<std::uint16_t>(n));
}

}  // namespace

// ---- channel ----

channel::channel(logger l, tunnel* t, std::uint32_t channel_id, std::unique_ptr<TcpConn> c)
    : log(std::move(l)), owner(t), id(channel_id), conn(std::move(c)), packet_buffer(t->pool_, &t->held_) {}

channel::~channel() { release_place(); }

void channel::release_place() {
  if (placed_.exchange(false)) owner->live_channels_.fetch_sub(1);
}

std::size_t channel::write(std::span<const std::uint8_t> payload, base::Error* error) {
  const std::size_t messages = payload.empty() ? 1 : (payload.size() + PacketSize - 1) / PacketSize;
  out_.resize(messages * DataHeaderSize + payload.size());
  std::uint8_t* at = out_.data();
  for (std::size_t i = 0, offset = 0; i < messages; ++i) {
    const std::size_t n = std::min(PacketSize, payload.size() - offset);
    put_data_header(at, id, n);
    if (n > 0) std::memcpy(at + DataHeaderSize, payload.data() + offset, n);
    at += DataHeaderSize + n;
    offset += n;
  }
  auto r = owner->send(out_);
  if (!r) {
    if (error != nullptr) *error = r.error();
    return 0;
  }
  return payload.size();
}

void channel::forward_from_local() {
  // The local bytes are read straight into the payloads of consecutive data messages, each
  // whole one filling a TLS record, whose headers are filled in once the count is known. While
  // the sealing thread sends a batch, the next one is read.
  std::array<std::span<std::uint8_t>, kMessagesPerWrite> payloads;
  base::Result<void> sent;
  for (;;) {
    if (auto ready = conn->wait_readable(); !ready) {
      give_up(ready.error(), true);
      break;
    }
    auto batch = owner->take_batch(*this);
    if (!batch) {
      sent = base::fail(batch.error());
      break;
    }
    std::uint8_t* out = batch->get();
    for (std::size_t i = 0; i < kMessagesPerWrite; ++i) {
      payloads[i] = std::span(out + i * TLSRecordSize + DataHeaderSize, PacketSize);
    }
    auto n = conn->read_scattered(payloads);
    if (!n) {
      owner->give_back(std::move(*batch));
      give_up(n.error(), true);
      break;
    }
    if (*n == 0) {
      owner->give_back(std::move(*batch));
      if (!write_shut_ && conn->reset_by_peer()) give_up(base::errno_error("read", ECONNRESET), true);
      break;
    }
    const std::size_t messages = (*n + PacketSize - 1) / PacketSize;
    for (std::size_t i = 0; i < messages; ++i) {
      put_data_header(out + i * TLSRecordSize, id, std::min(PacketSize, *n - i * PacketSize));
    }
    owner->hand_over(*this, std::move(*batch), messages * DataHeaderSize + *n);
  }
  // Every batch is out (or dropped) before the end of the data.
  if (auto all = owner->wait_sealed(*this); sent && !all) sent = all;
  if (!sent && !reset_) {
    owner->log_.log_warning("error copying data to tunnel from channel %" PRIu32 ": %s\n", id, sent.error().text().c_str());
  }
  (void)conn->shutdown_read();
  // A reset channel was given up with a dialFailure already: the peer has no channel to end.
  if (!reset_) owner->send_id_message(closed, id);
}

void channel::forward_to_local() {
  // The bytes go from the buffer's chunks to the connection with no copy in between; a reader
  // that fell behind catches up with one write for many messages, up to this much at a time,
  // after which the chunks go back to the loop.
  std::array<std::span<const std::uint8_t>, 16> parts;
  for (;;) {
    bool eof = false;
    std::size_t count = packet_buffer.peek(parts, kToLocalBytes, eof);
    if (eof) break;
    std::size_t n = 0;
    for (std::size_t i = 0; i < count; ++i) n += parts[i].size();
    if (auto w = conn->write_all(std::span(parts).first(count)); !w) {
      // Nobody takes the channel's data any more: the message loop must not wait for it, and
      // the bytes this write held go back too.
      packet_buffer.discard();
      packet_buffer.consume(n);
      give_up(w.error(), false);
      break;
    }
    packet_buffer.consume(n);
  }
  write_shut_ = true;
  (void)conn->shutdown_write();
}

void channel::give_up(const base::Error& failed, bool reading) {
  // A connection this end has closed (a reset, the end of the tunnel) fails as closed, or as a
  // write into a connection shut down.
  if (reset_ || failed.code() == base::kErrClosed || owner->ended()) return;
  if (reading) {
    owner->log_.log_warning("error copying data to tunnel from channel %" PRIu32 ": %s\n", id, failed.text().c_str());
  } else {
    owner->log_.log_warning("error copying data to channel %" PRIu32 " from tunnel: %s\n", id, failed.text().c_str());
  }
  // A local end that reset its connection, or one a write can no longer reach, takes nothing
  // more: the peer is told to stop sending (dialFailure), and the channel's place and
  // descriptor are free as soon as its copy threads have ended. One that only shut its
  // sending side reads as the end of its data instead, and gets `closed`.
  owner->reset_channel(shared_from_this(), {});
}

void channel::close_local(bool reset) {
  if (auto r = reset ? conn->reset() : conn->close(); !r && !reset_) {
    owner->log_.log_warning("error closing local connection (channel %" PRIu32 "): %s\n", id, r.error().text().c_str());
  }
}

// ---- tunnel ----

tunnel::tunnel(std::shared_ptr<crypto::TlsStream> conn, std::shared_ptr<Firewall> firewall, logger log, Options options)
    : conn_(std::move(conn)),
      firewall_(std::move(firewall)),
      // A peer can provoke a line per message: its lines are limited.
      log_(log.limited()),
      options_(options),
      budget_(options.budget != nullptr ? *options.budget : InboundBudget::program()),
      held_(&budget_.held_) {}

tunnel::~tunnel() {
  // A tunnel that never served may still hold senders waiting for the version bytes.
  close_before_serve();
  copy_tasks_.join_all();
}

bool tunnel::close_before_serve() {
  {
    std::lock_guard lock(version_.mu);
    if (version_.serving) return false;
    version_.serving = true;  // a later serve() finds the connection closed and just ends
    closing_ = true;
    version_.state = tunnel_detail::VersionExchange::State::failed;
    version_.error = base::closed_error();
    version_.cv.notify_all();
  }
  (void)conn_->close();
  return true;
}

base::Result<void> tunnel::close() {
  closing_ = true;
  return conn_->close();
}

base::Result<void> tunnel::serve() {
  bool closed_early = false;
  {
    std::lock_guard lock(version_.mu);
    closed_early = version_.serving;
    version_.serving = true;
  }
  budget_.join(this);
  base::Result<void> result = closed_early ? base::fail(base::closed_error()) : run();
  end_of_tunnel();
  return result;
}

base::Result<void> tunnel::run() {
  // Bulk data both ways: receiving and sending the records on threads of their own lets the
  // loop open records and the copy threads seal them meanwhile.
  // A tunnel that cannot get its threads is refused whole: serve() ends with the error, and the
  // senders waiting for the version bytes get it too.
  base::Result<void> sent = conn_->start_pumps();
  auto mine = kProtocolVersion.bytes();
  if (sent) sent = conn_->write(mine);
  {
    std::lock_guard lock(version_.mu);
    if (sent) {
      version_.state = tunnel_detail::VersionExchange::State::sent;
      version_.sent = true;
    } else {
      version_.state = tunnel_detail::VersionExchange::State::failed;
      version_.error = sent.error();
    }
    version_.cv.notify_all();
  }
  if (!sent) return sent;

  std::array<std::uint8_t, 3> peer_bytes{};
  if (auto r = read_full(peer_bytes); !r) return r;
  SemVer peer = semver_from_bytes(peer_bytes);
  if (auto r = check_compatible(kProtocolVersion, peer, options_.is_server); !r) {
    return base::fail(base::Error::wrap(r.error(), "tunls: version mismatch"));
  }

  auto watcher = base::start_thread("a tunnel's watcher", [this, stop = watcher_stop_.get_token()] { watch(stop); });
  if (!watcher) return base::fail(watcher.error());
  watcher_ = std::move(*watcher);
  if (!copy_tasks_.spawn([this] { seal_outgoing(); })) return base::fail(no_thread("a tunnel's sending"));

  inbound_.scratch.resize(65535);
  std::array<std::uint8_t, 10> fixed{};
  for (;;) {
    std::uint8_t kind = 0;
    if (auto r = read_full(std::span(&kind, 1)); !r) return r;
    if (kind != data) announce();
    switch (kind) {
      case dial: {
        if (auto r = read_full(std::span(fixed).first(10)); !r) return r;
        handle_dial(base::load_be32(&fixed[0]), base::load_be16(&fixed[4]), base::load_be32(&fixed[6]));
        break;
      }
      case dialSuccess:
      case dialFailure:
      case closed: {
        if (auto r = read_full(std::span(fixed).first(4)); !r) return r;
        std::uint32_t id = base::load_be32(&fixed[0]);
        if (kind == dialSuccess) handle_dial_success(id);
        else if (kind == dialFailure) handle_dial_failure(id);
        else handle_closed(id);
        break;
      }
      case data: {
        if (auto r = read_full(std::span(fixed).first(7)); !r) return r;
        {
          std::lock_guard lock(table_.mu);
          table_.count_mod = Clock::now();
        }
        std::size_t length = base::load_be16(&fixed[5]);
        auto ch = data_channel(base::load_be32(&fixed[1]), length);
        if (ch != inbound_.unannounced) announce();
        // Read in place: the payload goes straight into the channel's buffer.
        std::span<std::uint8_t> room = ch ? room_for_data(ch, length) : std::span<std::uint8_t>{};
        if (room.empty()) {
          if (auto r = read_full(std::span(inbound_.scratch).first(length)); !r) return r;
          break;
        }
        if (auto r = read_full(room); !r) return r;
        ch->packet_buffer.commit(length, false);
        inbound_.unannounced_bytes += length;
        inbound_.unannounced = std::move(ch);
        if (inbound_.unannounced_bytes >= kAnnounceBytes) announce();
        break;
      }
      case tunnelClosing:
        log_.log_info("peer is closing");
        return conn_->close();
      default:
        // Reading on would take payload bytes for message kinds, so the tunnel ends here.
        base::logf("CODING ERROR: received bad message type (%d)", kind);
        return base::fail("tunls: protocol error: bad message type (" + std::to_string(kind) + ")");
    }
  }
}

void tunnel::end_of_tunnel() {
  done_.cancel();
  // From here no other tunnel resets a channel of this one.
  budget_.leave(this);
  inbound_.unannounced.reset();  // its buffer is closed below, which wakes its reader
  std::map<std::uint32_t, tunnel_detail::ChannelTable::Dropped> reset_channels;
  {
    std::lock_guard lock(table_.mu);
    reset_channels.swap(table_.reset_channels);
    table_.ended = true;
    table_.count = 0;
    table_.count_mod = Clock::now();
    for (auto& [id, ch] : table_.channels) {
      ch->close_local();
      ch->packet_buffer.close();
    }
    table_.channels.clear();
    for (auto& weak : table_.copying) {
      if (auto ch = weak.lock()) {
        (void)ch->conn->close();
        ch->packet_buffer.close();
      }
    }
    table_.copying.clear();
    table_.handed_resets.clear();
  }
  (void)conn_->close();
  {
    std::lock_guard lock(out_.mu);
    out_.ended = true;
  }
  out_.out_cv.notify_all();
  out_.batch_cv.notify_all();
  // Only now: a thread blocked writing to the connection is woken by its close.
  if (watcher_.joinable()) {
    watcher_stop_.request_stop();
    watcher_.join();
  }
  copy_tasks_.join_all();
  // The end of the tunnel is the end of the channels it had reset too.
  for (const auto& [id, dropped] : reset_channels) {
    if (dropped.messages > 0) {
      log_.log_info("channel %" PRIu32 ": dropped %" PRIu64 " bytes in %" PRIu64 " messages that came after its reset",
                    id, dropped.bytes, dropped.messages);
    }
  }
  log_.flush_dropped();
}

base::Result<void> tunnel::read_full(std::span<std::uint8_t> destination) {
  std::size_t got = 0;
  while (got < destination.size()) {
    auto n = conn_->read(destination.subspan(got), announce_);
    if (!n) return base::fail(n.error());
    if (*n == 0) {
      if (got == 0) return base::fail(base::Error::coded("eof", "EOF"));
      return base::fail(base::Error::coded("unexpected-eof", "unexpected EOF"));
    }
    got += *n;
  }
  return {};
}

base::Result<void> tunnel::send(std::span<const std::uint8_t> message,
                                std::optional<std::chrono::steady_clock::time_point> deadline) {
  if (!version_.sent) {
    std::unique_lock lock(version_.mu);
    auto out = [&] { return version_.state != tunnel_detail::VersionExchange::State::pending; };
    if (deadline) {
      if (!version_.cv.wait_until(lock, *deadline, out)) return base::fail("write: timeout exceeded");
    } else {
      version_.cv.wait(lock, out);
    }
    if (version_.state == tunnel_detail::VersionExchange::State::failed) return base::fail(version_.error);
  }
  return deadline ? conn_->write(message, *deadline) : conn_->write(message);
}

base::Result<tunnel::Batch> tunnel::take_batch(channel& ch) {
  std::unique_lock lock(out_.mu);
  auto over = [&] { return out_.failed.has_value() || out_.ended; };
  ch.sealed_.wait(lock, [&] { return ch.in_flight_ < kChannelBatches || over(); });
  out_.batch_cv.wait(lock, [&] { return !out_.free.empty() || out_.made < kBatchPool || over(); });
  if (out_.failed) return base::fail(*out_.failed);
  if (out_.ended) return base::fail(base::closed_error());
  if (!out_.free.empty()) {
    Batch b = std::move(out_.free.back());
    out_.free.pop_back();
    return b;
  }
  ++out_.made;
  lock.unlock();
  return std::make_unique_for_overwrite<std::uint8_t[]>(kMessagesPerWrite * TLSRecordSize);
}

void tunnel::give_back(Batch batch) {
  {
    std::lock_guard lock(out_.mu);
    out_.free.push_back(std::move(batch));
  }
  out_.batch_cv.notify_one();
}

void tunnel::hand_over(channel& ch, Batch batch, std::size_t size) {
  {
    std::lock_guard lock(out_.mu);
    // The sealing thread may have gone already: nothing would send the batch or count it down.
    if (out_.ended) {
      out_.free.push_back(std::move(batch));
      return;
    }
    out_.queue.push_back({&ch, std::move(batch), size});
    ++ch.in_flight_;
  }
  out_.out_cv.notify_one();
}

void tunnel::seal_outgoing() {
  std::unique_lock lock(out_.mu);
  for (;;) {
    out_.out_cv.wait(lock, [&] { return !out_.queue.empty() || out_.ended; });
    if (out_.queue.empty()) return;
    tunnel_detail::OutgoingBatches::Outgoing o = std::move(out_.queue.front());
    out_.queue.pop_front();
    if (!out_.failed && !out_.ended) {
      lock.unlock();
      auto r = send(std::span<const std::uint8_t>(o.batch.get(), o.size));
      lock.lock();
      if (!r && !out_.failed) {
        out_.failed = r.error();
        out_.batch_cv.notify_all();
      }
    }
    out_.free.push_back(std::move(o.batch));
    out_.batch_cv.notify_one();
    --o.ch->in_flight_;
    o.ch->sealed_.notify_all();
  }
}

base::Result<void> tunnel::wait_sealed(channel& ch) {
  std::unique_lock lock(out_.mu);
  // The sealing thread counts down every batch, dropped ones too, so this wait ends.
  ch.sealed_.wait(lock, [&] { return ch.in_flight_ == 0; });
  if (out_.failed) return base::fail(*out_.failed);
  return {};
}

void tunnel::announce() {
  if (!inbound_.unannounced) return;
  inbound_.unannounced->packet_buffer.wake_reader();
  inbound_.unannounced.reset();
  inbound_.unannounced_bytes = 0;
}

void tunnel::send_id_message(MessageKind kind, std::uint32_t id,
                             std::optional<std::chrono::steady_clock::time_point> deadline) {
  std::array<std::uint8_t, 5> m{};
  m[0] = kind;
  base::store_be32(&m[1], id);
  (void)send(m, deadline);
}

void tunnel::send_tunnel_closing_notification() {
  // A courtesy: closing must not wait for a peer that does not read, nor behind a writer stuck
  // on one.
  std::uint8_t m = tunnelClosing;
  (void)send(std::span(&m, 1), std::chrono::steady_clock::now() + kClosingNoticeWait);
}

void tunnel::forward(std::unique_ptr<TcpConn> local, std::uint32_t id, std::uint16_t port, std::uint32_t timeout_ns) {
  {
    std::lock_guard lock(table_.mu);
    if (table_.ended) {
      (void)local->close();
      return;
    }
    if (!reserve_channel()) {
      log_.log_warning("channel %" PRIu32 " refused: the tunnel already holds %zu channels\n", id, kMaxChannels);
      (void)local->close();
      return;
    }
    add_channel(std::make_shared<channel>(logger{}, this, id, std::move(local)));
  }
  std::array<std::uint8_t, 11> m{};
  m[0] = dial;
  base::store_be32(&m[1], id);
  base::store_be16(&m[5], port);
  base::store_be32(&m[7], timeout_ns);
  (void)send(m);
}

void tunnel::handle_dial(std::uint32_t id, std::uint16_t port, std::uint32_t timeout_ns) {
  log_.log_debug("received dial request [cid: %" PRIu32 ", port: %d, timeout: %" PRIu32 "]", id, port, timeout_ns);
  if (!firewall_->access_allowed(port)) {
    log_.log_warning("peer tried to forward to forbidden port (%d)\n", port);
    send_id_message(dialFailure, id);
    return;
  }
  if (has_channel(id)) {
    // Replacing it would orphan a live connection; ids are the dialling end's to keep apart.
    log_.log_warning("peer dialled channel %" PRIu32 ", which is still open\n", id);
    send_id_message(dialFailure, id);
    return;
  }
  if (!reserve_channel()) {
    log_.log_warning("peer dialled channel %" PRIu32 " while the tunnel holds %zu channels\n", id, kMaxChannels);
    send_id_message(dialFailure, id);
    return;
  }
  auto local = dial_tcp("localhost", port, std::chrono::nanoseconds(timeout_ns));
  if (!local) {
    live_channels_.fetch_sub(1);
    log_.log_warning("error dialing %d: %s\n", port, local.error().text().c_str());
    send_id_message(dialFailure, id);
    return;
  }
  auto ch = std::make_shared<channel>(log_, this, id, std::move(*local));
  {
    std::lock_guard lock(table_.mu);
    add_channel(ch);
  }
  send_id_message(dialSuccess, id);
  start_copying(ch);
}

void tunnel::handle_dial_success(std::uint32_t id) {
  log_.log_debug("received dial success reply [cid: %" PRIu32 "]", id);
  if (!has_channel(id) && is_reset_channel(id)) return;
  auto ch = get_channel(id, "CODING ERROR: received dial success for channel not in map");
  if (ch) start_copying(ch);
}

void tunnel::handle_dial_failure(std::uint32_t id) {
  log_.log_debug("received dial failure reply [cid: %" PRIu32 "]", id);
  if (!has_channel(id) && end_reset_channel(id)) return;
  if (!has_channel(id)) {
    // The peer's data had ended, and this end was still sending: it gives that up too.
    if (auto sending = copying_channel(id)) {
      end_channel(sending, true);
      return;
    }
  }
  auto ch = get_channel(id, "CODING ERROR: received dial failure for channel not in map");
  if (!ch) return;
  // After a dial success the peer has given the channel up: it reset its own side, so what it
  // cut must reach this side's application as a reset, never as a whole stream.
  end_channel(ch, ch->copying_);
}

std::shared_ptr<channel> tunnel::data_channel(std::uint32_t id, std::size_t length) {
  {
    std::lock_guard lock(table_.mu);
    if (auto it = table_.channels.find(id); it != table_.channels.end()) return it->second;
    if (auto it = table_.reset_channels.find(id); it != table_.reset_channels.end()) {
      it->second.bytes += length;
      ++it->second.messages;
      return nullptr;
    }
  }
  log_.log_error("CODING ERROR: received data for channel not in map");
  return nullptr;
}

void tunnel::reset_channel(const std::shared_ptr<channel>& ch, const std::string& why, bool bounded_notice) {
  if (ch->reset_.exchange(true)) return;
  std::optional<std::pair<std::uint32_t, tunnel_detail::ChannelTable::Dropped>> forgotten;
  bool tell_peer = false;
  {
    std::lock_guard lock(table_.mu);
    auto it = table_.channels.find(ch->id);
    // Only while the peer has not ended it does more data come for it.
    if (it != table_.channels.end() && it->second == ch) {
      tell_peer = !table_.ended;
      table_.channels.erase(it);
      --table_.count;
      table_.count_mod = Clock::now();
      if (!table_.ended) {
        if (table_.reset_channels.size() >= kMaxResetKept) {
          forgotten = *table_.reset_channels.begin();
          table_.reset_channels.erase(table_.reset_channels.begin());
        }
        table_.reset_channels[ch->id] = {};
      }
    }
  }
  if (!why.empty()) log_.log_warning("channel %" PRIu32 ": %s; resetting it\n", ch->id, why.c_str());
  if (forgotten && forgotten->second.messages > 0) {
    log_.log_info("channel %" PRIu32 ": dropped %" PRIu64 " bytes in %" PRIu64 " messages that came after its reset",
                  forgotten->first, forgotten->second.bytes, forgotten->second.messages);
  }
  // The peer gives a channel up on a dialFailure after its dialSuccess: without it, its end of the
  // channel would go on sending into nothing and keep its place for good.
  if (tell_peer) {
    send_id_message(dialFailure, ch->id,
                    bounded_notice ? std::optional(std::chrono::steady_clock::now() + kGiveUpWait) : std::nullopt);
  }
  // The connection is reset before its writer is let go: a writer that ends sends an end of
  // stream unless the connection is closed already, and the reader would take that for whole.
  ch->close_local(true);
  ch->packet_buffer.discard();
  if (!ch->copying_) ch->release_place();
}

bool tunnel::end_reset_channel(std::uint32_t id) {
  tunnel_detail::ChannelTable::Dropped dropped;
  {
    std::lock_guard lock(table_.mu);
    auto it = table_.reset_channels.find(id);
    if (it == table_.reset_channels.end()) return false;
    dropped = it->second;
    table_.reset_channels.erase(it);
  }
  if (dropped.messages > 0) {
    log_.log_info("channel %" PRIu32 ": dropped %" PRIu64 " bytes in %" PRIu64 " messages that came after its reset", id,
                  dropped.bytes, dropped.messages);
  }
  return true;
}

void tunnel::handle_closed(std::uint32_t id) {
  log_.log_debug("notified that remote channel closed [cid: %" PRIu32 "]", id);
  if (!has_channel(id) && end_reset_channel(id)) return;
  auto ch = get_channel(id, "CODING ERROR: received close notification for nonexistent channel");
  if (!ch) return;
  ch->packet_buffer.close();
  rem_channel(id);
  // A channel still waiting for its dial answer has no copy thread that would end its
  // local connection.
  if (!ch->copying_) {
    ch->release_place();
    ch->close_local();
  }
}

void tunnel::start_copying(const std::shared_ptr<channel>& ch) {
  if (ch->copying_.exchange(true)) {
    log_.log_error("CODING ERROR: received dial success for channel already connected; ending channel %" PRIu32, ch->id);
    end_channel(ch, false);
    return;
  }
  {
    std::lock_guard lock(table_.mu);
    std::erase_if(table_.copying, [](const auto& weak) { return weak.expired(); });
    table_.copying.push_back(ch);
  }
  // A channel that cannot get both its threads is refused whole: reset, which ends the one
  // that runs, and given up to the peer.
  if (!copy_tasks_.spawn([ch] { ch->forward_from_local(); }) || !copy_tasks_.spawn([ch] { ch->forward_to_local(); })) {
    reset_channel(ch, no_thread("its copying").text());
  }
}

void tunnel::end_channel(const std::shared_ptr<channel>& ch, bool reset) {
  rem_channel(ch);
  ch->packet_buffer.close();
  // Copy threads still hold a running channel's place until they end.
  if (!ch->copying_) ch->release_place();
  ch->close_local(reset);
}

bool tunnel::reserve_channel() {
  std::size_t n = live_channels_.load();
  do {
    if (n >= kMaxChannels) return false;
  } while (!live_channels_.compare_exchange_weak(n, n + 1));
  return true;
}

void tunnel::add_channel(std::shared_ptr<channel> ch) {
  std::uint32_t id = ch->id;
  table_.reset_channels.erase(id);  // a new channel under the id of one reset long ago
  table_.channels[id] = std::move(ch);
  ++table_.count;
  table_.count_mod = Clock::now();
}

void tunnel::rem_channel(std::uint32_t id) {
  std::lock_guard lock(table_.mu);
  if (table_.channels.erase(id) == 0) return;
  --table_.count;
  table_.count_mod = Clock::now();
}

void tunnel::rem_channel(const std::shared_ptr<channel>& ch) {
  std::lock_guard lock(table_.mu);
  auto it = table_.channels.find(ch->id);
  if (it == table_.channels.end() || it->second != ch) return;
  table_.channels.erase(it);
  --table_.count;
  table_.count_mod = Clock::now();
}

std::shared_ptr<channel> tunnel::get_channel(std::uint32_t id, const char* missing_text) {
  {
    std::lock_guard lock(table_.mu);
    auto it = table_.channels.find(id);
    if (it != table_.channels.end()) return it->second;
  }
  log_.log_error("%s", missing_text);
  return nullptr;
}

std::shared_ptr<channel> tunnel::copying_channel(std::uint32_t id) const {
  std::lock_guard lock(table_.mu);
  for (const auto& weak : table_.copying) {
    auto ch = weak.lock();
    if (ch && ch->id == id && !ch->reset_) return ch;
  }
  return nullptr;
}

bool tunnel::has_channel(std::uint32_t id) const {
  std::lock_guard lock(table_.mu);
  return table_.channels.contains(id);
}

std::size_t tunnel::inbound_queued(std::uint32_t id) const {
  std::lock_guard lock(table_.mu);
  auto it = table_.channels.find(id);
  return it == table_.channels.end() ? 0 : it->second->packet_buffer.queued();
}

std::size_t tunnel::inbound_held(std::uint32_t id) const {
  std::lock_guard lock(table_.mu);
  auto it = table_.channels.find(id);
  return it == table_.channels.end() ? 0 : it->second->packet_buffer.held();
}

std::size_t tunnel::channel_count() const {
  std::lock_guard lock(table_.mu);
  return table_.count;
}

bool tunnel::stale() {
  std::lock_guard lock(table_.mu);
  return table_.count == 0 && Clock::now() - table_.count_mod > options_.max_stale_duration;
}

bool tunnel::is_reset_channel(std::uint32_t id) const {
  std::lock_guard lock(table_.mu);
  return table_.reset_channels.contains(id);
}

void tunnel::watch(std::stop_token stop) {
  const bool watch_stale = options_.max_stale_duration.count() > 0;
  const auto stale_every = options_.poll_stale_interval.count() > 0 ? options_.poll_stale_interval
                                                                    : std::chrono::nanoseconds(std::chrono::seconds(60));
  // The meters are sampled a few times a window, so that a look one window back reaches at
  // most one sample period further.
  const auto meter_every =
      std::max<std::chrono::nanoseconds>(options_.limits.drain_window / DrainMeter::kSamplesPerWindow,
                                         std::chrono::milliseconds(5));
  auto next_stale = Clock::now() + stale_every;
  auto next_meter = Clock::now() + meter_every;
  while (!stop.stop_requested()) {
    const auto next = watch_stale ? std::min(next_stale, next_meter) : next_meter;
    std::vector<std::pair<std::shared_ptr<channel>, std::string>> handed;
    {
      std::unique_lock lock(table_.mu);
      table_.watch_cv.wait_until(lock, stop, next, [&] { return !table_.handed_resets.empty(); });
      handed.swap(table_.handed_resets);
    }
    if (stop.stop_requested()) return;
    // Resets another tunnel's loop found due at the program's bound: the peer is told within
    // kGiveUpWait or not at all, so that the watcher never waits on it.
    for (const auto& [ch, why] : handed) reset_channel(ch, why, true);
    const auto now = Clock::now();
    if (now >= next_meter) {
      meter_channels();
      next_meter += meter_every;
      if (next_meter < now) next_meter = now + meter_every;
    }
    if (watch_stale && now >= next_stale) {
      if (stale()) {
        send_tunnel_closing_notification();
        (void)close();
        return;
      }
      next_stale += stale_every;
    }
  }
}

}  // namespace tunnels
