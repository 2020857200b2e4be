#include "tunnels/tunnel.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>

#include "base/bytes.h"
#include "base/duration.h"
#include "base/log.h"

namespace tunnels {

namespace {

void put32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}
void put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
std::uint16_t get16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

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

void put_data_header(std::uint8_t* at, std::uint32_t id, std::size_t n) {
  at[0] = data;
  at[1] = 0;
  put32(at + 2, id);
  put16(at + 6, static_cast<std::uint16_t>(n));
}

}  // namespace

// ---- channel ----

channel::channel(logger l, tunnel* t, std::uint32_t channel_id, std::unique_ptr<TcpConn> c)
    : log(std::move(l)), owner(t), id(channel_id), conn(std::move(c)), packet_buffer(t->pool_) {}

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
      owner->log_.log_warning("error copying data to tunnel from channel %" PRIu32 ": %s\n", id, ready.error().text().c_str());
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
      owner->log_.log_warning("error copying data to tunnel from channel %" PRIu32 ": %s\n", id, n.error().text().c_str());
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
  if (!sent) {
    owner->log_.log_warning("error copying data to tunnel from channel %" PRIu32 ": %s\n", id, sent.error().text().c_str());
  }
  (void)conn->shutdown_read();
  owner->send_id_message(closed, id);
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
      owner->log_.log_warning("error copying data to channel %" PRIu32 " from tunnel: %s\n", id, w.error().text().c_str());
      // Nobody takes the channel's data any more: the message loop must not wait for it.
      packet_buffer.discard();
      break;
    }
    packet_buffer.consume(n);
  }
  (void)conn->shutdown_write();
}

void channel::close_local(bool reset) {
  if (auto r = reset ? conn->reset() : conn->close(); !r) {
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

base::Result<void> tunnel::close() {
  {
    std::lock_guard lock(mu_);
    // The loop may be waiting on a full channel instead of reading: let it go on to fail.
    if (waiting_on_) waiting_on_->packet_buffer.close();
  }
  return conn_->close();
}

base::Result<void> tunnel::serve() {
  bool closed_early = false;
  {
    std::lock_guard lock(version_mu_);
    closed_early = serving_;
    serving_ = true;
  }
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

  if (options_.max_stale_duration.count() > 0) {
    watcher_ = std::jthread([this](std::stop_token stop) { watch_stale(stop); });
  }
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
        handle_dial(base::load_be32(&fixed[0]), get16(&fixed[4]), base::load_be32(&fixed[6]));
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
        std::size_t length = get16(&fixed[5]);
        auto ch = get_channel(base::load_be32(&fixed[1]), "CODING ERROR: received data for channel not in map");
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
  unannounced_.reset();  // its buffer is closed below, which wakes its reader
  {
    std::lock_guard lock(mu_);
    ended_ = true;
    channel_count_ = 0;
    channel_count_mod_ = Clock::now();
    for (auto& [id, ch] : channels_) {
      ch->close_local();
      ch->packet_buffer.close();
    }
    channels_.clear();
    waiting_on_.reset();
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

void tunnel::send_id_message(MessageKind kind, std::uint32_t id) {
  std::array<std::uint8_t, 5> m{};
  m[0] = kind;
  put32(&m[1], id);
  (void)send(m);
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
  put32(&m[1], id);
  put16(&m[5], port);
  put32(&m[7], timeout_ns);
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
  auto ch = get_channel(id, "CODING ERROR: received dial success for channel not in map");
  if (ch) start_copying(ch);
}

void tunnel::handle_dial_failure(std::uint32_t id) {
  log_.log_debug("received dial failure reply [cid: %" PRIu32 "]", id);
  auto ch = get_channel(id, "CODING ERROR: received dial failure for channel not in map");
  if (!ch) return;
  // Also after a dial success: the peer has given the channel up.
  end_channel(ch, false);
}

std::span<std::uint8_t> tunnel::room_for_data(const std::shared_ptr<channel>& ch, std::size_t length) {
  if (length == 0) return {};  // an empty payload is never seen by the reader
  const auto& limits = options_.limits;
  if (ch->packet_buffer.held() >= limits.max_held) {
    announce();
    {
      std::lock_guard lock(mu_);
      waiting_on_ = ch;
    }
    // Not reading here is what pushes back on the peer through TCP.
    bool drained = ch->packet_buffer.wait_below(limits.max_held, limits.max_stall);
    {
      std::lock_guard lock(mu_);
      waiting_on_.reset();
    }
    if (!drained) {
      log_.log_warning("channel %" PRIu32 ": local connection took nothing for %s with %zu bytes queued; resetting it\n",
                       ch->id, base::format_duration(limits.max_stall).c_str(), ch->packet_buffer.queued());
      end_channel(ch, true);
      return {};
    }
  }
  return ch->packet_buffer.reserve(length);
}

void tunnel::handle_closed(std::uint32_t id) {
  log_.log_debug("notified that remote channel closed [cid: %" PRIu32 "]", id);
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

void tunnel::watch_stale(std::stop_token stop) {
  auto interval = options_.poll_stale_interval.count() > 0 ? options_.poll_stale_interval
                                                           : std::chrono::nanoseconds(std::chrono::seconds(60));
  while (!stop.stop_requested()) {
    if (done_.wait_for(interval)) return;
    if (stale()) {
      send_tunnel_closing_notification();
      (void)close();
      return;
    }
  }
}

}  // namespace tunnels
