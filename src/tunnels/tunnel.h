// One end of a tunnel: many TCP connections ("channels") carried at once over one TLS
// connection, in both directions, with this framing after a 3-byte version exchange
// (numbers big-endian):
//
//   dial          00 id(4) port(2) time-limit-ns(4)
//   dialSuccess   01 id(4)
//   dialFailure   02 id(4)            also after a dialSuccess: the sender has given the channel up
//   data          03 00 id(4) length(2) payload
//   closed        04 id(4)            the sender's local side gives no more data
//   tunnelClosing 05
//
// The end that accepts a local connection opens a channel (forward) and the other end
// connects it to one of its own local ports, if its allow-list admits the port. Both ends then
// copy bytes both ways, and the end of one direction's data reaches the far local connection
// as a shut-down of its writing side.
//
// Threads: serve() runs the message loop and every handler; each connected channel has two
// copy threads, and one more thread seals and sends what the copy threads read from their
// local connections (so that reading the next bytes overlaps with sealing the last); forward()
// and the senders may be called from any thread. Every message goes
// out whole with one write, never interleaved with another, and none before the version bytes.
// serve() returns only once every thread it started has ended; the tunnel must outlive it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "crypto/tls_records.h"
#include "crypto/tls_stream.h"
#include "base/task_group.h"
#include "tunnels/buffer.h"
#include "tunnels/firewall.h"
#include "tunnels/logger.h"
#include "tunnels/semver.h"
#include "tunnels/tcp.h"

namespace tunnels {

inline constexpr std::size_t TLSRecordSize = 16384;
// The batches of data messages are laid out for the TLS stream's records.
static_assert(TLSRecordSize == crypto::kTlsMaxPlaintext);
inline constexpr std::size_t DataHeaderSize = 8;
// The largest payload this end puts in one data message, so that a message fills one record.
inline constexpr std::size_t PacketSize = TLSRecordSize - DataHeaderSize;
inline constexpr SemVer kProtocolVersion{1, 0, 2};
// The channels one tunnel holds at once, each with its local connection and two threads; a
// further one is refused as a failed dial is.
inline constexpr std::size_t kMaxChannels = 256;
// How long the closing notice may wait behind other writers and a peer that does not read.
inline constexpr std::chrono::seconds kClosingNoticeWait{2};
// How long another tunnel's thread waits to tell this one's peer that a channel is given up.
inline constexpr std::chrono::milliseconds kGiveUpWait{100};

enum MessageKind : std::uint8_t {
  dial = 0,
  dialSuccess = 1,
  dialFailure = 2,
  data = 3,
  closed = 4,
  tunnelClosing = 5,
};

class tunnel;

// One forwarded TCP connection.
class channel {
 public:
  // Holds one of the owner's channel places, reserved beforehand (tunnel::reserve_channel), and
  // gives it back when destroyed.
  channel(logger log, tunnel* owner, std::uint32_t id, std::unique_ptr<TcpConn> conn);
  ~channel();
  channel(const channel&) = delete;
  channel& operator=(const channel&) = delete;

  // Bytes from the peer, from the inbound buffer; 0 with `eof` once the peer's data has ended.
  std::size_t read(std::span<std::uint8_t> destination, bool& eof) { return packet_buffer.read(destination, eof); }
  // `payload` in data messages of at most PacketSize bytes each, all in one write. Gives the
  // payload bytes written: all of them, or 0 with the error.
  std::size_t write(std::span<const std::uint8_t> payload, base::Error* error);

  const logger log;
  tunnel* const owner;
  const std::uint32_t id;
  const std::unique_ptr<TcpConn> conn;
  Buffer packet_buffer;

 private:
  friend class tunnel;
  void forward_from_local();
  void forward_to_local();
  // Ends the local connection: with `reset`, so that its peer learns that data was cut.
  void close_local(bool reset = false);
  // Gives the channel's place in the tunnel back (once; the destructor does it otherwise). A
  // channel with no copy threads gives it back before its local end is closed, so that a
  // program which sees the close and connects again finds the place free.
  void release_place();

  std::atomic<bool> copying_{false};  // the copy threads have been started
  std::atomic<bool> reset_{false};    // cut by this end: its copy threads end without a word
  std::atomic<bool> placed_{true};    // holds one of the tunnel's places
  std::vector<std::uint8_t> out_;     // the data messages being sent by write()
  // Batches of this channel handed to the sealing thread and not yet sent (guarded by the
  // owner's out_mu_), and the wait for that count to fall.
  std::size_t in_flight_ = 0;
  std::condition_variable sealed_;
  // The watcher's own: the bytes committed when it last saw the reader take all that came
  // before, and when that was.
  std::uint64_t drain_target_ = 0;
  std::chrono::steady_clock::time_point drain_since_{};
};

// What one end holds of a peer that sends faster than a local connection takes it. The
// protocol has no flow control, and the message loop never waits for one channel: a channel
// that cannot take what comes is reset alone, and what arrives for it afterwards is dropped.
struct InboundLimits {
  // The most one channel's inbound buffer holds (Buffer::held); a channel that would need more
  // is reset. Room for a reader that keeps up but falls behind at moments (a busy machine) by
  // more than its sockets take: at a few hundred MB/s, 16 MiB was seen to cut such a reader.
  std::size_t max_held = 32u << 20;
  // A channel whose local connection has not taken, this long after, what it held is reset:
  // a few seconds, well under any peer's limit for a write that the other end does not take.
  std::chrono::nanoseconds max_stall = std::chrono::seconds(5);
  // The most all channels of one tunnel hold together; at it, the channel holding the most is
  // reset.
  std::size_t tunnel_max_held = 64u << 20;
};
inline constexpr std::size_t kTunnelInboundLimit = InboundLimits{}.tunnel_max_held;
// The most all tunnels of the program hold together.
inline constexpr std::size_t kProgramInboundLimit = 256u << 20;
// The threads of one tunnel at most, however many channels it carries: two copy threads per
// channel (kMaxChannels at most), the sealing thread, the watcher, the TLS stream's three
// (receiving, opening, sending) and the thread that runs serve(). A client adds an accept loop
// per forwarded port, and a short-lived thread per accepted connection until its dial is sent.
inline constexpr std::size_t kMaxTunnelThreads = 2 * kMaxChannels + 6;

// The bound that a group of tunnels shares (the program's tunnels share program()). At the
// limit, the channel holding the most of any tunnel in the group is reset.
class InboundBudget {
 public:
  explicit InboundBudget(std::size_t limit) : limit_(limit) {}
  InboundBudget(const InboundBudget&) = delete;
  InboundBudget& operator=(const InboundBudget&) = delete;
  static InboundBudget& program();

  std::size_t limit() const { return limit_; }
  std::size_t held() const { return held_.value(); }

 private:
  friend class tunnel;
  void join(tunnel* t);
  void leave(tunnel* t);
  // Resets the channel holding the most in the group; false when no channel holds anything.
  // `for_tunnel` and `for_id` name the channel that needed the room, so that its own reset is
  // told apart.
  bool reset_largest(const tunnel* for_tunnel, std::uint32_t for_id, bool& was_it);

  const std::size_t limit_;
  HeldCount held_;
  std::mutex mu_;  // guards tunnels_, and keeps each alive while it is looked at
  std::vector<tunnel*> tunnels_;
};

class tunnel {
 public:
  struct Options {
    bool is_server = false;
    std::chrono::nanoseconds max_stale_duration{0};
    std::chrono::nanoseconds poll_stale_interval{0};
    InboundLimits limits;
    // The group bound shared with other tunnels; none: the program's.
    InboundBudget* budget = nullptr;
  };

  tunnel(std::shared_ptr<crypto::TlsStream> conn, std::shared_ptr<Firewall> firewall, logger log, Options options);
  ~tunnel();
  tunnel(const tunnel&) = delete;
  tunnel& operator=(const tunnel&) = delete;

  // Runs the version exchange and the message loop until the tunnel ends; none when the peer
  // announced its closing and the connection then closed cleanly. Call once.
  base::Result<void> serve();
  // Opens a channel for `local` and asks the peer to connect it to its `port`, with
  // `timeout_ns` as the limit of that connection (0 = none). After the tunnel has ended the
  // connection is closed and nothing is opened.
  void forward(std::unique_ptr<TcpConn> local, std::uint32_t id, std::uint16_t port, std::uint32_t timeout_ns);
  void send_tunnel_closing_notification();

  // Closes the TLS connection; the message loop then ends on its next read.
  base::Result<void> close();
  // Closes a tunnel whose serve() has not begun, so that nothing will be sent on it; false
  // (and nothing done) once serve() has begun.
  bool close_before_serve();

  // True once serve() has ended.
  bool ended() const {
    std::lock_guard lock(mu_);
    return ended_;
  }
  bool has_channel(std::uint32_t id) const;
  // Bytes received for the channel and not yet taken by its reader, and the memory that holds
  // them (0 for an unknown id).
  std::size_t inbound_queued(std::uint32_t id) const;
  std::size_t inbound_held(std::uint32_t id) const;
  // What all channels of the tunnel hold.
  std::size_t inbound_held() const { return held_.value(); }
  std::size_t channel_count() const;

  Firewall& firewall() { return *firewall_; }
  const logger& log() const { return log_; }
  bool is_server() const { return options_.is_server; }
  std::string local_address() const { return conn_->local_address(); }
  std::string remote_address() const { return conn_->remote_address(); }

 private:
  friend class channel;
  friend class InboundBudget;
  using Clock = std::chrono::steady_clock;

  base::Result<void> run();
  void end_of_tunnel();
  base::Result<void> read_full(std::span<std::uint8_t> destination);
  // Wakes the reader of the channel whose latest data was committed without a wake-up.
  void announce();
  // Writes one whole message, once the version bytes are out; with a deadline, gives up then.
  base::Result<void> send(std::span<const std::uint8_t> message,
                          std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);
  // Gives up at `deadline` when one is given, as send() does.
  void send_id_message(MessageKind kind, std::uint32_t id,
                       std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

  void handle_dial(std::uint32_t id, std::uint16_t port, std::uint32_t timeout_ns);
  void handle_dial_success(std::uint32_t id);
  void handle_dial_failure(std::uint32_t id);
  // The channel a data message of `length` bytes goes to; none when it is not wanted. Data
  // for a channel this end has reset is counted quietly.
  std::shared_ptr<channel> data_channel(std::uint32_t id, std::size_t length);
  // Where the payload of a data message of `length` bytes for the channel goes; empty when it
  // is not wanted (the loop then reads it into scratch_). Never waits: a channel that cannot
  // hold it, or the one holding the most when the tunnel or the program is at its bound, is
  // reset.
  std::span<std::uint8_t> room_for_data(const std::shared_ptr<channel>& ch, std::size_t length);
  // Room for one more chunk within the tunnel's and the program's bounds, resetting the
  // channels holding the most until there is; false when `ch` itself was reset.
  bool make_room(const std::shared_ptr<channel>& ch);
  // The channels whose buffers may hold data and that are not reset: those of the table, and
  // those the peer has ended whose readers are still at work.
  std::vector<std::shared_ptr<channel>> holding_channels() const;
  // Of those, the one holding the most (none when none holds anything).
  std::shared_ptr<channel> largest_channel() const;
  // Cuts the channel (once): out of the table, its buffer discarded, its local connection
  // reset, one line saying why, and the peer told with a dialFailure, on which it gives the
  // channel up. Later data for it is counted and dropped until the peer ends it.
  // `for_another` when another tunnel's thread resets it for the program's limit: the peer is
  // then told within kGiveUpWait or not at all, so that thread never waits on this peer.
  void reset_channel(const std::shared_ptr<channel>& ch, const std::string& why, bool for_another = false);
  // The peer has ended a channel this end reset: the line counting what it dropped. False when
  // the id was not such a channel.
  bool end_reset_channel(std::uint32_t id);
  // Resets the channels whose local connections have not taken, max_stall after, what they
  // held then.
  void check_draining();
  void handle_closed(std::uint32_t id);
  void start_copying(const std::shared_ptr<channel>& ch);
  // Takes the channel out of the table and ends both its inbound buffer and its local
  // connection, so that its copy threads end.
  void end_channel(const std::shared_ptr<channel>& ch, bool reset);

  // One of the kMaxChannels places for a new channel; false when all are taken.
  bool reserve_channel();
  void add_channel(std::shared_ptr<channel> ch);  // with mu_ held
  void rem_channel(std::uint32_t id);
  void rem_channel(const std::shared_ptr<channel>& ch);  // only while the table holds this one
  std::shared_ptr<channel> get_channel(std::uint32_t id, const char* missing_text);

  // The watcher: the stale rule (when enabled) and the draining of channels.
  void watch(std::stop_token stop);
  bool is_reset_channel(std::uint32_t id) const;
  bool stale();

  // The buffers that carry data messages from the copy threads to the sealing thread. The
  // tunnel's channels share kBatchPool of them, so what a tunnel holds for its outgoing data
  // does not grow with its channels; a copy thread takes one only once its connection has bytes
  // to read, so idle channels hold none.
  using Batch = std::unique_ptr<std::uint8_t[]>;
  // A free batch, once the channel has fewer than kChannelBatches on their way; fails once a
  // send has failed or the tunnel has ended.
  base::Result<Batch> take_batch(channel& ch);
  // Returns a batch that was not handed over.
  void give_back(Batch batch);
  // Queues the first `size` bytes of `batch` (whole data messages) for the sealing thread.
  void hand_over(channel& ch, Batch batch, std::size_t size);
  // The sealing thread: sends the handed-over batches in the order they came, until the end of
  // the tunnel, after which it drops what is left.
  void seal_outgoing();
  // Waits until every batch of the channel is sent or dropped; fails once a send has failed.
  base::Result<void> wait_sealed(channel& ch);

  const std::shared_ptr<crypto::TlsStream> conn_;
  const std::shared_ptr<Firewall> firewall_;
  const logger log_;
  const Options options_;
  const base::Context done_ = base::Context::with_cancel(base::Context::background());
  const std::shared_ptr<BlockPool> pool_ = std::make_shared<BlockPool>();  // inbound chunks, reused
  InboundBudget& budget_;
  HeldCount held_;  // what the channels' buffers hold, counted in budget_ too
  std::vector<std::uint8_t> scratch_;  // payloads nobody takes; only the serve loop uses it
  // The serve loop's own: the channel it gave data without waking its reader yet (it is woken
  // when the loop is about to wait for the connection, takes another kind of message or turns
  // to another channel, or at kAnnounceBytes), and how much.
  std::shared_ptr<channel> unannounced_;
  std::size_t unannounced_bytes_ = 0;
  const std::function<void()> announce_ = [this] { announce(); };
  // Channel objects alive, in the table or not: each holds a local connection and, once
  // connected, two threads.
  std::atomic<std::size_t> live_channels_{0};

  mutable std::mutex mu_;  // guards the fields up to ended_
  std::map<std::uint32_t, std::shared_ptr<channel>> channels_;
  std::uint64_t channel_count_ = 0;
  Clock::time_point channel_count_mod_;
  // Channels this end reset and the peer has not ended yet: the bytes and messages dropped
  // for each since.
  struct Dropped {
    std::uint64_t bytes = 0;
    std::uint64_t messages = 0;
  };
  std::map<std::uint32_t, Dropped> reset_channels_;
  // Channels whose copy threads were started, in the table or not: the end of the tunnel
  // ends their local connections too, so that no copy thread outlives it.
  std::vector<std::weak_ptr<channel>> copying_channels_;
  bool ended_ = false;

  enum class VersionState { pending, sent, failed };
  std::mutex version_mu_;  // guards the fields up to version_error_
  std::condition_variable version_cv_;
  bool serving_ = false;
  VersionState version_state_ = VersionState::pending;
  base::Error version_error_;
  std::atomic<bool> version_sent_{false};  // lets senders skip the lock once the bytes are out

  struct Outgoing {
    channel* ch;
    Batch batch;
    std::size_t size;
  };
  std::mutex out_mu_;  // guards the fields up to out_ended_ and every channel's in_flight_
  std::condition_variable out_cv_;     // for the sealing thread
  std::condition_variable batch_cv_;   // for copy threads waiting for a free batch
  std::deque<Outgoing> outgoing_;
  std::vector<Batch> free_batches_;
  std::size_t batches_made_ = 0;
  std::optional<base::Error> out_failed_;  // the first failed send of a batch
  bool out_ended_ = false;

  std::jthread watcher_;
  base::TaskGroup copy_tasks_;
};

}  // namespace tunnels
