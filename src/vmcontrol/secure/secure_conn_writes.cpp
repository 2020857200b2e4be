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
constexpr std::size_t kChunkRecordRoom = 64;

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
  wire::Writer w(kSealRoom, content == 0 ? 0 : kSealRoom + content + kChunkRecordRoom + kSealTrailer);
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
  if (msg.type == streamTag && sealed->bytes.size() - sealed->from >= ChunkWriter::kQueuedFrame) {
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
  if (msg.type == replyTag && t_running_here == this && send_.corked.size() < SendQueue::kMaxCorked &&
      sealed->bytes.size() <= SendQueue::kMaxCorkedFrame) {
    std::lock_guard lock(reading_.mu);
    if (!reading_.held && !reading_.ended && conn_->input_waiting()) {
      send_.corked.push_back(std::move(*sealed));
      send_.has_corked.store(true);
      return {};
    }
  }
  return write_corked(&*sealed);
}

base::Result<void> SecureConn::write_corked(const SealedFrame* last) {
  const std::size_t held = send_.corked.size();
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
    for (const auto& f : send_.corked) charge += f.charge;
    budget_->give_out(charge);
  };
  if (auto before = wait_written(); !before) {
    // The writer thread failed and the connection ends: the held replies end with it, so that
    // no caller tries them again.
    log_unsent(before.error());
    give_back();
    send_.corked.clear();
    send_.has_corked.store(false);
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
    for (const auto& f : send_.corked) frames.push_back(frame_of(f));
    if (last) frames.push_back(frame_of(*last));
    written = conn_->write_binary_messages(frames);
    give_back();
    send_.corked.clear();
    send_.has_corked.store(false);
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
  std::lock_guard lock(reading_.mu);
  return !reading_.held && !reading_.ended;
}

void SecureConn::flush_corked() {
  std::unique_lock lock(send_.mu);
  // A drainer sends them with its own frames, or at its end now that the reading is held.
  if (send_.draining || send_.corked.empty()) return;
  send_.draining = true;
  lock.unlock();
  (void)write_corked(nullptr);
  lock.lock();
  send_.draining = false;
  wake_sender(lock);
}

bool SecureConn::queue_write(SealedFrame& frame) {
  std::unique_lock lock(chunks_.mu);
  if (chunks_.ended || chunks_.error) return false;
  const std::size_t size = frame.bytes.size();
  chunks_.drainer_waits = true;
  chunks_.written.wait(lock, [&] {
    return chunks_.error || chunks_.queue.empty() ||
           (chunks_.queue.size() < ChunkWriter::kQueueFrames && chunks_.queue_bytes + size <= ChunkWriter::kQueueBytes);
  });
  chunks_.drainer_waits = false;
  if (chunks_.error) return false;  // the caller's write reports it
  chunks_.queue_bytes += size;
  chunks_.queue.push_back(std::move(frame));
  if (!chunks_.running) {
    chunks_.running = true;
    if (!writer_.spawn([self = std::static_pointer_cast<SecureConn>(shared_from_this())] { self->run_writer(); })) {
      // Without a thread, frames are written where they are sealed, as without the writer.
      chunks_.running = false;
      chunks_.ended = true;
      frame = std::move(chunks_.queue.back());
      chunks_.queue.pop_back();
      chunks_.queue_bytes -= size;
      return false;
    }
  }
  return true;
}

base::Result<void> SecureConn::wait_written() {
  std::unique_lock lock(chunks_.mu);
  if (!chunks_.running && !chunks_.error) return {};
  chunks_.drainer_waits = true;
  chunks_.written.wait(lock, [&] { return (chunks_.queue.empty() && !chunks_.writing) || chunks_.error; });
  chunks_.drainer_waits = false;
  if (chunks_.error) return base::fail(*chunks_.error);
  return {};
}

void SecureConn::run_writer() {
  // Runs while frames wait; the next frame after that starts it again.
  std::unique_lock lock(chunks_.mu);
  while (!chunks_.queue.empty()) {
    // What has queued up leaves in one write.
    std::vector<SealedFrame> frames;
    frames.reserve(chunks_.queue.size());
    while (!chunks_.queue.empty()) {
      frames.push_back(std::move(chunks_.queue.front()));
      chunks_.queue.pop_front();
    }
    chunks_.writing = true;
    if (chunks_.drainer_waits) chunks_.written.notify_all();  // there is room again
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
      chunks_.error = std::move(err);
      for (const auto& f : chunks_.queue) budget_->give_out(f.charge);
      chunks_.queue.clear();
      chunks_.queue_bytes = 0;
      chunks_.writing = false;
      chunks_.written.notify_all();
      continue;
    }
    lock.lock();
    chunks_.writing = false;
    chunks_.queue_bytes -= size;
    if (chunks_.drainer_waits) chunks_.written.notify_all();
  }
  chunks_.running = false;
  chunks_.written.notify_all();
}

void SecureConn::end_writer() {
  std::lock_guard lock(chunks_.mu);
  chunks_.ended = true;
}

}  // namespace vmcontrol
