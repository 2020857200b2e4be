// The send queue: queueing, draining by one thread at a time, and what each message counts against the budget.
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "vmcontrol/logger/logger.h"
#include "vmcontrol/secure/detail/secure_conn_shared.h"
#include "vmcontrol/secure/secure_conn.h"
#include "vmcontrol/wire/errors.h"

namespace vmcontrol {

using secure_conn_detail::cost_of;
using secure_conn_detail::kMessageCost;
using secure_conn_detail::ull;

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
  lock = std::unique_lock(send_.mu);
  send_.space.wait(lock, [&] { return send_.closed || msg.answer || send_.out.size() < SendQueue::kCapacity; });
  if (send_.closed) {
    lock.unlock();
    get_logger().error("panic while enqueuing message: %s", "send on closed channel");
    return refuse();
  }
  send_.out.push_back(std::move(msg));
  num_sending_.fetch_sub(1);
  return true;
}

void SecureConn::enqueue(OutMessage msg) {
  std::unique_lock<std::mutex> lock;
  if (!push_message(msg, lock)) return;
  if (send_.draining) return;  // the drainer takes it
  wake_sender(lock);
}

void SecureConn::drain_queue(std::unique_lock<std::mutex>& lock, const base::Result<void>* last) {
  while (!send_.out.empty()) {
    if (send_.out.size() >= SendQueue::kCapacity) send_.space.notify_all();
    OutMessage msg = std::move(send_.out.front());
    send_.out.pop_front();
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
  while (!send_.corked.empty() && !may_keep_corked()) {
    lock.unlock();
    (void)write_corked(nullptr);
    lock.lock();
  }
  send_.draining = false;
  wake_sender(lock);  // it takes over what is left
}

void SecureConn::wake_sender(std::unique_lock<std::mutex>& lock) {
  if (send_.sender_running || send_.draining || send_.out.empty()) return;
  send_.sender_running = true;
  auto self = std::static_pointer_cast<SecureConn>(shared_from_this());
  if (sender_.spawn([self] { self->run_sender(); })) return;
  // No thread to be had: this one sends.
  send_.sender_running = false;
  send_.draining = true;
  drain_queue(lock, nullptr);
}

base::Result<void> SecureConn::enqueue_and_wait(OutMessage msg) {
  std::unique_lock<std::mutex> lock;
  if (!push_message(msg, lock)) return base::fail(conn_closed_error());
  if (send_.draining) {
    // Another thread sends it, and hands the outcome over.
    auto ack = make_ack_queue();
    send_.out.back().ack = ack;
    lock.unlock();
    auto outcome = ack->recv();
    if (!outcome) return base::fail(conn_closed_error());
    return *outcome;
  }
  // This thread sends the queue up to its own message, whose outcome it then has at hand.
  base::Result<void> outcome;
  send_.out.back().outcome = &outcome;
  send_.draining = true;
  drain_queue(lock, &outcome);
  return outcome;
}

ConnectionBudget::Room SecureConn::take_room(std::uint32_t request_id) {
  std::lock_guard lock(rooms_.mu);
  auto it = rooms_.by_request.find(request_id);
  if (it == rooms_.by_request.end()) return {};
  auto room = it->second.room;
  rooms_.by_request.erase(it);
  return room;
}

bool SecureConn::take_charge(ConnectionBudget::Room& room, std::size_t charge) {
  if (room.bytes < charge && !budget_->grow(room, charge - room.bytes)) {
    budget_->release(room);
    return false;
  }
  budget_->settle(room, charge);
  return true;
}

base::Result<void> SecureConn::enqueue_reply_and_wait(Reply reply) {
  // A parked request runs again for its reply: what it answered now (the refused room) is not
  // sent.
  {
    std::lock_guard lock(rooms_.mu);
    if (auto it = rooms_.by_request.find(reply.request_id); it != rooms_.by_request.end() && it->second.parked != 0) {
      return {};
    }
  }
  // The room kept for it becomes the reply's own; a reply larger than its room waits for the
  // rest before it is queued.
  const std::size_t charge = reply.payload.size() + kMessageCost;
  auto room = take_room(reply.request_id);
  if (!take_charge(room, charge)) return base::fail(conn_closed_error());
  reply.conn.release();
  return enqueue_and_wait(OutMessage{replyTag, std::move(reply), nullptr, charge});
}

base::Result<void> SecureConn::enqueue_stream_chunk_and_wait(const StreamChunk& chunk) {
  // The caller waits until the chunk has been sent, and every queued message is sent before
  // its answer comes, so the queue can refer to the caller's chunk instead of a copy.
  const std::size_t charge = cost_of(chunk.content);
  ConnectionBudget::Room room;
  if (!take_charge(room, charge)) return base::fail(conn_closed_error());
  return enqueue_and_wait(OutMessage{streamTag, &chunk, nullptr, charge});
}

void SecureConn::enqueue_stream_chunk_with_ack(const StreamChunk& chunk, AckQueue ack) {
  // A chunk (a transfer's progress record among them) waits for its room as a reply does.
  const std::size_t charge = cost_of(chunk.content);
  ConnectionBudget::Room room;
  if (!take_charge(room, charge)) {
    if (ack) ack->try_send(base::fail(conn_closed_error()));
    return;
  }
  enqueue(OutMessage{streamTag, chunk, std::move(ack), charge});
}

base::Result<void> SecureConn::queue_request(Request req, AckQueue ack) {
  const std::size_t charge = req.payload.size() + kMessageCost;
  ConnectionBudget::Room room;
  if (!take_charge(room, charge)) return base::fail(conn_closed_error());
  enqueue(OutMessage{requestTag, std::move(req), std::move(ack), charge});
  return {};
}

bool SecureConn::enqueue_answer(OutMessage msg, std::size_t size) {
  // Replies held back go before the reading waits, so none of them waits with it.
  if (send_.has_corked.load()) flush_corked();
  if (!budget_->wait_answer(size)) return false;
  msg.charge = size;
  msg.answer = true;
  enqueue(std::move(msg));
  return true;
}

void SecureConn::refuse_request(const Request& req, const base::Error& why) {
  auto body = get_codec_handle().encode(*to_vm_error(why));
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
  ConnectionBudget::Room room;
  if (!take_charge(room, charge)) {
    std::lock_guard lock(reply_mutex_);
    reply_channels_.erase(rid);
    return base::fail(conn_closed_error());
  }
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
  std::unique_lock lock(send_.mu);
  send_.sender_running = false;
  if (send_.draining || send_.out.empty()) return;
  send_.draining = true;
  drain_queue(lock, nullptr);
}

}  // namespace vmcontrol
