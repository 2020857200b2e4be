// The reading: reading frames, handing the reading over while a request runs, and handling what was read.
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "vmcontrol/crypto/crypto.h"
#include "vmcontrol/logger/logger.h"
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
  // The message is whole (or the read failed): what it becomes holds its own part of the budget.
  budget_->give_in(std::exchange(reading_.arriving, 0));
  if (!msg) return base::fail(msg.error());
  idle_.last_message.store(std::chrono::steady_clock::now().time_since_epoch().count());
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
      if (send_.has_corked.load()) flush_corked();
      // A reader other than serve()'s thread that would wait gives the reading back to it, as
      // soon as serve()'s thread waits: while it runs a request, this one waits for input a
      // little at a time, so that an idle connection is left with serve()'s thread alone.
      if (t_serving != this) {
        while (true) {
          if (give_reading_back()) return;
          if (conn_->wait_input(Reading::kReaderLook)) break;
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
      if (send_.has_corked.load()) flush_corked();
      return;
    }
  }
}

void SecureConn::leave_reading() {
  std::lock_guard lock(reading_.mu);
  reading_.held = false;
  ++reading_.times_left;
  reading_.left_at = std::chrono::steady_clock::now();
  if (reading_.watcher_asleep) {
    reading_.watcher_asleep = false;
    reading_.watch.notify_all();
  }
  // serve()'s thread watches while it waits; when it is busy (reading, or running the request
  // that left the reading), a watcher of its own does, for as long as requests keep coming.
  if (!reading_.serve_waiting && !reading_.watcher_running) {
    reading_.watcher_running = true;
    auto self = std::static_pointer_cast<SecureConn>(shared_from_this());
    if (!watchers_.spawn([self] { self->run_watcher(); })) reading_.watcher_running = false;
  }
}

bool SecureConn::take_reading_back() {
  std::lock_guard lock(reading_.mu);
  if (reading_.held || reading_.ended) return false;
  reading_.held = true;
  return true;
}

bool SecureConn::give_reading_back() {
  std::lock_guard lock(reading_.mu);
  if (!reading_.serve_waiting || reading_.given_back || reading_.ended) return false;
  reading_.given_back = true;
  reading_.watch.notify_all();
  return true;
}

void SecureConn::end_reading(base::Error read_error) {
  {
    std::lock_guard lock(reading_.mu);
    reading_.error = std::move(read_error);
    reading_.ended = true;
  }
  reading_.watch.notify_all();
  // The connection is shut down by serve()'s thread once it watches; it may be running a
  // request of its own that waits for room meanwhile, which nothing but the shut-down would
  // give it once the peer has gone. What waits for room stops waiting now.
  budget_->close();
}

bool SecureConn::watch_step(std::unique_lock<std::mutex>& lock, std::uint64_t& seen, bool linger) {
  const auto now = std::chrono::steady_clock::now();
  if (!reading_.held && now - reading_.left_at >= Reading::kHandOver) {
    reading_.held = true;
    auto self = std::static_pointer_cast<SecureConn>(shared_from_this());
    ++reading_.readers;
    lock.unlock();
    start_request_task(secure_conn_detail::request_threads(), [self] {
      self->read_frames();
      std::lock_guard held(self->reading_.mu);
      if (--self->reading_.readers == 0) self->reading_.readers_done.notify_all();
    });
    lock.lock();
    return true;
  }
  if (!reading_.held || reading_.times_left != seen) {
    // While requests come, look again when the one running now (or the next) could be due;
    // nothing wakes this thread for each of them.
    seen = reading_.times_left;
    const auto due = reading_.held ? now + Reading::kHandOver : reading_.left_at + Reading::kHandOver;
    if (linger) {
      // A watcher of its own has nothing to be woken for before then (the reading's end and
      // serve()'s thread taking over are seen at the look): it sleeps without the condition,
      // whose timed wait costs two futex calls a look, a look every kHandOver while requests
      // keep coming.
      lock.unlock();
      std::this_thread::sleep_until(due);
      lock.lock();
    } else {
      reading_.watch.wait_until(lock, due, [&] { return reading_.ended || reading_.given_back; });
    }
    return true;
  }
  reading_.watcher_asleep = true;
  auto woken = [&] { return reading_.ended || reading_.given_back || !reading_.watcher_asleep; };
  bool woke = true;
  if (linger) {
    woke = reading_.watch.wait_for(lock, Reading::kWatcherLinger, woken);
  } else {
    reading_.watch.wait(lock, woken);
  }
  reading_.watcher_asleep = false;
  return woke;
}

void SecureConn::run_watcher() {
  std::unique_lock lock(reading_.mu);
  std::uint64_t seen = reading_.times_left;
  // serve()'s thread takes over once it waits; with nothing to watch for a while, this ends.
  while (!reading_.ended && !reading_.serve_waiting && watch_step(lock, seen, true)) {
  }
  reading_.watcher_running = false;
}

void SecureConn::watch_reading() {
  std::unique_lock lock(reading_.mu);
  std::uint64_t seen = reading_.times_left;
  reading_.serve_waiting = true;
  while (!reading_.ended) {
    if (reading_.given_back) {
      // A reader with nothing to read gave the reading back: this thread reads again, so
      // that an idle connection holds this thread alone.
      reading_.given_back = false;
      reading_.serve_waiting = false;
      lock.unlock();
      read_frames();
      lock.lock();
      reading_.serve_waiting = true;
      continue;
    }
    watch_step(lock, seen, false);
  }
  reading_.serve_waiting = false;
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
    if (const auto full = budget_->take_in(charge, ConnectionBudget::kRequestShare);
        full != ConnectionBudget::Full::none) {
      refuse_request(req, connection_busy_error(req.type, full));
      return true;
    }
    auto pending = std::make_shared<secure_conn_detail::Pending>(secure_conn_detail::Pending{std::move(req), charge});
    if (!admit(pending)) return true;
    run_request_here(std::move(pending));
    return take_reading_back();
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
