#include "vmcontrol/secure/secure_conn.h"

#include <chrono>
#include <system_error>
#include <thread>
#include <type_traits>
#include <vector>

#include "vmcontrol/crypto.h"
#include "vmcontrol/logger.h"
#include "vmcontrol/requests/panic.h"
#include "vmcontrol/requests/request.h"
#include "vmcontrol/secure/websocket_conn.h"
#include "vmcontrol/streams/stream.h"
#include "vmcontrol/users/records.h"
#include "vmcontrol/wire/errors.h"
#include "vmcontrol/wire/msgpack.h"

namespace vmcontrol {

namespace {

struct ConnClosedMark {};

constexpr std::int32_t kClosingShift = -0x40000000;

// The connection whose request this thread runs where it read it, if any.
thread_local const SecureConn* t_running_here = nullptr;

unsigned long long ull(std::uint64_t v) { return static_cast<unsigned long long>(v); }

base::Error wrap(std::string context, const base::Error& cause) {
  return wrapf(std::move(context) + ": " + cause.text(), cause);
}

struct Rewrite {
  std::string_view from_ns, from_target, to_ns, to_target;
};
constexpr Rewrite kRewrites[] = {
    {"fs", "drives", "drives", "list"},         {"fs", "create_drive", "drives", "create"},
    {"fs", "attach_drive", "drives", "attach"}, {"fs", "detach_drive", "drives", "detach"},
    {"fs", "resize_drive", "drives", "resize"}, {"fs", "drive_satuts", "drives", "status"},
    {"fs", "drive_usage", "drives", "usage"},
};

}  // namespace

base::Error conn_closed_error() {
  static const auto mark = std::make_shared<const ConnClosedMark>();
  return base::Error("connection closed").with_attachment(mark);
}

bool is_conn_closed(const base::Error& err) { return err.attachment<ConnClosedMark>() != nullptr; }

base::Error conn_already_serving_error() { return base::Error("SecureConn already being served"); }

bool rewrite_request(NamespacedType& type) {
  for (const auto& r : kRewrites) {
    if (type.namespace_ == r.from_ns && type.target == r.from_target) {
      type = NamespacedType{std::string(r.to_ns), std::string(r.to_target)};
      return true;
    }
  }
  return false;
}

std::shared_ptr<SecureConn> SecureConn::create(Parts parts) {
  return std::shared_ptr<SecureConn>(new SecureConn(std::move(parts)));
}

SecureConn::SecureConn(Parts parts)
    : sealer_(std::move(parts.sealer)),
      opener_(std::move(parts.opener)),
      id_(parts.id),
      handlers_(std::make_shared<const HandlerMap>(std::move(parts.handlers))),
      sess_(std::move(parts.session)),
      conn_(std::move(parts.conn)),
      tcli_(std::move(parts.client)),
      request_whitelist_(std::move(parts.whitelist)),
      request_blacklist_(std::move(parts.blacklist)) {}

SecureConn::~SecureConn() = default;

std::shared_ptr<UserInfo> SecureConn::get_user() const { return sess_ ? sess_->user : nullptr; }

// --- queueing and sending ---

void SecureConn::enqueue(OutMessage msg, bool drain) {
  AckQueue ack = msg.ack;
  const std::int32_t n = num_sending_.fetch_add(1) + 1;
  if (n <= 0) {
    if (ack) ack->try_send(base::fail(conn_closed_error()));
    num_sending_.fetch_sub(1);
    return;
  }
  std::unique_lock lock(out_mu_);
  space_cv_.wait(lock, [&] { return out_closed_ || out_.size() < kQueueCapacity; });
  if (out_closed_) {
    lock.unlock();
    get_logger().error("panic while enqueuing message: %s", "send on closed channel");
    if (ack) ack->try_send(base::fail(conn_closed_error()));
    num_sending_.fetch_sub(1);
    return;
  }
  out_.push_back(std::move(msg));
  num_sending_.fetch_sub(1);
  if (draining_) return;  // the drainer takes it
  if (drain && ack) {
    draining_ = true;
    drain_queue(lock, ack);
  } else {
    sender_wake_.notify_one();
  }
}

void SecureConn::drain_queue(std::unique_lock<std::mutex>& lock, const AckQueue& last) {
  while (!out_.empty()) {
    if (out_.size() == kQueueCapacity) space_cv_.notify_all();
    OutMessage msg = std::move(out_.front());
    out_.pop_front();
    lock.unlock();
    auto sent = send_message(msg);
    if (!sent) {
      get_logger().error("conn %llu: error sending message of type %s: %s", ull(id_), to_string(msg.type).c_str(),
                         sent.error().text().c_str());
    }
    const bool was_last = last && msg.ack == last;
    if (msg.ack) msg.ack->try_send(std::move(sent));
    msg = OutMessage{};  // what it holds goes before the lock is taken again
    lock.lock();
    if (was_last) break;
  }
  // Replies held back go now, unless this thread holds them and reads next.
  while (!corked_.empty() && !may_keep_corked()) {
    lock.unlock();
    (void)write_corked(nullptr);
    lock.lock();
  }
  draining_ = false;
  if (!out_.empty() || out_closed_) sender_wake_.notify_one();  // it takes over what is left
}

base::Result<void> SecureConn::enqueue_and_wait(OutMessage msg) {
  auto ack = make_ack_queue();
  msg.ack = ack;
  enqueue(std::move(msg), true);
  auto outcome = ack->recv();
  if (!outcome) return base::fail(conn_closed_error());
  return *outcome;
}

base::Result<void> SecureConn::enqueue_reply_and_wait(const Reply& reply) {
  OutMessage m{replyTag, reply, nullptr};
  std::get<Reply>(m.content).conn.release();
  return enqueue_and_wait(std::move(m));
}

base::Result<void> SecureConn::enqueue_stream_chunk_and_wait(const StreamChunk& chunk) {
  // The caller waits until the chunk has been sent, and every queued message is sent before
  // its answer comes, so the queue can refer to the caller's chunk instead of a copy.
  return enqueue_and_wait(OutMessage{streamTag, &chunk, nullptr});
}

void SecureConn::enqueue_stream_chunk_with_ack(const StreamChunk& chunk, AckQueue ack) {
  enqueue(OutMessage{streamTag, chunk, std::move(ack)});
}

base::Result<void> SecureConn::queue_request(Request req, AckQueue ack) {
  enqueue(OutMessage{requestTag, std::move(req), std::move(ack)});
  return {};
}

base::Result<void> SecureConn::queue_request_with_reply(Request req, ReplySlot slot) {
  const std::uint32_t rid = req.id;
  {
    std::lock_guard lock(reply_mutex_);
    if (!reply_channels_.try_emplace(rid, slot).second) {
      return base::fail("already have reply channel for request " + std::to_string(rid));
    }
  }
  auto ack = make_ack_queue();
  enqueue(OutMessage{requestTag, std::move(req), ack});
  auto self = std::static_pointer_cast<SecureConn>(shared_from_this());
  std::thread([self, ack, rid] {
    auto outcome = ack->recv();
    if (outcome && *outcome) return;
    ReplySlot taken;
    {
      std::lock_guard lock(self->reply_mutex_);
      if (auto it = self->reply_channels_.find(rid); it != self->reply_channels_.end()) {
        taken = std::move(it->second);
        self->reply_channels_.erase(it);
      }
    }
    if (taken) taken->try_send(ReplyOrError{nullptr, outcome ? outcome->error() : conn_closed_error()});
  }).detach();
  return {};
}

void SecureConn::run_sender() {
  {
    std::unique_lock lock(out_mu_);
    while (true) {
      sender_wake_.wait(lock, [&] { return !draining_ && (!out_.empty() || out_closed_); });
      if (out_.empty()) break;  // closed, and everything queued has been sent
      draining_ = true;
      drain_queue(lock, nullptr);
    }
  }
  std::lock_guard lock(sender_mu_);
  sender_state_ = SenderState::ended;
  sender_cv_.notify_all();
}

// Bytes a stream chunk's content can take up in the encoded message, beyond the content.
constexpr std::size_t kChunkOverhead = 64;

base::Result<SecureConn::SealedFrame> SecureConn::seal_message(const OutMessage& msg) {
  // The message is encoded after room for the sealed record's head and sealed where it lies;
  // a stream chunk's buffer is made large enough for the whole frame at once. The tag byte
  // goes in front of the record; the tags sent are below 128, whose MessagePack form (a
  // positive fixint) is that one byte.
  std::size_t content = 0;
  if (const auto* chunk = std::get_if<const StreamChunk*>(&msg.content)) {
    content = (*chunk)->content ? (*chunk)->content->size() : 0;
  } else if (const auto* owned = std::get_if<StreamChunk>(&msg.content)) {
    content = owned->content ? owned->content->size() : 0;
  }
  wire::Writer w(kSealRoom, content == 0 ? 0 : kSealRoom + content + kChunkOverhead + kSealTrailer);
  w.unsigned_integer(static_cast<std::uint8_t>(msg.type));
  std::visit(
      [&](const auto& record) {
        if constexpr (std::is_pointer_v<std::decay_t<decltype(record)>>) {
          w.value(*record);
        } else {
          w.value(record);
        }
      },
      msg.content);
  auto buf = std::move(w).finish();
  if (!buf) return base::fail(wrap("failed to encode message", buf.error()));
  auto sealed = sealer_.seal_in_place(*buf, kSealRoom);
  if (!sealed) {
    // Nothing more can be sent without reusing a nonce (or at all), so the connection ends.
    conn_->close();
    return base::fail(wrap("message sealing failed", sealed.error()));
  }
  const std::size_t from = static_cast<std::size_t>(sealed->data() - buf->data());
  return SealedFrame{std::move(*buf), from};
}

base::Result<void> SecureConn::send_message(const OutMessage& msg) {
  auto sealed = seal_message(msg);
  if (!sealed) return base::fail(sealed.error());
  if (msg.type == streamTag && sealed->bytes.size() - sealed->from >= kQueuedWriteFrame) {
    // Replies held back were sealed before it, so they go first.
    if (auto written = write_corked(nullptr); !written) return written;
    if (queue_write(*sealed)) return {};
  }
  // A small reply made where its request was read, while more input has already arrived, waits
  // for the replies to that input, so that they leave together; the thread goes back to
  // reading at once and sends what it held back before it waits for input.
  if (msg.type == replyTag && t_running_here == this && corked_.size() < kMaxCorked &&
      sealed->bytes.size() <= kMaxCorkedFrame) {
    std::lock_guard lock(reading_mu_);
    if (!reading_held_ && !reading_ended_ && conn_->input_waiting()) {
      corked_.push_back(std::move(*sealed));
      has_corked_.store(true);
      return {};
    }
  }
  return write_corked(&*sealed);
}

base::Result<void> SecureConn::write_corked(const SealedFrame* last) {
  const std::size_t held = corked_.size();
  if (held == 0 && last == nullptr) return {};
  // A held reply that cannot go is logged once, as the sender logs any message it fails to send.
  auto log_unsent = [&](const base::Error& err) {
    for (std::size_t i = 0; i < held; ++i) {
      get_logger().error("conn %llu: error sending message of type %s: %s", ull(id_), to_string(replyTag).c_str(),
                         err.text().c_str());
    }
  };
  if (auto before = wait_written(); !before) {
    // The writer thread failed and the connection ends: the held replies end with it, so that
    // no caller tries them again.
    log_unsent(before.error());
    corked_.clear();
    has_corked_.store(false);
    return before;
  }
  auto frame_of = [](const SealedFrame& f) { return std::span<const std::uint8_t>(f.bytes).subspan(f.from); };
  base::Result<void> written;
  if (held == 0) {
    written = conn_->write_message(kBinaryMessage, frame_of(*last));
  } else {
    std::vector<std::span<const std::uint8_t>> frames;
    frames.reserve(held + 1);
    for (const auto& f : corked_) frames.push_back(frame_of(f));
    if (last) frames.push_back(frame_of(*last));
    written = conn_->write_binary_messages(frames);
    corked_.clear();
    has_corked_.store(false);
  }
  if (!written) {
    auto err = wrap("failed to send message via WebSocket", written.error());
    log_unsent(err);
    return base::fail(std::move(err));
  }
  return {};
}

bool SecureConn::may_keep_corked() {
  if (t_running_here != this) return false;
  std::lock_guard lock(reading_mu_);
  return !reading_held_ && !reading_ended_;
}

void SecureConn::flush_corked() {
  std::unique_lock lock(out_mu_);
  // A drainer sends them with its own frames, or at its end now that the reading is held.
  if (draining_ || corked_.empty()) return;
  draining_ = true;
  lock.unlock();
  (void)write_corked(nullptr);
  lock.lock();
  draining_ = false;
  if (!out_.empty() || out_closed_) sender_wake_.notify_one();
}

bool SecureConn::queue_write(SealedFrame& frame) {
  std::unique_lock lock(write_mu_);
  if (write_ended_ || write_error_) return false;
  if (writer_state_ == WriterState::not_started) {
    try {
      std::thread([self = std::static_pointer_cast<SecureConn>(shared_from_this())] { self->run_writer(); }).detach();
    } catch (const std::system_error&) {
      write_ended_ = true;  // frames are written where they are sealed, as without the writer
      return false;
    }
    writer_state_ = WriterState::running;
  }
  const std::size_t size = frame.bytes.size();
  drainer_waits_ = true;
  written_cv_.wait(lock, [&] {
    return write_error_ || write_q_.empty() ||
           (write_q_.size() < kWriteQueueFrames && write_q_bytes_ + size <= kWriteQueueBytes);
  });
  drainer_waits_ = false;
  if (write_error_) return false;  // the caller's write reports it
  write_q_bytes_ += size;
  write_q_.push_back(std::move(frame));
  if (writer_idle_) writer_wake_.notify_one();
  return true;
}

base::Result<void> SecureConn::wait_written() {
  std::unique_lock lock(write_mu_);
  if (writer_state_ == WriterState::not_started) return {};
  drainer_waits_ = true;
  written_cv_.wait(lock, [&] { return (write_q_.empty() && !writing_) || write_error_; });
  drainer_waits_ = false;
  if (write_error_) return base::fail(*write_error_);
  return {};
}

void SecureConn::run_writer() {
  std::unique_lock lock(write_mu_);
  while (!write_q_.empty() || !(write_ended_ || write_error_)) {
    if (write_q_.empty()) {
      writer_idle_ = true;
      writer_wake_.wait(lock, [&] { return !write_q_.empty() || write_ended_; });
      writer_idle_ = false;
      continue;
    }
    // What has queued up leaves in one write.
    std::vector<SealedFrame> frames;
    frames.reserve(write_q_.size());
    while (!write_q_.empty()) {
      frames.push_back(std::move(write_q_.front()));
      write_q_.pop_front();
    }
    writing_ = true;
    if (drainer_waits_) written_cv_.notify_all();  // there is room again
    lock.unlock();
    std::vector<std::span<const std::uint8_t>> spans;
    std::size_t size = 0;
    for (const auto& f : frames) {
      spans.push_back(std::span<const std::uint8_t>(f.bytes).subspan(f.from));
      size += f.bytes.size();
    }
    auto written = spans.size() == 1 ? conn_->write_message(kBinaryMessage, spans[0])
                                     : conn_->write_binary_messages(spans);
    spans.clear();
    frames.clear();
    if (!written) {
      auto err = wrap("failed to send message via WebSocket", written.error());
      get_logger().error("conn %llu: error sending message of type %s: %s", ull(id_), to_string(streamTag).c_str(),
                         err.text().c_str());
      // What follows a frame cut off cannot be sent, and the drainer's next send fails with it.
      conn_->close();
      lock.lock();
      write_error_ = std::move(err);
      write_q_.clear();
      write_q_bytes_ = 0;
      writing_ = false;
      written_cv_.notify_all();
      continue;
    }
    lock.lock();
    writing_ = false;
    write_q_bytes_ -= size;
    if (drainer_waits_) written_cv_.notify_all();
  }
  writer_state_ = WriterState::ended;
  written_cv_.notify_all();
}

void SecureConn::end_writer() {
  {
    std::lock_guard lock(write_mu_);
    write_ended_ = true;
  }
  writer_wake_.notify_one();
}

// --- reading ---

base::Result<SecureConn::Frame> SecureConn::read_input() {
  auto msg = conn_->read_message();
  if (!msg) return base::fail(msg.error());
  if (msg->type != kBinaryMessage) return base::fail("non-binary websocket message");
  Frame f;
  f.data = std::move(msg->data);
  auto plain = opener_.open_frame(f.data);
  if (!plain) return base::fail(plain.error());
  if (plain->empty()) {
    f.empty = true;
    return f;
  }
  f.tag = MessageTag{(*plain)[0]};
  f.body = plain->subspan(1);
  return f;
}

void SecureConn::read_frames() {
  while (true) {
    if (has_corked_.load() && !conn_->input_waiting()) flush_corked();
    auto frame = read_input();
    if (!frame) {
      flush_corked();
      end_reading(frame.error());
      return;
    }
    if (!handle_frame(*frame)) {
      if (has_corked_.load()) flush_corked();
      return;
    }
  }
}

bool SecureConn::run_request_here(Request& req) {
  req.conn.conn = shared_from_this();
  return tasks_.run_here([&] {
    leave_reading();
    t_running_here = this;
    recover_on_panic(
        "handle request", [&] { handle_request(req, *handlers_, [this](Request& r) { return filter_request(r); }); },
        [&](const PanicInfo& info) { request::error(req, panic_on_request(info)); });
    t_running_here = nullptr;
  });
}

void SecureConn::leave_reading() {
  std::lock_guard lock(reading_mu_);
  reading_held_ = false;
  ++times_left_;
  left_at_ = std::chrono::steady_clock::now();
  if (watcher_asleep_) {
    watcher_asleep_ = false;
    watch_cv_.notify_one();
  }
}

bool SecureConn::take_reading_back() {
  std::lock_guard lock(reading_mu_);
  if (reading_held_ || reading_ended_) return false;
  reading_held_ = true;
  return true;
}

void SecureConn::end_reading(base::Error read_error) {
  {
    std::lock_guard lock(reading_mu_);
    read_error_ = std::move(read_error);
    reading_ended_ = true;
  }
  watch_cv_.notify_all();
}

void SecureConn::watch_reading() {
  auto self = std::static_pointer_cast<SecureConn>(shared_from_this());
  std::unique_lock lock(reading_mu_);
  std::uint64_t seen = times_left_;
  while (!reading_ended_) {
    const auto now = std::chrono::steady_clock::now();
    if (!reading_held_ && now - left_at_ >= kReadingHandOver) {
      reading_held_ = true;
      lock.unlock();
      start_request_task(readers_, [self] { self->read_frames(); });
      lock.lock();
      continue;
    }
    if (!reading_held_ || times_left_ != seen) {
      // While requests come, look again when the one running now (or the next) could be due;
      // nothing wakes this thread for each of them.
      seen = times_left_;
      const auto due = reading_held_ ? now + kReadingHandOver : left_at_ + kReadingHandOver;
      watch_cv_.wait_until(lock, due, [&] { return reading_ended_; });
      continue;
    }
    watcher_asleep_ = true;
    watch_cv_.wait(lock, [&] { return reading_ended_ || !watcher_asleep_; });
    watcher_asleep_ = false;
  }
}

bool SecureConn::handle_frame(const Frame& frame) {
  if (frame.empty) {
    get_logger().error("conn %llu: received empty message", ull(id_));
    return true;
  }
  if (frame.tag == requestTag) {
    Request req;
    if (auto decoded = get_codec_handle().decode(frame.body, req); !decoded) {
      get_logger().error("conn %llu: error reading request: %s", ull(id_), decoded.error().text().c_str());
      return true;
    }
    if (run_request_here(req)) return take_reading_back();
    auto self = std::static_pointer_cast<SecureConn>(shared_from_this());
    std::weak_ptr<const SecureConn> weak = self;
    RequestFilter filter = [weak](Request& r) -> base::Result<void> {
      auto conn = weak.lock();
      if (!conn) return base::fail(conn_closed_error());
      return conn->filter_request(r);
    };
    // A request that waits for a free task holds about its frame's bytes.
    dispatch_request(self, std::move(req), handlers_, std::move(filter), tasks_, frame.data.size() + sizeof(Request));
  } else if (frame.tag == streamTag) {
    StreamChunk chunk;
    if (auto decoded = get_codec_handle().decode(frame.body, chunk); !decoded) {
      get_logger().error("conn %llu: error reading stream chunk: %s", ull(id_), decoded.error().text().c_str());
      return true;
    }
    handle_stream_chunk(chunk);
  } else if (frame.tag == replyTag) {
    Reply reply;
    if (auto decoded = get_codec_handle().decode(frame.body, reply); !decoded) {
      get_logger().error("conn %llu: error reading reply: %s", ull(id_), decoded.error().text().c_str());
      return true;
    }
    handle_reply(std::move(reply));
  } else {
    get_logger().error("conn %llu: received message of unknown type: %s", ull(id_), to_string(frame.tag).c_str());
  }
  return true;
}

bool SecureConn::request_allowed(const std::string& type) const {
  if (!request_whitelist_.empty()) {
    auto it = request_whitelist_.find(type);
    if (it == request_whitelist_.end() || !it->second) return false;
  }
  auto it = request_blacklist_.find(type);
  return it == request_blacklist_.end() || !it->second;
}

base::Result<void> SecureConn::filter_request(Request& req) const {
  if (!request_allowed(req.type.to_string())) return base::fail(request_disabled(req.type));
  // A deny of the new name also stops the old one that is handled under it.
  if (rewrite_request(req.type) && !request_allowed(req.type.to_string())) {
    return base::fail(request_disabled(req.type));
  }
  return {};
}

void SecureConn::handle_reply(Reply reply) {
  reply.conn.conn = shared_from_this();
  ReplySlot slot;
  {
    std::lock_guard lock(reply_mutex_);
    if (auto it = reply_channels_.find(reply.request_id); it != reply_channels_.end()) {
      slot = std::move(it->second);
      reply_channels_.erase(it);
    }
  }
  if (!slot) {
    get_logger().error("got unwanted reply for request %u", reply.request_id);
    return;
  }
  slot->try_send(ReplyOrError{std::make_shared<Reply>(std::move(reply)), std::nullopt});
}

void SecureConn::handle_stream_chunk(const StreamChunk& chunk) {
  if (chunk.status == StreamNewTag) {
    std::string gid;
    if (chunk.content) {
      gid = base::to_string(*chunk.content);
    } else if (auto uuid = random_uuid(); uuid) {
      gid = *uuid;
    } else {
      get_logger().error("failed to generate random UUID for incoming new stream %u: %s", chunk.stream_id,
                         uuid.error().text().c_str());
      gid = "no-uuid";
    }
    auto stream = new_stream(gid, chunk.stream_id, shared_from_this());
    if (auto added = streams_.add(stream); !added) encode_and_send_stream_error(chunk.stream_id, added.error(), true);
    return;
  }
  auto routed = streams_.route(chunk);
  if (routed) return;
  // An error chunk for an unknown stream is not answered, so two ends never trade errors.
  if (has_code(routed.error(), kStreamDNE) && (chunk.status & StreamErrorTag) != 0) return;
  encode_and_send_stream_error(chunk.stream_id, routed.error(), true);
}

void SecureConn::encode_and_send_stream_error(std::uint32_t stream_id, const base::Error& err, bool close) {
  auto record = to_vm_error(err);
  auto body = get_codec_handle().encode(record);
  if (!body) {
    get_logger().error("conn %llu: failed to send error to stream %u: %s\noriginal error: %s", ull(id_), stream_id,
                       ("failed to encode error body: " + body.error().text()).c_str(), err.text().c_str());
    return;
  }
  auto ack = make_ack_queue();
  const std::uint8_t status = close ? StreamErrorTag | StreamClosedTag : StreamErrorTag;
  enqueue(OutMessage{streamTag, StreamChunk{stream_id, std::move(*body), status}, ack});
  std::thread([ack, id = id_, stream_id, original = err.text()] {
    auto outcome = ack->recv();
    if (outcome && *outcome) return;
    const std::string why = outcome ? outcome->error().text() : conn_closed_error().text();
    get_logger().error("conn %llu: failed to send error to stream %u: %s\noriginal error: %s", ull(id), stream_id,
                       why.c_str(), original.c_str());
  }).detach();
}

base::Result<std::shared_ptr<Stream>> SecureConn::make_stream(std::uint32_t id, StreamDirection direction) {
  return streams_.open(shared_from_this(), id, direction);
}

// --- serving and shutting down ---

base::Result<void> SecureConn::serve() {
  if (is_serving_.exchange(1) == 1) return base::fail(conn_already_serving_error());
  auto self = std::static_pointer_cast<SecureConn>(shared_from_this());
  {
    std::lock_guard lock(sender_mu_);
    sender_state_ = SenderState::running;
  }
  try {
    std::thread([self] { self->run_sender(); }).detach();
  } catch (const std::system_error& e) {
    {
      std::lock_guard lock(sender_mu_);
      sender_state_ = SenderState::ended;
    }
    sender_cv_.notify_all();
    is_serving_.store(0);
    return base::fail(std::string("failed to start the sender: ") + e.what());
  }

  {
    std::lock_guard lock(reading_mu_);
    reading_held_ = true;
  }
  start_request_task(readers_, [self] { self->read_frames(); });
  watch_reading();
  base::Error read_error;
  {
    std::lock_guard lock(reading_mu_);
    read_error = read_error_;
  }

  auto code = close_error_code(read_error);
  if (code == kCloseNormalClosure) {
    if (auto user = get_user()) {
      get_logger().info_with_context(Context{user->id}, "conn %llu: Connection closed by user %s", ull(id_),
                                     user->account_name.c_str());
    } else {
      get_logger().info("conn %llu: Connection closed", ull(id_));
    }
  } else {
    get_logger().error("conn %llu: error reading input: %s", ull(id_), read_error.text().c_str());
  }
  shut_down(read_error);
  std::uint32_t serving = 1;
  is_serving_.compare_exchange_strong(serving, 0);
  return base::fail(read_error);
}

void SecureConn::shut_down(const base::Error& read_error) {
  num_sending_.fetch_add(kClosingShift);
  for (int i = 0; i < 20 && num_sending_.load() != kClosingShift; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  {
    std::lock_guard lock(out_mu_);
    out_closed_ = true;
  }
  space_cv_.notify_all();
  sender_wake_.notify_one();
  end_writer();
  close_all_streams();
  clear_reply_channels();
  if (!close_error_code(read_error)) {
    auto payload = format_close_message(kCloseGoingAway, "encountered unrecoverable error while reading messages");
    if (auto written = conn_->write_message(kCloseMessage, payload); !written) {
      get_logger().error("failed to send WebSocket close message: %s", written.error().text().c_str());
    }
  }
}

void SecureConn::close_all_streams() {
  // Emptying the table also breaks the cycle connection -> table -> stream -> connection.
  for (const auto& stream : streams_.close_all_reads()) {
    get_logger().info("conn %llu: closing stream %u", ull(id_), stream->id());
    if (auto closed = stream->close_write(); !closed) {
      get_logger().error("conn %llu: failed to close write for stream %u: %s", ull(id_), stream->id(),
                         closed.error().text().c_str());
    }
  }
}

void SecureConn::clear_reply_channels() {
  std::lock_guard lock(reply_mutex_);
  for (auto& [rid, slot] : reply_channels_) slot->try_send(ReplyOrError{nullptr, conn_closed_error()});
  reply_channels_.clear();
}

base::Result<void> SecureConn::close() {
  conn_->close();
  return {};
}

void SecureConn::wait_finished() const {
  {
    std::unique_lock lock(sender_mu_);
    sender_cv_.wait(lock, [&] { return sender_state_ != SenderState::running; });
  }
  {
    std::unique_lock lock(write_mu_);
    written_cv_.wait(lock, [&] { return writer_state_ != WriterState::running; });
  }
  tasks_.wait_idle();
  readers_.wait_idle();
}

}  // namespace vmcontrol
