// The reading: reading frames, handing the reading over while a request runs, and handling what was read.
#include <chrono>
#include <mutex>
#include <string>
#include <utility>

#include "vmcontrol/crypto/crypto.h"
#include "vmcontrol/logger/logger.h"
#include "vmcontrol/requests/panic.h"
#include "vmcontrol/requests/request.h"
#include "vmcontrol/secure/detail/secure_conn_shared.h"
#include "vmcontrol/secure/secure_conn.h"
#include "vmcontrol/secure/websocket_conn.h"
#include "vmcontrol/streams/stream.h"
#include "vmcontrol/wire/errors.h"
#include "vmcontrol/wire/msgpack.h"

namespace vmcontrol {

using secure_conn_detail::kMessageCost;
using secure_conn_detail::t_running_here;
using secure_conn_detail::t_serving;
using secure_conn_detail::ull;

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

}  // namespace vmcontrol
