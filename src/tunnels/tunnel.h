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
// local connections (so that reading the next bytes overlaps with sealing the last); a watcher
// keeps the stale rule and the channels' drain meters; forward() and the senders may be called
// from any thread. Every message goes out whole with one write, never interleaved with another,
// and none before the version bytes. serve() returns only once every thread it started has
// ended; the tunnel must outlive it. The state by concern, with its locks and their order, is
// in detail/tunnel_state.h; the inbound bounds and the pacing of the peer in inbound.h.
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
#include "tunnels/detail/tunnel_state.h"
#include "tunnels/firewall.h"
#include "tunnels/inbound.h"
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
class channel : public std::enable_shared_from_this<channel> {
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
  friend class InboundBudget;
  void forward_from_local();
  void forward_to_local();
  // The local end can take nothing more (`failed` says how, `reading` or writing it): one line
  // says so, and the channel is given up as a reset one is. Not for the failures this end
  // caused (a reset, the end of the tunnel).
  void give_up(const base::Error& failed, bool reading);
  // Ends the local connection: with `reset`, so that its peer learns that data was cut.
  void close_local(bool reset = false);
  // Gives the channel's place in the tunnel back (once; the destructor does it otherwise). A
  // channel with no copy threads gives it back before its local end is closed, so that a
  // program which sees the close and connects again finds the place free.
  void release_place();

  std::atomic<bool> copying_{false};  // the copy threads have been started
  std::atomic<bool> reset_{false};    // cut by this end: its copy threads end without a word
  std::atomic<bool> placed_{true};    // holds one of the tunnel's places
  std::atomic<bool> reset_handed_{false};  // its reset has been handed to the watcher
  std::atomic<bool> write_shut_{false};    // its local connection's sending side is shut
  std::vector<std::uint8_t> out_;     // the data messages being sent by write()
  // Batches of this channel handed to the sealing thread and not yet sent (guarded by
  // OutgoingBatches::mu), and the wait for that count to fall.
  std::size_t in_flight_ = 0;
  std::condition_variable sealed_;
  DrainMeter meter_;  // what its local end took lately
};

// The threads of one tunnel at most, however many channels it carries: two copy threads per
// channel (kMaxChannels at most), the sealing thread, the watcher, the TLS stream's three
// (receiving, opening, sending) and the thread that runs serve(). A client adds an accept loop
// per forwarded port, and a short-lived thread per accepted connection until its dial is sent.
inline constexpr std::size_t kMaxTunnelThreads = 2 * kMaxChannels + 6;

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
    std::lock_guard lock(table_.mu);
    return table_.ended;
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
  using Batch = tunnel_detail::Batch;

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
  void handle_closed(std::uint32_t id);
  void start_copying(const std::shared_ptr<channel>& ch);
  // Takes the channel out of the table and ends both its inbound buffer and its local
  // connection, so that its copy threads end.
  void end_channel(const std::shared_ptr<channel>& ch, bool reset);
  // Cuts the channel (once): out of the table, its buffer discarded, its local connection
  // reset, one line saying why, and the peer told with a dialFailure, on which it gives the
  // channel up (no line when `why` is empty: the caller wrote one). Later data for it is
  // counted and dropped until the peer ends it. With
  // `bounded_notice` the peer is told within kGiveUpWait or not at all (the watcher's resets,
  // so that it never waits on a peer that does not read).
  void reset_channel(const std::shared_ptr<channel>& ch, const std::string& why, bool bounded_notice = false);
  // The peer has ended a channel this end reset: the line counting what it dropped. False when
  // the id was not such a channel.
  bool end_reset_channel(std::uint32_t id);

  // ---- inbound.cpp: the bounds and the pacing of the peer ----
  // Where the payload of a data message of `length` bytes for the channel goes; empty when it
  // is not wanted (the loop then reads it into scratch). Waits while the channel, the tunnel or
  // the program holds its bound, resetting a channel by the rule of inbound.h.
  std::span<std::uint8_t> room_for_data(const std::shared_ptr<channel>& ch, std::size_t length);
  // Waits until one more chunk for `ch` fits within every bound; false when `ch` itself was
  // reset meanwhile or the tunnel is closing.
  bool wait_for_room(const std::shared_ptr<channel>& ch);
  // The channels whose buffers may hold data and that are not reset: those of the table, and
  // those the peer has ended whose readers are still at work.
  std::vector<std::shared_ptr<channel>> holding_channels() const;
  // Of those, the one holding the most (none when none holds anything).
  std::shared_ptr<channel> largest_channel() const;
  // Whether a channel reset (or handed to the watcher to reset) still holds memory: its room
  // is on its way, and no other channel is reset for it meanwhile.
  bool freeing() const;
  // The budget's: hands the reset of `ch` to this tunnel's watcher (with the table lock free
  // and the budget's held).
  void hand_reset(const std::shared_ptr<channel>& ch, std::string why);
  // The watcher's: samples the drain meters and carries out the resets handed to it.
  void meter_channels();

  // One of the kMaxChannels places for a new channel; false when all are taken.
  bool reserve_channel();
  void add_channel(std::shared_ptr<channel> ch);  // with table_.mu held
  void rem_channel(std::uint32_t id);
  void rem_channel(const std::shared_ptr<channel>& ch);  // only while the table holds this one
  std::shared_ptr<channel> get_channel(std::uint32_t id, const char* missing_text);
  // A channel out of the table whose copy threads still run (the peer ended its data), not reset.
  std::shared_ptr<channel> copying_channel(std::uint32_t id) const;

  // The watcher: the stale rule (when enabled), the drain meters, the handed resets.
  void watch(std::stop_token stop);
  bool is_reset_channel(std::uint32_t id) const;
  bool stale();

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
  const std::function<void()> announce_ = [this] { announce(); };
  // Channel objects alive, in the table or not: each holds a local connection and, once
  // connected, two threads.
  std::atomic<std::size_t> live_channels_{0};
  // close() has been called: a loop waiting for room stops waiting.
  std::atomic<bool> closing_{false};

  mutable tunnel_detail::ChannelTable table_;
  tunnel_detail::VersionExchange version_;
  tunnel_detail::OutgoingBatches out_;
  tunnel_detail::Inbound inbound_;

  std::stop_source watcher_stop_;
  std::thread watcher_;
  base::TaskGroup copy_tasks_;
};

}  // namespace tunnels
