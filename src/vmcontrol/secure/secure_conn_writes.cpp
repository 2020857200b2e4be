// Sealing messages and writing their frames: the replies held back to leave together, and the writer thread.
#include <mutex>
#include <span>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "vmcontrol/logger/logger.h"
#include "vmcontrol/secure/detail/secure_conn_shared.h"
#include "vmcontrol/secure/secure_conn.h"
#include "vmcontrol/secure/websocket_conn.h"
#include "vmcontrol/wire/msgpack.h"

namespace vmcontrol {

using secure_conn_detail::t_running_here;
using secure_conn_detail::ull;
using secure_conn_detail::wrap;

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

}  // namespace vmcontrol
