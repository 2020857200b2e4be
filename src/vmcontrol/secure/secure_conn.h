// The VM-control connection over the secure channel. It reads sealed frames and dispatches
// them by tag: requests go to the request services, one thread each and at most 64 at once
// (the rest wait, counted against the receive budget its streams share); replies go to the
// outgoing requests waiting for them; stream chunks go to the streams. Everything it sends
// passes through one queue of 32 messages, drained by one thread at a time, so frames leave in
// queue order and the sending counter is only touched by the drainer. The connection's sender
// thread drains what nobody waits for; a thread that waits for its own message to be sent
// (a reply, a stream chunk) drains the queue itself while no one else does, up to and
// including its message, which saves two thread hand-overs per frame. A large stream chunk,
// once sealed, goes to the connection's writer thread instead, so that sealing the next chunk
// overlaps writing this one; it counts as sent from then on, and when its write fails the
// connection ends and the sends after it fail. Frames sealed later are written after it.
//
// One thread at a time reads. A request it reads runs on that same thread, which leaves the
// reading for as long; when the request is still running kReadingHandOver later, serve()'s
// thread, which watches the reading, gives the reading to another thread, so a slow request
// (or one that waits for the peer) never stops the reading for longer. A quick request is
// thus answered on the thread that read it, without waking any other. While further input has
// already arrived, such a small reply is held back and leaves in one write with the replies
// after it; the reader writes what it holds before it waits for input.
//
// Built by new_secure_conn_server() (handshake.h) and served once. All operations are safe
// from any thread; a socket that fails while requests and streams are in use frees nothing
// they still hold (they share ownership of the connection).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/channel.h"
#include "base/error.h"
#include "vmcontrol/requests/connection.h"
#include "vmcontrol/requests/dispatch.h"
#include "vmcontrol/requests/handler.h"
#include "vmcontrol/requests/receive_budget.h"
#include "vmcontrol/secure/handshake.h"
#include "vmcontrol/streams/stream_table.h"
#include "vmcontrol/wire/records.h"

namespace vmcontrol {

class WebSocketConn;

// "connection closed": every send once the connection has begun closing.
base::Error conn_closed_error();
bool is_conn_closed(const base::Error& err);
// "SecureConn already being served".
base::Error conn_already_serving_error();

// Where the answer to one outgoing request goes, exactly once.
using ReplySlot = std::shared_ptr<base::Channel<ReplyOrError>>;
inline ReplySlot make_reply_slot() { return std::make_shared<base::Channel<ReplyOrError>>(1); }

// The request types that are handled under another name ("fs:drive_satuts" as
// "drives:status"); false when `type` has no row.
bool rewrite_request(NamespacedType& type);

class SecureConn final : public Connection {
 public:
  using RequestList = std::map<std::string, bool, std::less<>>;

  // What the handshake hands over.
  struct Parts {
    CipherHalf sealer;
    CipherHalf opener;
    std::uint64_t id = 0;
    HandlerMap handlers;
    std::shared_ptr<Session> session;
    std::shared_ptr<WebSocketConn> conn;
    std::shared_ptr<PlatformClient> client;
    RequestList whitelist;
    RequestList blacklist;
  };
  static std::shared_ptr<SecureConn> create(Parts parts);
  ~SecureConn() override;

  base::Result<void> enqueue_reply_and_wait(const Reply& reply) override;
  base::Result<void> enqueue_stream_chunk_and_wait(const StreamChunk& chunk) override;
  void enqueue_stream_chunk_with_ack(const StreamChunk& chunk, AckQueue ack) override;
  const MsgpackHandle& get_codec_handle() const override { return msgpack_handle(); }
  std::uint64_t get_id() const override { return id_; }
  std::shared_ptr<Session> get_session() const override { return sess_; }
  std::shared_ptr<PlatformClient> get_varnic_clients() const override { return tcli_; }
  std::shared_ptr<UserInfo> get_user() const override;
  base::Result<std::shared_ptr<Stream>> make_stream(std::uint32_t id, StreamDirection direction) override;
  std::shared_ptr<ReceiveBudget> receive_budget() const override { return budget_; }

  // Reads and dispatches frames until the read fails, then shuts down: new sends are refused,
  // sends in progress get up to 2 seconds, the queue closes (the sender still sends what it
  // holds), streams close, waiting outgoing requests get "connection closed", and unless a
  // close frame ended the reading a close frame 1001 goes to the peer. Returns the read's
  // error. The socket is left to the caller; a connection is served once.
  base::Result<void> serve();
  // Closes the socket at once; a running serve() then shuts down.
  base::Result<void> close();
  std::shared_ptr<Stream> get_stream(std::uint32_t id) const { return streams_.get(id); }

  // Requests of the connection's own to the peer; ids count up from 1.
  template <typename T>
  base::Result<Request> encode_request(const NamespacedType& type, const T& payload);
  template <typename T>
  base::Result<void> enqueue_request(const NamespacedType& type, const T& payload);
  template <typename T>
  base::Result<void> enqueue_request_with_ack(const NamespacedType& type, const T& payload, AckQueue ack);
  template <typename T>
  base::Result<void> enqueue_request_and_wait(const NamespacedType& type, const T& payload);
  // Registers `slot` (when given) under the request's id, then queues the request; a failed
  // send is delivered to the slot. An id that already has a slot fails and queues nothing.
  template <typename T>
  base::Result<void> enqueue_request_with_reply(const NamespacedType& type, const T& payload, ReplySlot slot);
  template <typename T>
  base::Result<Reply> enqueue_request_with_reply_and_wait(const NamespacedType& type, const T& payload);

  // Blocks until the sender has ended (after serve() returned) and no request thread runs.
  // For owners that must know nothing of the connection is still working (tests).
  void wait_finished() const;

 private:
  struct OutMessage {
    MessageTag type{};
    // A chunk whose sender waits until it has been sent may stay the sender's.
    std::variant<Reply, StreamChunk, Request, const StreamChunk*> content;
    AckQueue ack;
  };

  explicit SecureConn(Parts parts);

  // Queues `msg`; with `drain`, the caller then sends queued messages itself while no other
  // thread drains, until its own message is out.
  void enqueue(OutMessage msg, bool drain = false);
  base::Result<void> enqueue_and_wait(OutMessage msg);
  // Sends queued messages until `last` (when given) has been sent or the queue is empty.
  // Called with out_mu_ held and draining_ set by the caller; leaves draining_ cleared.
  void drain_queue(std::unique_lock<std::mutex>& lock, const AckQueue& last);
  base::Result<void> queue_request(Request req, AckQueue ack);
  base::Result<void> queue_request_with_reply(Request req, ReplySlot slot);
  std::uint32_t next_request_id() { return prev_outgoing_request_id_.fetch_add(1) + 1; }
  void run_sender();
  // A message encoded and sealed: the frame is `bytes` from `from` on.
  struct SealedFrame {
    base::Bytes bytes;
    std::size_t from = 0;
  };
  base::Result<SealedFrame> seal_message(const OutMessage& msg);
  // Seals and sends (or holds back) one message; the drainer's.
  base::Result<void> send_message(const OutMessage& msg);
  // Writes the replies held back and then `last` (when given) at once; the drainer's.
  base::Result<void> write_corked(const SealedFrame* last);
  // Whether this drainer may leave replies held back: it runs a request where it was read and
  // will read next. Called with out_mu_ held.
  bool may_keep_corked();
  // Sends the replies held back before the reader waits for input.
  void flush_corked();
  // Hands a large sealed stream chunk to the writer thread, which writes it while the drainer
  // goes on sealing; false when there is no writer thread, and the frame is then the caller's
  // to write. The drainer's.
  bool queue_write(SealedFrame& frame);
  // Waits until the writer thread has written everything handed to it; its error when a write
  // failed. Every frame written otherwise goes after this.
  base::Result<void> wait_written();
  void run_writer();
  void end_writer();
  struct Frame {
    MessageTag tag{};
    base::Bytes data;  // the message as read; the plaintext was opened in place
    std::span<const std::uint8_t> body;  // the record, inside `data`
    bool empty = false;
  };
  base::Result<Frame> read_input();
  // Reads and handles frames while this thread holds the reading; returns once the reading
  // has ended or gone to another thread.
  void read_frames();
  // Runs a request on this thread when a task is free, leaving the reading meanwhile; false
  // when it must wait for a task of its own instead.
  bool run_request_here(Request& req);
  void leave_reading();
  // Takes the reading back after a request ran here; false when another thread has it.
  bool take_reading_back();
  void end_reading(base::Error read_error);
  // serve()'s thread until the reading ends: hands the reading to another thread when the
  // request that left it runs too long.
  void watch_reading();
  // False when the frame's request left the reading and another thread took it.
  bool handle_frame(const Frame& frame);
  void handle_reply(Reply reply);
  void handle_stream_chunk(const StreamChunk& chunk);
  void encode_and_send_stream_error(std::uint32_t stream_id, const base::Error& err, bool close);
  bool request_allowed(const std::string& type) const;
  base::Result<void> filter_request(Request& req) const;
  void close_all_streams();
  void clear_reply_channels();
  void shut_down(const base::Error& read_error);

  CipherHalf sealer_;  // the sender thread's only
  CipherHalf opener_;  // the reader's only
  const std::uint64_t id_;
  const std::shared_ptr<const HandlerMap> handlers_;
  const std::shared_ptr<Session> sess_;
  const std::shared_ptr<WebSocketConn> conn_;
  std::atomic<std::uint32_t> is_serving_{0};
  StreamTable streams_;  // has its own lock
  static constexpr std::size_t kQueueCapacity = 32;
  std::mutex out_mu_;                // guards out_, out_closed_, draining_
  std::condition_variable space_cv_;  // a place freed in a full queue, or the close
  std::condition_variable sender_wake_;  // for the sender thread: work without a drainer, or the close
  std::deque<OutMessage> out_;
  bool out_closed_ = false;
  bool draining_ = false;            // a thread is taking messages from out_ and sending them
  // Sealed replies held back while more input waited; the drainer's only. Each is sent before
  // anything sealed after it.
  std::vector<SealedFrame> corked_;
  std::atomic<bool> has_corked_{false};
  static constexpr std::size_t kMaxCorked = 32;
  static constexpr std::size_t kMaxCorkedFrame = std::size_t{16} << 10;
  std::atomic<std::int32_t> num_sending_{0};
  // Sealed stream chunks of at least kQueuedWriteFrame bytes go to a writer thread of their
  // own, started with the first of them, so that sealing one overlaps writing those before.
  // At most kWriteQueueFrames of them wait for it, and kWriteQueueBytes (or one frame) with
  // those it writes; it writes all that wait at once.
  static constexpr std::size_t kQueuedWriteFrame = std::size_t{32} << 10;
  static constexpr std::size_t kWriteQueueFrames = 8;
  static constexpr std::size_t kWriteQueueBytes = std::size_t{4} << 20;
  mutable std::mutex write_mu_;  // guards the fields up to writer_state_
  std::condition_variable writer_wake_;  // for the writer: a frame, or the end
  // For the drainer (room in the queue, or all written) and for wait_finished().
  mutable std::condition_variable written_cv_;
  std::deque<SealedFrame> write_q_;
  std::size_t write_q_bytes_ = 0;
  bool writer_idle_ = false;  // the writer waits for a frame
  bool writing_ = false;  // the writer is writing frames it took from write_q_
  bool drainer_waits_ = false;
  bool write_ended_ = false;
  std::optional<base::Error> write_error_;
  enum class WriterState { not_started, running, ended } writer_state_ = WriterState::not_started;
  const std::shared_ptr<PlatformClient> tcli_;
  std::atomic<std::uint32_t> prev_outgoing_request_id_{0};
  std::mutex reply_mutex_;  // guards reply_channels_
  std::map<std::uint32_t, ReplySlot> reply_channels_;
  const RequestList request_whitelist_;
  const RequestList request_blacklist_;
  // Requests of this connection that run at once; the peer's further ones wait for a free task.
  static constexpr std::size_t kMaxRunningRequests = 64;
  const std::shared_ptr<ReceiveBudget> budget_ = std::make_shared<ReceiveBudget>();
  base::TaskGroup tasks_{kMaxRunningRequests, kRequestThreadLinger};

  // How long a request may run on the thread that read it before the reading moves on.
  static constexpr auto kReadingHandOver = std::chrono::milliseconds(2);
  base::TaskGroup readers_{base::TaskGroup::kUnbounded, kRequestThreadLinger};  // the threads the reading is given to
  std::mutex reading_mu_;  // guards the fields up to reading_ended_
  std::condition_variable watch_cv_;  // for the watcher: the reading was left, or it ended
  bool reading_held_ = false;  // a thread reads, or is about to
  std::uint64_t times_left_ = 0;  // how often the reading was left for a request
  std::chrono::steady_clock::time_point left_at_;
  bool watcher_asleep_ = false;  // waits for the reading to be left, without a deadline
  bool reading_ended_ = false;
  base::Error read_error_;

  mutable std::mutex sender_mu_;  // guards sender_state_
  mutable std::condition_variable sender_cv_;
  enum class SenderState { not_started, running, ended } sender_state_ = SenderState::not_started;
};

template <typename T>
base::Result<Request> SecureConn::encode_request(const NamespacedType& type, const T& payload) {
  auto bytes = get_codec_handle().encode(payload);
  if (!bytes) return base::fail(wrapf("request encoding failed: " + bytes.error().text(), bytes.error()));
  Request req;
  req.id = next_request_id();
  req.type = type;
  req.payload = std::move(*bytes);
  return req;
}

template <typename T>
base::Result<void> SecureConn::enqueue_request(const NamespacedType& type, const T& payload) {
  return enqueue_request_with_ack(type, payload, nullptr);
}

template <typename T>
base::Result<void> SecureConn::enqueue_request_with_ack(const NamespacedType& type, const T& payload, AckQueue ack) {
  auto req = encode_request(type, payload);
  if (!req) return base::fail(req.error());
  return queue_request(std::move(*req), std::move(ack));
}

template <typename T>
base::Result<void> SecureConn::enqueue_request_and_wait(const NamespacedType& type, const T& payload) {
  auto ack = make_ack_queue();
  if (auto queued = enqueue_request_with_ack(type, payload, ack); !queued) return queued;
  auto outcome = ack->recv();
  if (!outcome) return base::fail(conn_closed_error());
  return *outcome;
}

template <typename T>
base::Result<void> SecureConn::enqueue_request_with_reply(const NamespacedType& type, const T& payload,
                                                          ReplySlot slot) {
  auto req = encode_request(type, payload);
  if (!req) return base::fail(req.error());
  if (!slot) return queue_request(std::move(*req), nullptr);
  return queue_request_with_reply(std::move(*req), std::move(slot));
}

template <typename T>
base::Result<Reply> SecureConn::enqueue_request_with_reply_and_wait(const NamespacedType& type, const T& payload) {
  auto slot = make_reply_slot();
  if (auto queued = enqueue_request_with_reply(type, payload, slot); !queued) return base::fail(queued.error());
  auto got = slot->recv();
  if (!got) return base::fail(conn_closed_error());
  if (got->error) return base::fail(*got->error);
  return *got->reply;
}

}  // namespace vmcontrol
