#include "vmcontrol/secure/secure_conn.h"

#include <chrono>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "vmcontrol/crypto/crypto.h"
#include "vmcontrol/logger/logger.h"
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
// The connection whose serve() runs on this thread, if any.
thread_local const SecureConn* t_serving = nullptr;

unsigned long long ull(std::uint64_t v) { return static_cast<unsigned long long>(v); }

// What a message counts against the budget: its bytes and room for the record around them.
constexpr std::size_t kMessageCost = 128;

std::size_t cost_of(const std::optional<base::Bytes>& content) { return (content ? content->size() : 0) + kMessageCost; }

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

base::Error connection_busy_error(const NamespacedType& type) {
  return coded_error(std::string(kConnectionBusy),
                     type.to_string() + ": the connection holds as much as it may for its peer; send the request "
                                        "again once the replies before it have been read");
}

bool rewrite_request(NamespacedType& type) {
  for (const auto& r : kRewrites) {
    if (type.namespace_ == r.from_ns && type.target == r.from_target) {
      type = NamespacedType{std::string(r.to_ns), std::string(r.to_target)};
      return true;
    }
  }
  return false;
}

std::shared_ptr<SecureConn> SecureConn::create(Handover handover) {
  return std::shared_ptr<SecureConn>(new SecureConn(std::move(handover)));
}

SecureConn::SecureConn(Handover handover)
    : sealer_(std::move(handover.sealer)),
      opener_(std::move(handover.opener)),
      id_(handover.id),
      handlers_(std::make_shared<const HandlerMap>(std::move(handover.handlers))),
      sess_(std::move(handover.session)),
      conn_(std::move(handover.conn)),
      tcli_(std::move(handover.client)),
      request_whitelist_(std::move(handover.whitelist)),
      request_blacklist_(std::move(handover.blacklist)) {}

SecureConn::~SecureConn() = default;

std::shared_ptr<UserInfo> SecureConn::get_user() const { return sess_ ? sess_->user : nullptr; }

// --- queueing and sending ---

bool SecureConn::push_message(OutMessage& msg, std::unique_lock<std::mutex>& lock) {
  auto refuse = [&] {
    budget_->give_out(msg.charge);
    if (msg.ack) msg.ack->try_send(base::fail(conn_closed_error()));
    if (msg.then) msg.then(base::fail(conn_closed_error()));
    num_sending_.fetch_sub(1);
    return false;
  };
  const std::int32_t n = num_sending_.fetch_add(1) + 1;
  if (n <= 0) return refuse();
  lock = std::unique_lock(out_mu_);
  space_cv_.wait(lock, [&] { return out_closed_ || msg.answer || out_.size() < kQueueCapacity; });
  if (out_closed_) {
    lock.unlock();
    get_logger().error("panic while enqueuing message: %s", "send on closed channel");
    return refuse();
  }
  out_.push_back(std::move(msg));
  num_sending_.fetch_sub(1);
  return true;
}

void SecureConn::enqueue(OutMessage msg) {
  std::unique_lock<std::mutex> lock;
  if (!push_message(msg, lock)) return;
  if (draining_) return;  // the drainer takes it
  wake_sender(lock);
}

void SecureConn::drain_queue(std::unique_lock<std::mutex>& lock, const base::Result<void>* last) {
  while (!out_.empty()) {
    if (out_.size() >= kQueueCapacity) space_cv_.notify_all();
    OutMessage msg = std::move(out_.front());
    out_.pop_front();
    lock.unlock();
    auto sent = send_message(msg);
    if (!sent) {
      get_logger().error("conn %llu: error sending message of type %s: %s", ull(id_), to_string(msg.type).c_str(),
                         sent.error().text().c_str());
    }
    const bool was_last = last != nullptr && msg.outcome == last;
    if (msg.then) msg.then(sent);
    if (msg.outcome != nullptr) {
      *msg.outcome = std::move(sent);
    } else if (msg.ack) {
      msg.ack->try_send(std::move(sent));
    }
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
  wake_sender(lock);  // it takes over what is left
}

void SecureConn::wake_sender(std::unique_lock<std::mutex>& lock) {
  if (sender_running_ || draining_ || out_.empty()) return;
  sender_running_ = true;
  auto self = std::static_pointer_cast<SecureConn>(shared_from_this());
  if (sender_.spawn([self] { self->run_sender(); })) return;
  // No thread to be had: this one sends.
  sender_running_ = false;
  draining_ = true;
  drain_queue(lock, nullptr);
}

base::Result<void> SecureConn::enqueue_and_wait(OutMessage msg) {
  std::unique_lock<std::mutex> lock;
  if (!push_message(msg, lock)) return base::fail(conn_closed_error());
  if (draining_) {
    // Another thread sends it, and hands the outcome over.
    auto ack = make_ack_queue();
    out_.back().ack = ack;
    lock.unlock();
    auto outcome = ack->recv();
    if (!outcome) return base::fail(conn_closed_error());
    return *outcome;
  }
  // This thread sends the queue up to its own message, whose outcome it then has at hand.
  base::Result<void> outcome;
  out_.back().outcome = &outcome;
  draining_ = true;
  drain_queue(lock, &outcome);
  return outcome;
}

base::Result<void> SecureConn::enqueue_reply_and_wait(Reply reply) {
  const std::size_t charge = reply.payload.size() + kMessageCost;
  std::size_t reserved = 0;
  {
    std::lock_guard lock(reserved_mu_);
    if (auto it = reserved_.find(reply.request_id); it != reserved_.end()) {
      reserved = it->second;
      reserved_.erase(it);
    }
  }
  // The room kept for it becomes the reply's own.
  budget_->take_out(charge);
  budget_->give_out(reserved);
  reply.conn.release();
  return enqueue_and_wait(OutMessage{replyTag, std::move(reply), nullptr, charge});
}

base::Result<void> SecureConn::reserve_reply(std::uint32_t request_id, std::size_t bytes) {
  if (!budget_->wait_out(bytes)) return base::fail(conn_closed_error());
  std::lock_guard lock(reserved_mu_);
  reserved_[request_id] += bytes;
  return {};
}

void SecureConn::request_ended(std::uint32_t request_id, std::size_t frame_charge) {
  budget_->give_in(frame_charge);
  std::size_t reserved = 0;
  {
    std::lock_guard lock(reserved_mu_);
    if (auto it = reserved_.find(request_id); it != reserved_.end()) {
      reserved = it->second;
      reserved_.erase(it);
    }
  }
  budget_->give_out(reserved);
}

base::Result<void> SecureConn::enqueue_stream_chunk_and_wait(const StreamChunk& chunk) {
  // The caller waits until the chunk has been sent, and every queued message is sent before
  // its answer comes, so the queue can refer to the caller's chunk instead of a copy.
  const std::size_t charge = cost_of(chunk.content);
  budget_->take_out(charge);
  return enqueue_and_wait(OutMessage{streamTag, &chunk, nullptr, charge});
}

void SecureConn::enqueue_stream_chunk_with_ack(const StreamChunk& chunk, AckQueue ack) {
  const std::size_t charge = cost_of(chunk.content);
  budget_->take_out(charge);
  enqueue(OutMessage{streamTag, chunk, std::move(ack), charge});
}

base::Result<void> SecureConn::queue_request(Request req, AckQueue ack) {
  const std::size_t charge = req.payload.size() + kMessageCost;
  budget_->take_out(charge);
  enqueue(OutMessage{requestTag, std::move(req), std::move(ack), charge});
  return {};
}

bool SecureConn::enqueue_answer(OutMessage msg, std::size_t size) {
  // Replies held back go before the reading waits, so none of them waits with it.
  if (has_corked_.load()) flush_corked();
  if (!budget_->wait_answer(size)) return false;
  msg.charge = size;
  msg.answer = true;
  enqueue(std::move(msg));
  return true;
}

void SecureConn::refuse_request(const Request& req) {
  auto body = get_codec_handle().encode(*to_vm_error(connection_busy_error(req.type)));
  if (!body) return;
  Reply reply;
  reply.request_id = req.id;
  reply.payload = std::move(*body);
  reply.is_error = true;
  const std::size_t size = reply.payload.size() + kMessageCost;
  (void)enqueue_answer(OutMessage{replyTag, std::move(reply), nullptr}, size);
}

base::Result<void> SecureConn::queue_request_with_reply(Request req, ReplySlot slot) {
  const std::uint32_t rid = req.id;
  {
    std::lock_guard lock(reply_mutex_);
    if (!reply_channels_.try_emplace(rid, slot).second) {
      return base::fail("already have reply channel for request " + std::to_string(rid));
    }
  }
  const std::size_t charge = req.payload.size() + kMessageCost;
  budget_->take_out(charge);
  OutMessage msg{requestTag, std::move(req), nullptr, charge};
  // A send that fails delivers its error to the slot, if the slot is still there; the outcome
  // is known where the message is sent, so no thread waits for it.
  std::weak_ptr<Connection> weak = weak_from_this();
  msg.then = [weak, rid](const base::Result<void>& outcome) {
    if (outcome) return;
    auto self = std::static_pointer_cast<SecureConn>(weak.lock());
    if (!self) return;
    ReplySlot taken;
    {
      std::lock_guard lock(self->reply_mutex_);
      if (auto it = self->reply_channels_.find(rid); it != self->reply_channels_.end()) {
        taken = std::move(it->second);
        self->reply_channels_.erase(it);
      }
    }
    if (taken) taken->try_send(ReplyOrError{nullptr, outcome.error()});
  };
  enqueue(std::move(msg));
  return {};
}

void SecureConn::run_sender() {
  // Runs while messages wait and no one else drains; the next message after that starts it
  // again.
  std::unique_lock lock(out_mu_);
  sender_running_ = false;
  if (draining_ || out_.empty()) return;
  draining_ = true;
  drain_queue(lock, nullptr);
}

// Bytes a stream chunk's content can take up in the encoded message, beyond the content.
constexpr std::size_t kChunkOverhead = 64;

base::Result<SecureConn::SealedFrame> SecureConn::seal_message(OutMessage& msg) {
  // The message is encoded after room for the sealed record's head and sealed where it lies;
  // the buffer of a message with content is made large enough for the whole frame at once, so
  // a large reply is copied once, into its frame, and its own bytes go as soon as they are in.
  // The tag byte goes in front of the record; the tags sent are below 128, whose MessagePack
  // form (a positive fixint) is that one byte.
  std::size_t content = 0;
  if (const auto* chunk = std::get_if<const StreamChunk*>(&msg.content)) {
    content = (*chunk)->content ? (*chunk)->content->size() : 0;
  } else if (const auto* owned = std::get_if<StreamChunk>(&msg.content)) {
    content = owned->content ? owned->content->size() : 0;
  } else if (const auto* reply = std::get_if<Reply>(&msg.content)) {
    content = reply->payload.size();
  } else if (const auto* request = std::get_if<Request>(&msg.content)) {
    content = request->payload.size() + request->type.to_string().size();
  }
  const std::size_t charge = std::exchange(msg.charge, 0);
  wire::Writer w(kSealRoom, content == 0 ? 0 : kSealRoom + content + kChunkOverhead + kSealTrailer);
  w.unsigned_integer(static_cast<std::uint8_t>(msg.type));
  std::visit(
      [&](const auto& record) {
        if constexpr (std::is_same_v<std::decay_t<decltype(record)>, std::monostate>) {
        } else if constexpr (std::is_pointer_v<std::decay_t<decltype(record)>>) {
          w.value(*record);
        } else {
          w.value(record);
        }
      },
      msg.content);
  msg.content = std::monostate{};
  auto buf = std::move(w).finish();
  if (!buf) {
    budget_->give_out(charge);
    return base::fail(wrap("failed to encode message", buf.error()));
  }
  auto sealed = sealer_.seal_in_place(*buf, kSealRoom);
  if (!sealed) {
    budget_->give_out(charge);
    // Nothing more can be sent without reusing a nonce (or at all), so the connection ends.
    conn_->close();
    return base::fail(wrap("message sealing failed", sealed.error()));
  }
  const std::size_t from = static_cast<std::size_t>(sealed->data() - buf->data());
  return SealedFrame{std::move(*buf), from, charge};
}

base::Result<void> SecureConn::send_message(OutMessage& msg) {
  auto sealed = seal_message(msg);
  if (!sealed) return base::fail(sealed.error());
  if (msg.type == streamTag && sealed->bytes.size() - sealed->from >= kQueuedWriteFrame) {
    // Replies held back were sealed before it, so they go first.
    if (auto written = write_corked(nullptr); !written) {
      budget_->give_out(sealed->charge);
      return written;
    }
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
  // What the frames hold of the budget goes back once they have been written, or have failed.
  auto give_back = [&] {
    std::size_t charge = last ? last->charge : 0;
    for (const auto& f : corked_) charge += f.charge;
    budget_->give_out(charge);
  };
  if (auto before = wait_written(); !before) {
    // The writer thread failed and the connection ends: the held replies end with it, so that
    // no caller tries them again.
    log_unsent(before.error());
    give_back();
    corked_.clear();
    has_corked_.store(false);
    return before;
  }
  auto frame_of = [](const SealedFrame& f) { return std::span<const std::uint8_t>(f.bytes).subspan(f.from); };
  base::Result<void> written;
  if (held == 0) {
    written = conn_->write_message(kBinaryMessage, frame_of(*last));
    give_back();
  } else {
    std::vector<std::span<const std::uint8_t>> frames;
    frames.reserve(held + 1);
    for (const auto& f : corked_) frames.push_back(frame_of(f));
    if (last) frames.push_back(frame_of(*last));
    written = conn_->write_binary_messages(frames);
    give_back();
    corked_.clear();
    has_corked_.store(false);
  }
  if (!written) {
    // Nothing more goes: what waits for room in the budget stops waiting.
    budget_->close();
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
  wake_sender(lock);
}

bool SecureConn::queue_write(SealedFrame& frame) {
  std::unique_lock lock(write_mu_);
  if (write_ended_ || write_error_) return false;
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
  if (!writer_running_) {
    writer_running_ = true;
    if (!writer_.spawn([self = std::static_pointer_cast<SecureConn>(shared_from_this())] { self->run_writer(); })) {
      // Without a thread, frames are written where they are sealed, as without the writer.
      writer_running_ = false;
      write_ended_ = true;
      frame = std::move(write_q_.back());
      write_q_.pop_back();
      write_q_bytes_ -= size;
      return false;
    }
  }
  return true;
}

base::Result<void> SecureConn::wait_written() {
  std::unique_lock lock(write_mu_);
  if (!writer_running_ && !write_error_) return {};
  drainer_waits_ = true;
  written_cv_.wait(lock, [&] { return (write_q_.empty() && !writing_) || write_error_; });
  drainer_waits_ = false;
  if (write_error_) return base::fail(*write_error_);
  return {};
}

void SecureConn::run_writer() {
  // Runs while frames wait; the next frame after that starts it again.
  std::unique_lock lock(write_mu_);
  while (!write_q_.empty()) {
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
    std::size_t size = 0, charge = 0;
    for (const auto& f : frames) {
      spans.push_back(std::span<const std::uint8_t>(f.bytes).subspan(f.from));
      size += f.bytes.size();
      charge += f.charge;
    }
    auto written = spans.size() == 1 ? conn_->write_message(kBinaryMessage, spans[0])
                                     : conn_->write_binary_messages(spans);
    spans.clear();
    frames.clear();
    budget_->give_out(charge);
    if (!written) {
      auto err = wrap("failed to send message via WebSocket", written.error());
      get_logger().error("conn %llu: error sending message of type %s: %s", ull(id_), to_string(streamTag).c_str(),
                         err.text().c_str());
      // What follows a frame cut off cannot be sent, and the drainer's next send fails with it.
      conn_->close();
      budget_->close();
      lock.lock();
      write_error_ = std::move(err);
      for (const auto& f : write_q_) budget_->give_out(f.charge);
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
  writer_running_ = false;
  written_cv_.notify_all();
}

void SecureConn::end_writer() {
  std::lock_guard lock(write_mu_);
  write_ended_ = true;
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
    if (!conn_->input_waiting()) {
      if (has_corked_.load()) flush_corked();
      // A reader other than serve()'s thread that would wait gives the reading back to it, as
      // soon as serve()'s thread waits: while it runs a request, this one waits for input a
      // little at a time, so that an idle connection is left with serve()'s thread alone.
      if (t_serving != this) {
        while (true) {
          if (give_reading_back()) return;
          if (conn_->wait_input(kReaderLook)) break;
        }
      }
    }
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

bool SecureConn::run_request_here(Request& req, std::size_t charge) {
  req.conn.conn = shared_from_this();
  return tasks_.run_here([&] {
    leave_reading();
    t_running_here = this;
    recover_on_panic(
        "handle request", [&] { handle_request(req, *handlers_, [this](Request& r) { return filter_request(r); }); },
        [&](const PanicInfo& info) { request::error(req, panic_on_request(info)); });
    t_running_here = nullptr;
    request_ended(req.id, charge);
  });
}

void SecureConn::start_request(Request req, std::size_t charge) {
  // The request shares the connection, so the task may use it whatever becomes of the reading.
  req.conn.conn = shared_from_this();
  start_request_task(tasks_, [this, req = std::move(req), charge]() mutable {
    recover_on_panic(
        "handle request", [&] { handle_request(req, *handlers_, [this](Request& r) { return filter_request(r); }); },
        [&](const PanicInfo& info) { request::error(req, panic_on_request(info)); });
    request_ended(req.id, charge);
  });
}

void SecureConn::leave_reading() {
  std::lock_guard lock(reading_mu_);
  reading_held_ = false;
  ++times_left_;
  left_at_ = std::chrono::steady_clock::now();
  if (watcher_asleep_) {
    watcher_asleep_ = false;
    watch_cv_.notify_all();
  }
  // serve()'s thread watches while it waits; when it is busy (reading, or running the request
  // that left the reading), a watcher of its own does, for as long as requests keep coming.
  if (!serve_waiting_ && !watcher_running_) {
    watcher_running_ = true;
    auto self = std::static_pointer_cast<SecureConn>(shared_from_this());
    if (!watchers_.spawn([self] { self->run_watcher(); })) watcher_running_ = false;
  }
}

bool SecureConn::take_reading_back() {
  std::lock_guard lock(reading_mu_);
  if (reading_held_ || reading_ended_) return false;
  reading_held_ = true;
  return true;
}

bool SecureConn::give_reading_back() {
  std::lock_guard lock(reading_mu_);
  if (!serve_waiting_ || reading_back_ || reading_ended_) return false;
  reading_back_ = true;
  watch_cv_.notify_all();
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

bool SecureConn::watch_step(std::unique_lock<std::mutex>& lock, std::uint64_t& seen, bool linger) {
  const auto now = std::chrono::steady_clock::now();
  if (!reading_held_ && now - left_at_ >= kReadingHandOver) {
    reading_held_ = true;
    auto self = std::static_pointer_cast<SecureConn>(shared_from_this());
    lock.unlock();
    start_request_task(readers_, [self] { self->read_frames(); });
    lock.lock();
    return true;
  }
  if (!reading_held_ || times_left_ != seen) {
    // While requests come, look again when the one running now (or the next) could be due;
    // nothing wakes this thread for each of them.
    seen = times_left_;
    const auto due = reading_held_ ? now + kReadingHandOver : left_at_ + kReadingHandOver;
    watch_cv_.wait_until(lock, due, [&] { return reading_ended_ || reading_back_; });
    return true;
  }
  watcher_asleep_ = true;
  auto woken = [&] { return reading_ended_ || reading_back_ || !watcher_asleep_; };
  bool woke = true;
  if (linger) {
    woke = watch_cv_.wait_for(lock, kWatcherLinger, woken);
  } else {
    watch_cv_.wait(lock, woken);
  }
  watcher_asleep_ = false;
  return woke;
}

void SecureConn::run_watcher() {
  std::unique_lock lock(reading_mu_);
  std::uint64_t seen = times_left_;
  // serve()'s thread takes over once it waits; with nothing to watch for a while, this ends.
  while (!reading_ended_ && !serve_waiting_ && watch_step(lock, seen, true)) {
  }
  watcher_running_ = false;
}

void SecureConn::watch_reading() {
  std::unique_lock lock(reading_mu_);
  std::uint64_t seen = times_left_;
  serve_waiting_ = true;
  while (!reading_ended_) {
    if (reading_back_) {
      // A reader with nothing to read gave the reading back: this thread reads again, so
      // that an idle connection holds this thread alone.
      reading_back_ = false;
      serve_waiting_ = false;
      lock.unlock();
      read_frames();
      lock.lock();
      serve_waiting_ = true;
      continue;
    }
    watch_step(lock, seen, false);
  }
  serve_waiting_ = false;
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
    // The request holds about its frame's bytes until it ends; one that finds the budget spent
    // is answered at once instead.
    const std::size_t charge = frame.data.size() + sizeof(Request);
    if (!budget_->take_in(charge, ConnectionBudget::kRequestShare)) {
      refuse_request(req);
      return true;
    }
    if (run_request_here(req, charge)) return take_reading_back();
    start_request(std::move(req), charge);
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
  const std::uint8_t status = close ? StreamErrorTag | StreamClosedTag : StreamErrorTag;
  const std::size_t size = body->size() + kMessageCost;
  OutMessage msg{streamTag, StreamChunk{stream_id, std::move(*body), status}, nullptr};
  msg.then = [id = id_, stream_id, original = err.text()](const base::Result<void>& outcome) {
    if (outcome) return;
    get_logger().error("conn %llu: failed to send error to stream %u: %s\noriginal error: %s", ull(id), stream_id,
                       outcome.error().text().c_str(), original.c_str());
  };
  // Sent from the reading thread, as an answer of its own.
  if (!enqueue_answer(std::move(msg), size)) {
    get_logger().error("conn %llu: failed to send error to stream %u: %s\noriginal error: %s", ull(id_), stream_id,
                       conn_closed_error().text().c_str(), err.text().c_str());
  }
}

base::Result<std::shared_ptr<Stream>> SecureConn::make_stream(std::uint32_t id, StreamDirection direction) {
  return streams_.open(shared_from_this(), id, direction);
}

// --- serving and shutting down ---

base::Result<void> SecureConn::serve() {
  if (is_serving_.exchange(1) == 1) return base::fail(conn_already_serving_error());
  auto self = std::static_pointer_cast<SecureConn>(shared_from_this());
  {
    // What was queued before serving goes now.
    std::unique_lock lock(out_mu_);
    wake_sender(lock);
  }

  {
    std::lock_guard lock(reading_mu_);
    reading_held_ = true;
  }
  // serve()'s thread reads first, and watches the reading while another thread has it.
  const SecureConn* const was_serving = std::exchange(t_serving, this);
  read_frames();
  watch_reading();
  t_serving = was_serving;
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
    std::unique_lock lock(out_mu_);
    out_closed_ = true;
    wake_sender(lock);
  }
  space_cv_.notify_all();
  end_writer();
  // Nothing waits for room any more: the replies it would make cannot go.
  budget_->close();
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
  // In the order in which each may start the next.
  tasks_.wait_idle();
  readers_.wait_idle();
  watchers_.wait_idle();
  sender_.wait_idle();
  writer_.wait_idle();
}

}  // namespace vmcontrol
