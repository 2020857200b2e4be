#include "tunnels/tunnel.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>

#include "base/bytes.h"
#include "base/duration.h"
#include "base/log.h"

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
      if (!reset_) owner->log_.log_warning("error copying data to tunnel from channel %" PRIu32 ": %s\n", id, ready.error().text().c_str());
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
      if (!reset_) owner->log_.log_warning("error copying data to tunnel from channel %" PRIu32 ": %s\n", id, n.error().text().c_str());
      owner->give_back(std::move(*batch));
      break;
    }
    if (*n == 0) {
      owner->give_back(std::move(*batch));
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
      if (!reset_) owner->log_.log_warning("error copying data to channel %" PRIu32 " from tunnel: %s\n", id, w.error().text().c_str());
      // Nobody takes the channel's data any more: the message loop must not wait for it.
      packet_buffer.discard();
      break;
    }
    packet_buffer.consume(n);
  }
  (void)conn->shutdown_write();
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
      held_(&budget_.held_),
      channel_count_mod_(Clock::now()) {}

tunnel::~tunnel() {
  // A tunnel that never served may still hold senders waiting for the version bytes.
  close_before_serve();
  copy_tasks_.join_all();
}

bool tunnel::close_before_serve() {
  {
    std::lock_guard lock(version_mu_);
    if (serving_) return false;
    serving_ = true;  // a later serve() finds the connection closed and just ends
    version_state_ = VersionState::failed;
    version_error_ = base::closed_error();
    version_cv_.notify_all();
  }
  (void)conn_->close();
  return true;
}

base::Result<void> tunnel::close() { return conn_->close(); }

base::Result<void> tunnel::serve() {
  bool closed_early = false;
  {
    std::lock_guard lock(version_mu_);
    closed_early = serving_;
    serving_ = true;
  }
  budget_.join(this);
  base::Result<void> result = closed_early ? base::fail(base::closed_error()) : run();
  end_of_tunnel();
  return result;
}

base::Result<void> tunnel::run() {
  // Bulk data both ways: receiving and sending the records on threads of their own lets the
  // loop open records and the copy threads seal them meanwhile.
  conn_->start_pumps();
  auto mine = kProtocolVersion.bytes();
  auto sent = conn_->write(mine);
  {
    std::lock_guard lock(version_mu_);
    if (sent) {
      version_state_ = VersionState::sent;
      version_sent_ = true;
    } else {
      version_state_ = VersionState::failed;
      version_error_ = sent.error();
    }
    version_cv_.notify_all();
  }
  if (!sent) return sent;

  std::array<std::uint8_t, 3> peer_bytes{};
  if (auto r = read_full(peer_bytes); !r) return r;
  SemVer peer = semver_from_bytes(peer_bytes);
  if (auto r = check_compatible(kProtocolVersion, peer, options_.is_server); !r) {
    return base::fail(base::Error::wrap(r.error(), "tunls: version mismatch"));
  }

  watcher_ = std::jthread([this](std::stop_token stop) { watch(stop); });
  copy_tasks_.spawn([this] { seal_outgoing(); });

  scratch_.resize(65535);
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
          std::lock_guard lock(mu_);
          channel_count_mod_ = Clock::now();
        }
        std::size_t length = base::load_be16(&fixed[5]);
        auto ch = data_channel(base::load_be32(&fixed[1]), length);
        if (ch != unannounced_) announce();
        // Read in place: the payload goes straight into the channel's buffer.
        std::span<std::uint8_t> room = ch ? room_for_data(ch, length) : std::span<std::uint8_t>{};
        if (room.empty()) {
          if (auto r = read_full(std::span(scratch_).first(length)); !r) return r;
          break;
        }
        if (auto r = read_full(room); !r) return r;
        ch->packet_buffer.commit(length, false);
        unannounced_bytes_ += length;
        unannounced_ = std::move(ch);
        if (unannounced_bytes_ >= kAnnounceBytes) announce();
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
  unannounced_.reset();  // its buffer is closed below, which wakes its reader
  std::map<std::uint32_t, Dropped> reset_channels;
  {
    std::lock_guard lock(mu_);
    reset_channels.swap(reset_channels_);
    ended_ = true;
    channel_count_ = 0;
    channel_count_mod_ = Clock::now();
    for (auto& [id, ch] : channels_) {
      ch->close_local();
      ch->packet_buffer.close();
    }
    channels_.clear();
    for (auto& weak : copying_channels_) {
      if (auto ch = weak.lock()) {
        (void)ch->conn->close();
        ch->packet_buffer.close();
      }
    }
    copying_channels_.clear();
  }
  (void)conn_->close();
  {
    std::lock_guard lock(out_mu_);
    out_ended_ = true;
  }
  out_cv_.notify_all();
  batch_cv_.notify_all();
  // Only now: a thread blocked writing to the connection is woken by its close.
  if (watcher_.joinable()) {
    watcher_.request_stop();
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
  if (!version_sent_) {
    std::unique_lock lock(version_mu_);
    auto out = [&] { return version_state_ != VersionState::pending; };
    if (deadline) {
      if (!version_cv_.wait_until(lock, *deadline, out)) return base::fail("write: timeout exceeded");
    } else {
      version_cv_.wait(lock, out);
    }
    if (version_state_ == VersionState::failed) return base::fail(version_error_);
  }
  return deadline ? conn_->write(message, *deadline) : conn_->write(message);
}

base::Result<tunnel::Batch> tunnel::take_batch(channel& ch) {
  std::unique_lock lock(out_mu_);
  auto over = [&] { return out_failed_.has_value() || out_ended_; };
  ch.sealed_.wait(lock, [&] { return ch.in_flight_ < kChannelBatches || over(); });
  batch_cv_.wait(lock, [&] { return !free_batches_.empty() || batches_made_ < kBatchPool || over(); });
  if (out_failed_) return base::fail(*out_failed_);
  if (out_ended_) return base::fail(base::closed_error());
  if (!free_batches_.empty()) {
    Batch b = std::move(free_batches_.back());
    free_batches_.pop_back();
    return b;
  }
  ++batches_made_;
  lock.unlock();
  return std::make_unique_for_overwrite<std::uint8_t[]>(kMessagesPerWrite * TLSRecordSize);
}

void tunnel::give_back(Batch batch) {
  {
    std::lock_guard lock(out_mu_);
    free_batches_.push_back(std::move(batch));
  }
  batch_cv_.notify_one();
}

void tunnel::hand_over(channel& ch, Batch batch, std::size_t size) {
  {
    std::lock_guard lock(out_mu_);
    // The sealing thread may have gone already: nothing would send the batch or count it down.
    if (out_ended_) {
      free_batches_.push_back(std::move(batch));
      return;
    }
    outgoing_.push_back({&ch, std::move(batch), size});
    ++ch.in_flight_;
  }
  out_cv_.notify_one();
}

void tunnel::seal_outgoing() {
  std::unique_lock lock(out_mu_);
  for (;;) {
    out_cv_.wait(lock, [&] { return !outgoing_.empty() || out_ended_; });
    if (outgoing_.empty()) return;
    Outgoing o = std::move(outgoing_.front());
    outgoing_.pop_front();
    if (!out_failed_ && !out_ended_) {
      lock.unlock();
      auto r = send(std::span<const std::uint8_t>(o.batch.get(), o.size));
      lock.lock();
      if (!r && !out_failed_) {
        out_failed_ = r.error();
        batch_cv_.notify_all();
      }
    }
    free_batches_.push_back(std::move(o.batch));
    batch_cv_.notify_one();
    --o.ch->in_flight_;
    o.ch->sealed_.notify_all();
  }
}

base::Result<void> tunnel::wait_sealed(channel& ch) {
  std::unique_lock lock(out_mu_);
  // The sealing thread counts down every batch, dropped ones too, so this wait ends.
  ch.sealed_.wait(lock, [&] { return ch.in_flight_ == 0; });
  if (out_failed_) return base::fail(*out_failed_);
  return {};
}

void tunnel::announce() {
  if (!unannounced_) return;
  unannounced_->packet_buffer.wake_reader();
  unannounced_.reset();
  unannounced_bytes_ = 0;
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
    std::lock_guard lock(mu_);
    if (ended_) {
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
    std::lock_guard lock(mu_);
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
  auto ch = get_channel(id, "CODING ERROR: received dial failure for channel not in map");
  if (!ch) return;
  // After a dial success the peer has given the channel up: it reset its own side, so what it
  // cut must reach this side's application as a reset, never as a whole stream.
  end_channel(ch, ch->copying_);
}

std::shared_ptr<channel> tunnel::data_channel(std::uint32_t id, std::size_t length) {
  {
    std::lock_guard lock(mu_);
    if (auto it = channels_.find(id); it != channels_.end()) return it->second;
    if (auto it = reset_channels_.find(id); it != reset_channels_.end()) {
      it->second.bytes += length;
      ++it->second.messages;
      return nullptr;
    }
  }
  log_.log_error("CODING ERROR: received data for channel not in map");
  return nullptr;
}

std::span<std::uint8_t> tunnel::room_for_data(const std::shared_ptr<channel>& ch, std::size_t length) {
  if (length == 0) return {};  // an empty payload is never seen by the reader
  Buffer& b = ch->packet_buffer;
  if (b.needs_chunk(length)) {
    // One chunk is always allowed, whatever the bound.
    if (const std::size_t held = b.held(); held > 0 && held + kChunkCost > options_.limits.max_held) {
      reset_channel(ch, "local connection has not taken the " + std::to_string(b.queued()) + " bytes it holds");
      return {};
    }
    if (!make_room(ch)) return {};
  }
  return b.reserve(length);
}

bool tunnel::make_room(const std::shared_ptr<channel>& ch) {
  // Each reset takes a channel out of the table, so these end.
  while (held_.value() + kChunkCost > options_.limits.tunnel_max_held) {
    auto largest = largest_channel();
    if (!largest) break;
    reset_channel(largest, "the tunnel's channels hold " + std::to_string(held_.value()) + " bytes, this one the most (" +
                               std::to_string(largest->packet_buffer.held()) + ")");
    if (largest == ch) return false;
  }
  while (budget_.held() + kChunkCost > budget_.limit()) {
    bool was_it = false;
    if (!budget_.reset_largest(this, ch->id, was_it)) break;
    if (was_it) return false;
  }
  return true;
}

std::vector<std::shared_ptr<channel>> tunnel::holding_channels() const {
  // The table's channels, and those the peer has ended whose reader may still hold data.
  std::lock_guard lock(mu_);
  std::vector<std::shared_ptr<channel>> all;
  all.reserve(channels_.size() + copying_channels_.size());
  for (const auto& [id, ch] : channels_) {
    if (!ch->reset_) all.push_back(ch);
  }
  for (const auto& weak : copying_channels_) {
    auto ch = weak.lock();
    if (!ch || ch->reset_) continue;
    if (auto it = channels_.find(ch->id); it != channels_.end() && it->second == ch) continue;  // listed above
    all.push_back(std::move(ch));
  }
  return all;
}

std::shared_ptr<channel> tunnel::largest_channel() const {
  std::shared_ptr<channel> largest;
  std::size_t most = 0;
  for (auto& ch : holding_channels()) {
    std::size_t held = ch->packet_buffer.held();
    if (held > most) {
      most = held;
      largest = std::move(ch);
    }
  }
  return largest;
}

void tunnel::reset_channel(const std::shared_ptr<channel>& ch, const std::string& why, bool for_another) {
  if (ch->reset_.exchange(true)) return;
  std::optional<std::pair<std::uint32_t, Dropped>> forgotten;
  bool tell_peer = false;
  {
    std::lock_guard lock(mu_);
    auto it = channels_.find(ch->id);
    // Only while the peer has not ended it does more data come for it.
    if (it != channels_.end() && it->second == ch) {
      tell_peer = !ended_;
      channels_.erase(it);
      --channel_count_;
      channel_count_mod_ = Clock::now();
      if (!ended_) {
        if (reset_channels_.size() >= kMaxResetKept) {
          forgotten = *reset_channels_.begin();
          reset_channels_.erase(reset_channels_.begin());
        }
        reset_channels_[ch->id] = {};
      }
    }
  }
  log_.log_warning("channel %" PRIu32 ": %s; resetting it\n", ch->id, why.c_str());
  if (forgotten && forgotten->second.messages > 0) {
    log_.log_info("channel %" PRIu32 ": dropped %" PRIu64 " bytes in %" PRIu64 " messages that came after its reset",
                  forgotten->first, forgotten->second.bytes, forgotten->second.messages);
  }
  // The peer gives a channel up on a dialFailure after its dialSuccess: without it, its end of the
  // channel would go on sending into nothing and keep its place for good.
  if (tell_peer) {
    send_id_message(dialFailure, ch->id,
                    for_another ? std::optional(std::chrono::steady_clock::now() + kGiveUpWait) : std::nullopt);
  }
  // The connection is reset before its writer is let go: a writer that ends sends an end of
  // stream unless the connection is closed already, and the reader would take that for whole.
  ch->close_local(true);
  ch->packet_buffer.discard();
  if (!ch->copying_) ch->release_place();
}

bool tunnel::end_reset_channel(std::uint32_t id) {
  Dropped dropped;
  {
    std::lock_guard lock(mu_);
    auto it = reset_channels_.find(id);
    if (it == reset_channels_.end()) return false;
    dropped = it->second;
    reset_channels_.erase(it);
  }
  if (dropped.messages > 0) {
    log_.log_info("channel %" PRIu32 ": dropped %" PRIu64 " bytes in %" PRIu64 " messages that came after its reset", id,
                  dropped.bytes, dropped.messages);
  }
  return true;
}

void tunnel::check_draining() {
  const auto now = Clock::now();
  for (const auto& ch : holding_channels()) {
    auto p = ch->packet_buffer.progress();
    if (p.taken >= ch->drain_target_) {
      // All that was queued at the last look has been taken: look again from here.
      ch->drain_target_ = p.committed;
      ch->drain_since_ = now;
    } else if (now - ch->drain_since_ >= options_.limits.max_stall) {
      reset_channel(ch, "local connection has not taken within " + base::format_duration(options_.limits.max_stall) +
                            " what it held (" + std::to_string(ch->packet_buffer.queued()) + " bytes queued)");
    }
  }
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
    std::lock_guard lock(mu_);
    std::erase_if(copying_channels_, [](const auto& weak) { return weak.expired(); });
    copying_channels_.push_back(ch);
  }
  copy_tasks_.spawn([ch] { ch->forward_from_local(); });
  copy_tasks_.spawn([ch] { ch->forward_to_local(); });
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
  reset_channels_.erase(id);  // a new channel under the id of one reset long ago
  channels_[id] = std::move(ch);
  ++channel_count_;
  channel_count_mod_ = Clock::now();
}

void tunnel::rem_channel(std::uint32_t id) {
  std::lock_guard lock(mu_);
  if (channels_.erase(id) == 0) return;
  --channel_count_;
  channel_count_mod_ = Clock::now();
}

void tunnel::rem_channel(const std::shared_ptr<channel>& ch) {
  std::lock_guard lock(mu_);
  auto it = channels_.find(ch->id);
  if (it == channels_.end() || it->second != ch) return;
  channels_.erase(it);
  --channel_count_;
  channel_count_mod_ = Clock::now();
}

std::shared_ptr<channel> tunnel::get_channel(std::uint32_t id, const char* missing_text) {
  {
    std::lock_guard lock(mu_);
    auto it = channels_.find(id);
    if (it != channels_.end()) return it->second;
  }
  log_.log_error("%s", missing_text);
  return nullptr;
}

bool tunnel::has_channel(std::uint32_t id) const {
  std::lock_guard lock(mu_);
  return channels_.contains(id);
}

std::size_t tunnel::inbound_queued(std::uint32_t id) const {
  std::lock_guard lock(mu_);
  auto it = channels_.find(id);
  return it == channels_.end() ? 0 : it->second->packet_buffer.queued();
}

std::size_t tunnel::inbound_held(std::uint32_t id) const {
  std::lock_guard lock(mu_);
  auto it = channels_.find(id);
  return it == channels_.end() ? 0 : it->second->packet_buffer.held();
}

std::size_t tunnel::channel_count() const {
  std::lock_guard lock(mu_);
  return channel_count_;
}

bool tunnel::stale() {
  std::lock_guard lock(mu_);
  return channel_count_ == 0 && Clock::now() - channel_count_mod_ > options_.max_stale_duration;
}

bool tunnel::is_reset_channel(std::uint32_t id) const {
  std::lock_guard lock(mu_);
  return reset_channels_.contains(id);
}

void tunnel::watch(std::stop_token stop) {
  const bool watch_stale = options_.max_stale_duration.count() > 0;
  const auto stale_every = options_.poll_stale_interval.count() > 0 ? options_.poll_stale_interval
                                                                    : std::chrono::nanoseconds(std::chrono::seconds(60));
  // A channel is looked at a few times within its limit, so that it is reset soon after it.
  const auto drain_every = std::max<std::chrono::nanoseconds>(options_.limits.max_stall / 4, std::chrono::milliseconds(10));
  auto next_stale = Clock::now() + stale_every;
  auto next_drain = Clock::now() + drain_every;
  while (!stop.stop_requested()) {
    auto next = watch_stale ? std::min(next_stale, next_drain) : next_drain;
    if (done_.wait_for(std::max<std::chrono::nanoseconds>(next - Clock::now(), std::chrono::nanoseconds(0)))) return;
    const auto now = Clock::now();
    if (now >= next_drain) {
      check_draining();
      next_drain += drain_every;
      if (next_drain < now) next_drain = now + drain_every;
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

// ---- the budget shared by tunnels ----

InboundBudget& InboundBudget::program() {
  static InboundBudget budget(kProgramInboundLimit);
  return budget;
}

void InboundBudget::join(tunnel* t) {
  std::lock_guard lock(mu_);
  tunnels_.push_back(t);
}

void InboundBudget::leave(tunnel* t) {
  std::lock_guard lock(mu_);
  std::erase(tunnels_, t);
}

bool InboundBudget::reset_largest(const tunnel* for_tunnel, std::uint32_t for_id, bool& was_it) {
  std::lock_guard lock(mu_);
  tunnel* owner = nullptr;
  std::shared_ptr<channel> largest;
  std::size_t most = 0;
  for (tunnel* t : tunnels_) {
    auto ch = t->largest_channel();
    if (!ch) continue;
    std::size_t held = ch->packet_buffer.held();
    if (held > most) {
      most = held;
      largest = std::move(ch);
      owner = t;
    }
  }
  if (!largest) return false;
  was_it = owner == for_tunnel && largest->id == for_id;
  owner->reset_channel(largest,
                       "the program's tunnels hold " + std::to_string(held()) + " bytes, this channel the most (" +
                           std::to_string(most) + ")",
                       owner != for_tunnel);
  return true;
}

}  // namespace tunnels
