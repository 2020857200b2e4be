/*
 * Replies and chunks sent on this connection are encoded and then meet in record(), which stores
 * them or returns the failure set by fail_sends(). Incoming requests take the other path:
 * receive() picks up the current handler map and runs each request on the task group. One mutex
 * guards the record, the handler map and the two injected failures, and each stored send wakes the
 * threads blocked in wait_for().
 */
#include "vmcontrol/memory_connection.h"

#include <string>

#include "apiclient/client.h"

namespace vmcontrol::testing {

std::shared_ptr<PlatformClient> loopback_platform_client(int port) {
  apiclient::Options options;
  options.base_url = "http://127.0.0.1:" + std::to_string(port);
  auto client = apiclient::new_client(options);
  if (!client) return nullptr;
  return platform_client_over(std::shared_ptr<apiclient::Client>(std::move(*client)));
}

// The constructor is private, so make_shared cannot reach it. The object must be owned by a
// shared_ptr, because receive() and make_stream() call shared_from_this().
std::shared_ptr<MemoryConnection> MemoryConnection::create(std::shared_ptr<UserInfo> user,
                                                           std::shared_ptr<PlatformClient> client, std::uint64_t id) {
  auto session = std::make_shared<Session>();
  session->id = "session-1";
  session->user = std::move(user);
  return std::shared_ptr<MemoryConnection>(new MemoryConnection(std::move(session), std::move(client), id));
}

std::shared_ptr<UserInfo> MemoryConnection::user_with(Permission permissions) {
  auto user = std::make_shared<UserInfo>();
  user->id = "u1";
  user->account_name = "alice";
  user->permissions = permissions;
  return user;
}

base::Result<void> MemoryConnection::record(Sent s) {
  // The injected failure is checked first, so a refused send is neither counted nor stored and
  // wakes no waiter.
  std::lock_guard lock(mu_);
  if (send_failure_) return base::fail(*send_failure_);
  (s.is_chunk ? chunks_ : replies_)++;
  sent_.push_back(std::move(s));
  changed_.notify_all();
  return {};
}

base::Result<void> MemoryConnection::enqueue_reply_and_wait(Reply reply) {
  auto bytes = get_codec_handle().encode(reply);
  if (!bytes) return base::fail(bytes.error());
  // Whether the reply carried a connection is noted here, before the slot is emptied below.
  Sent s{reply, reply.conn.conn != nullptr, {}, false, std::move(*bytes)};
  s.reply.conn.conn.reset();  // a recorded reply must not keep this connection alive
  return record(std::move(s));
}

base::Result<void> MemoryConnection::enqueue_stream_chunk_and_wait(const StreamChunk& chunk) {
  auto bytes = get_codec_handle().encode(chunk);
  if (!bytes) return base::fail(bytes.error());
  return record(Sent{{}, false, chunk, true, std::move(*bytes)});
}

void MemoryConnection::enqueue_stream_chunk_with_ack(const StreamChunk& chunk, AckQueue ack) {
  auto outcome = enqueue_stream_chunk_and_wait(chunk);
  // The ack gets the outcome of the send, failure included; without an ack queue the outcome is
  // dropped.
  if (ack) ack->try_send(std::move(outcome));
}

base::Result<std::shared_ptr<Stream>> MemoryConnection::make_stream(std::uint32_t id, StreamDirection direction) {
  {
    // The lock ends with this block, so mu_ is not held while the stream table opens the stream.
    std::lock_guard lock(mu_);
    if (stream_refusal_) return base::fail(*stream_refusal_);
  }
  return streams_.open(shared_from_this(), id, direction);
}

void MemoryConnection::refuse_streams(std::optional<base::Error> err) {
  std::lock_guard lock(mu_);
  stream_refusal_ = std::move(err);
}

void MemoryConnection::add_handler(const std::string& name, std::shared_ptr<Handler> handler) {
  std::lock_guard lock(mu_);
  // The map is copied, changed and swapped in, never edited in place: a request task already
  // running keeps reading its own snapshot without the lock.
  auto next = std::make_shared<HandlerMap>(*handlers_);
  (*next)[name] = std::move(handler);
  handlers_ = std::move(next);
}

void MemoryConnection::receive(Request req) {
  std::shared_ptr<const HandlerMap> handlers;
  {
    std::lock_guard lock(mu_);
    handlers = handlers_;
  }
  req.conn.conn = shared_from_this();
  start_request_task(tasks_, [req = std::move(req), handlers = std::move(handlers)]() mutable {
    run_guarded(req, *handlers, nullptr);
  });
}

base::Result<void> MemoryConnection::receive_chunk(const StreamChunk& chunk) { return streams_.route(chunk); }

void MemoryConnection::fail_sends(std::optional<base::Error> err) {
  std::lock_guard lock(mu_);
  send_failure_ = std::move(err);
}

std::vector<MemoryConnection::Sent> MemoryConnection::sent() const {
  std::lock_guard lock(mu_);
  return sent_;
}

std::vector<Reply> MemoryConnection::replies() const {
  std::vector<Reply> out;
  for (const auto& s : sent()) {
    if (!s.is_chunk) out.push_back(s.reply);
  }
  return out;
}

std::vector<StreamChunk> MemoryConnection::chunks() const {
  std::vector<StreamChunk> out;
  for (const auto& s : sent()) {
    if (s.is_chunk) out.push_back(s.chunk);
  }
  return out;
}

bool MemoryConnection::wait_for(std::size_t n, bool chunks) const {
  std::unique_lock lock(mu_);
  // The counts run from construction and are not reset, so n is a total: after two replies,
  // waiting for one more means n = 3.
  return changed_.wait_for(lock, kWaitLimit, [&] { return (chunks ? chunks_ : replies_) >= n; });
}

bool MemoryConnection::wait_for_replies(std::size_t n) const { return wait_for(n, false); }
bool MemoryConnection::wait_for_chunks(std::size_t n) const { return wait_for(n, true); }

}  // namespace vmcontrol::testing
