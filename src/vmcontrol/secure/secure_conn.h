// The VM-control connection over the secure channel. It reads sealed frames and dispatches
// them by tag: requests go to the request services, one thread each and at most 64 at once
// (the rest wait as data), and at most kProgramRequests of all connections together (beyond
// that a request is answered "connection-busy", except the one request of a connection that
// runs none); replies go to the outgoing requests waiting for them; stream chunks go to the
// streams. A request whose room for its reply is not to be had at once (the first room every
// request takes, a read's, a listing's, an expansion's) gives its thread back and waits as
// data, and runs again from its start once the room has been taken for it. Everything it holds for its peer counts against one budget
// (conn/connection_budget.h): a request that arrives while the budget is spent is not
// started but answered at once with connection_busy_error(), so the reading goes on and the
// streams of running requests keep flowing; only when even those answers find no room does the
// reading wait until the peer takes what it holds. Everything it sends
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
// reading for as long; when the request is still running Reading::kHandOver later, serve()'s
// thread, which watches the reading, gives the reading to another thread, so a slow request
// (or one that waits for the peer) never stops the reading for longer; once serve()'s thread is
// free again and no input waits, that thread gives the reading back to it (it waits for input
// Reading::kReaderLook at a time meanwhile), so an idle connection holds one thread. A quick request is
// answered on the thread that read it, without waking any other. While a whole next
// message has already arrived, such a small reply is held back and leaves in one write with the
// replies after it; the reader writes what it holds before it could wait for input (nothing
// whole is buffered, or a control frame comes next) and before the reading stops for room.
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
#include <functional>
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
#include "vmcontrol/conn/connection.h"
#include "vmcontrol/conn/connection_budget.h"
#include "vmcontrol/requests/dispatch.h"
#include "vmcontrol/requests/handler.h"
#include "vmcontrol/secure/detail/secure_conn_state.h"
#include "vmcontrol/secure/handshake.h"
#include "vmcontrol/streams/stream_table.h"
#include "vmcontrol/wire/records.h"

namespace vmcontrol {

class WebSocketConn;

// "connection closed": every send once the connection has begun closing.
base::Error conn_closed_error();
// "SecureConn already being served".
base::Error conn_already_serving_error();
// The answer to a request that arrives while the connection holds all its budget allows:
// code "connection-busy", "[connection-busy]: TYPE: the connection holds as much as it may for
// its peer; send the request again once the replies before it have been read"; when it is the
// program's limit that is spent (and this connection holds its fair share of it), "...: TYPE:
// the program holds as much as it may for all its peers, and this connection its fair share of
// it; send the request again once the replies before it have been read".
inline constexpr std::string_view kConnectionBusy = "connection-busy";
base::Error connection_busy_error(const NamespacedType& type,
                                  ConnectionBudget::Full whose = ConnectionBudget::Full::connection);
// The requests all connections of the program run at once, on a thread each; a connection
// that runs none may run one beyond it.
inline constexpr std::size_t kProgramRequests = 256;
// The answer to a request beyond kProgramRequests: code "connection-busy", "[connection-busy]:
// TYPE: the program runs as many requests as it may for all its peers; send the request again
// once the replies before it have been read".
base::Error requests_busy_error(const NamespacedType& type);
// The requests of all connections that run now.
std::size_t program_requests();

// Where the answer to one outgoing request goes, exactly once.
using ReplySlot = std::shared_ptr<base::Channel<ReplyOrError>>;
inline ReplySlot make_reply_slot() { return std::make_shared<base::Channel<ReplyOrError>>(1); }

// The request types that are handled under another name ("fs:drive_satuts" as
// "drives:status"); false when `type` has no row.
bool rewrite_request(NamespacedType& type);

class SecureConn final : public Connection {
 public:
  using RequestList = std::map<std::string, bool, std::less<>>;

  // What the handshake hands over to the connection it makes: the cipher of each way, the
  // connection's id, the request services and which requests it takes, the session, the socket
  // and the platform client.
  struct Handover {
    CipherHalf sealer;
    CipherHalf opener;
    std::uint64_t id = 0;
    HandlerMap handlers;
    std::shared_ptr<Session> session;
    std::shared_ptr<WebSocketConn> conn;
    std::shared_ptr<PlatformClient> client;
    RequestList whitelist;
    RequestList blacklist;
    std::chrono::milliseconds idle_deadline = kIdleDeadline;
  };
  static std::shared_ptr<SecureConn> create(Handover handover);
  ~SecureConn() override;

  base::Result<void> enqueue_reply_and_wait(Reply reply) override;
  base::Result<void> enqueue_stream_chunk_and_wait(const StreamChunk& chunk) override;
  void enqueue_stream_chunk_with_ack(const StreamChunk& chunk, AckQueue ack) override;
  const MsgpackHandle& get_codec_handle() const override { return msgpack_handle(); }
  std::uint64_t get_id() const override { return id_; }
  std::shared_ptr<const Session> get_session() const override { return sess_; }
  std::shared_ptr<PlatformClient> get_varnic_clients() const override { return tcli_; }
  std::shared_ptr<UserInfo> get_user() const override;
  base::Result<std::shared_ptr<Stream>> make_stream(std::uint32_t id, StreamDirection direction) override;
  std::shared_ptr<ConnectionBudget> budget() const override { return budget_; }
  base::Result<void> reserve_reply(std::uint32_t request_id, std::size_t bytes) override;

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

  // Blocks until the sender has ended (after serve() returned) and no request runs, waits or
  // is parked. For owners that must know nothing of the connection is still working (tests).
  void wait_finished();
  // The connection's requests that run, wait behind them, or are parked for room.
  std::size_t requests_running() const;
  std::size_t requests_parked() const;

 private:
  using OutMessage = secure_conn_detail::OutMessage;
  using SealedFrame = secure_conn_detail::SealedFrame;
  using SendQueue = secure_conn_detail::SendQueue;
  using ChunkWriter = secure_conn_detail::ChunkWriter;
  using Reading = secure_conn_detail::Reading;

  explicit SecureConn(Handover handover);

  // Puts `msg` at the end of the queue, waiting for a place, and leaves send_.mu held in `lock`;
  // false, with the message ended as "connection closed" and the lock not held, once the
  // connection closes.
  bool push_message(OutMessage& msg, std::unique_lock<std::mutex>& lock);
  void enqueue(OutMessage msg);
  // Queues `msg` and returns once it has been sent. While no other thread drains, the caller
  // sends queued messages itself until its own message is out, which saves two thread
  // hand-overs and the acknowledgement.
  base::Result<void> enqueue_and_wait(OutMessage msg);
  // Sends queued messages until the one whose outcome goes to `last` (when given) has been sent
  // or the queue is empty. Called with send_.mu held and send_.draining set by the caller; leaves
  // send_.draining cleared.
  void drain_queue(std::unique_lock<std::mutex>& lock, const base::Result<void>* last);
  base::Result<void> queue_request(Request req, AckQueue ack);
  base::Result<void> queue_request_with_reply(Request req, ReplySlot slot);
  std::uint32_t next_request_id() { return prev_outgoing_request_id_.fetch_add(1) + 1; }
  void run_sender();
  // Starts a sender task when messages wait and no thread drains (or drains here when no
  // thread can be started). Called with send_.mu held.
  void wake_sender(std::unique_lock<std::mutex>& lock);
  // Encodes and seals the message, whose content (and charge) it takes.
  base::Result<SealedFrame> seal_message(OutMessage& msg);
  // Seals and sends (or holds back) one message; the drainer's.
  base::Result<void> send_message(OutMessage& msg);
  // Answers a request that is not run with `why` ("connection-busy"), from the reading thread
  // or the resumer's.
  void refuse_request(const Request& req, const base::Error& why);
  // Takes the room a request's reply holds out of reserved_ (an empty one when it holds none).
  ConnectionBudget::Room take_room(std::uint32_t request_id);
  // Makes `room` a message's `charge`, waiting for the rest when the room holds less; false,
  // with the room given back, once the connection has closed.
  bool take_charge(ConnectionBudget::Room& room, std::size_t charge);
  // Queues an answer of the reading thread's own; waits while the budget's answer room is
  // spent. False when the connection ended meanwhile (nothing is queued).
  bool enqueue_answer(OutMessage msg, std::size_t size);
  // The end of one of the peer's requests on its thread: what it held of the budget goes back,
  // or, when it was parked, it waits for its room as data. The next request queued behind the
  // running ones when there is one, which takes over the ended one's place.
  std::shared_ptr<secure_conn_detail::Pending> request_ended(Request& req, std::size_t frame_charge);
  // Lets the request run now, on a place of the program's, or queues it behind the
  // connection's running ones; answers it "connection-busy" (and gives its charge back) when
  // the program runs all it may. Whether it is to run now.
  bool admit(std::shared_ptr<secure_conn_detail::Pending>& pending);
  // Runs the request and then each queued one handed over to it, on this thread.
  void run_requests(std::shared_ptr<secure_conn_detail::Pending> pending);
  // A parked request's wait for `bytes` of room, and its run once it has them (or its end
  // once the connection has closed).
  void park(std::shared_ptr<secure_conn_detail::Pending> pending, std::size_t bytes);
  void resume(const std::shared_ptr<secure_conn_detail::Pending>& pending, std::optional<ConnectionBudget::Room> room);
  // Whether the connection holds nothing for its peer: no request, stream, outgoing request or
  // byte of the budget.
  bool holds_nothing();
  // The look for idleness, on the deadlines' thread: ends the connection when it holds nothing
  // and has been sent nothing for idle_deadline_, else looks again when it could be.
  void look_idle();
  void look_idle_at(std::chrono::steady_clock::time_point at);
  void stop_idle_looks();
  // Writes the replies held back and then `last` (when given) at once; the drainer's.
  base::Result<void> write_corked(const SealedFrame* last);
  // Whether this drainer may leave replies held back: it runs a request where it was read and
  // will read next. Called with send_.mu held.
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
  // Runs an admitted request on this thread, leaving the reading meanwhile.
  void run_request_here(std::shared_ptr<secure_conn_detail::Pending> pending);
  // Runs an admitted request on a request thread of the program's.
  void start_request(std::shared_ptr<secure_conn_detail::Pending> pending);
  void leave_reading();
  // Takes the reading back after a request ran here; false when another thread has it.
  bool take_reading_back();
  // Hands the reading of a thread that would wait for input to serve()'s thread when that one
  // waits; false when it does not.
  bool give_reading_back();
  // One step of watching the reading, reading_.mu held: hands it to another thread when the
  // request that left it is due, or waits for what comes next. With `linger`, false when
  // nothing came for Reading::kWatcherLinger.
  bool watch_step(std::unique_lock<std::mutex>& lock, std::uint64_t& seen, bool linger);
  // A watcher task, while serve()'s thread cannot watch.
  void run_watcher();
  void end_reading(base::Error read_error);
  // serve()'s thread until the reading ends, once it is not reading: hands the reading to
  // another thread when the request that left it runs too long, and reads again when the
  // reading is given back.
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

  // The fields below are described, with the threads that touch each and the order their
  // locks are taken, in detail/secure_conn_state.h.
  CipherHalf sealer_;  // the drainer's alone
  CipherHalf opener_;  // the reader's alone
  const std::uint64_t id_;
  const std::shared_ptr<const HandlerMap> handlers_;
  const std::shared_ptr<Session> sess_;
  const std::shared_ptr<WebSocketConn> conn_;
  std::atomic<std::uint32_t> is_serving_{0};
  StreamTable streams_;  // has its own lock
  SendQueue send_;       // the queue of 32 and its drainer, and the replies held back
  std::atomic<std::int32_t> num_sending_{0};
  ChunkWriter chunks_;   // the writer of large chunks
  const std::shared_ptr<PlatformClient> tcli_;
  std::atomic<std::uint32_t> prev_outgoing_request_id_{0};
  std::mutex reply_mutex_;  // guards reply_channels_
  std::map<std::uint32_t, ReplySlot> reply_channels_;
  const RequestList request_whitelist_;
  const RequestList request_blacklist_;
  const std::shared_ptr<ConnectionBudget> budget_ = std::make_shared<ConnectionBudget>();
  secure_conn_detail::Rooms rooms_;  // the room the replies of running requests hold
  mutable secure_conn_detail::Requests requests_;  // the peer's requests: running, queued, parked
  const std::chrono::milliseconds idle_deadline_;
  secure_conn_detail::Idle idle_;
  Reading reading_;  // the reading and its hand-over
  base::TaskGroup watchers_{1, kRequestThreadLinger};
  // The sender and the writer run as tasks of their own only while there is something for
  // them, so an idle connection holds no thread for them.
  base::TaskGroup sender_{1, kRequestThreadLinger};
  base::TaskGroup writer_{1, kRequestThreadLinger};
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
