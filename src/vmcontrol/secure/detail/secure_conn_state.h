// SecureConn's state behind its public class, by concern: the send queue and the replies held
// back, the writer of large chunks, the reading and its hand-over, and the room the replies of
// running requests hold. Included by secure_conn.h for the members' types; read by the
// connection's files alone: secure_conn.cpp (making, serving, shutting down),
// secure_conn_queue.cpp (the send queue and the budget of each message), secure_conn_writes.cpp
// (sealing, the replies held back, the writer) and secure_conn_reading.cpp (the reading).
//
// Threads: serve()'s thread (the door's worker: it reads first and watches the reading while
// another thread has it), the readers the reading is given to (on the program's request
// threads, counted in Reading::readers), a watcher while
// serve()'s thread cannot watch (watchers_), the request threads (the program's, shared by
// every connection, or the reader that read the request), the sender (sender_) and the writer
// (writer_), which run only while there is something for them, the room budget's resumer,
// which hands a parked request the room it waited for, the handshake's deadline thread, which
// looks whether the connection has been idle, and any thread that sends through the
// Connection operations; a thread that waits for its own message drains the queue itself while
// no other does.
//
// Locks, in the order they may be taken (none is taken while one after it is held):
//   the socket's read lock    held by the reader around the arrival of a frame's bytes, which
//                             takes room in the budget and may flush the replies held back
//   the stream table's lock   streams_'s (StreamTable): held by make_stream() while it queues
//                             the stream's first chunks, which take room and may wait for a
//                             place in the queue; the reader takes it only to enter, find or
//                             remove a stream
//   SendQueue::mu             a queueing thread's and the drainer's, let go for each message
//                             sealed and written, so that no lock is held meanwhile
//   Reading::mu               taken under SendQueue::mu when the drainer asks whether it may
//                             keep replies held back; else alone
//   ChunkWriter::mu           the drainer's and the writer's, alone
//   the budget's lock         last (conn/connection_budget.h): taken under ChunkWriter::mu when a
//                             failed write gives back what waited
//   reply_mutex_, Rooms::mu,  each alone: nothing is taken under them, and the budget is asked
//   Requests::mu, Idle::mu    for room only once they are let go
//
// The class's own fields (secure_conn.h), beside these: sealer_ the drainer's alone; opener_
// the reader's alone; id_, handlers_, sess_, conn_, tcli_ and the lists fixed once made;
// is_serving_, num_sending_ and prev_outgoing_request_id_ atomic; streams_ under the stream
// table's lock; reply_channels_ under reply_mutex_; budget_ thread-safe itself.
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
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "vmcontrol/conn/connection.h"
#include "vmcontrol/conn/connection_budget.h"
#include "vmcontrol/secure/handshake.h"
#include "vmcontrol/wire/records.h"

namespace vmcontrol::secure_conn_detail {

// One message in the send queue.
struct OutMessage {
  MessageTag type{};
  // A chunk whose sender waits until it has been sent may stay the sender's. Empty once
  // sealed.
  std::variant<std::monostate, Reply, StreamChunk, Request, const StreamChunk*> content;
  AckQueue ack;
  // What it counts against the budget until its frame has been written.
  std::size_t charge = 0;
  // An answer of the reading thread's own: it never waits for a place in the queue, which its
  // room in the budget bounds instead.
  bool answer = false;
  // Called with the outcome once the attempt is over, where the acknowledgement gets it.
  std::function<void(const base::Result<void>&)> then{};
  // Where the outcome goes instead of `ack` when the thread that waits for it sends it.
  base::Result<void>* outcome = nullptr;
};

// A message encoded and sealed: the frame is `bytes` from `from` on. It keeps the message's
// charge until it has been written.
struct SealedFrame {
  base::Bytes bytes;
  std::size_t from = 0;
  std::size_t charge = 0;
};

// The send queue. Any sending thread queues; one thread at a time drains (draining), the
// sender task when nobody else does.
struct SendQueue {
  static constexpr std::size_t kCapacity = 32;
  std::mutex mu;                  // guards the fields up to sender_running
  std::condition_variable space;  // a place freed in a full queue, or the close
  std::deque<OutMessage> out;     // the queue of 32 slots
  bool closed = false;
  bool draining = false;        // a thread is taking messages from `out` and sending them
  bool sender_running = false;  // a task of the sender is started or runs
  // Sealed replies held back while more input waited; the drainer's alone (the reader that
  // flushes them is the drainer then). Each is sent before anything sealed after it.
  std::vector<SealedFrame> corked;
  std::atomic<bool> has_corked{false};  // the unlocked look of the reader
  static constexpr std::size_t kMaxCorked = 32;
  static constexpr std::size_t kMaxCorkedFrame = std::size_t{16} << 10;
};

// The writer of large chunks: sealed stream chunks of at least kQueuedFrame bytes go to a writer
// thread of their own, started with the first of them, so that sealing one overlaps writing
// those before. At most kQueueFrames of them wait for it, and kQueueBytes (or one frame) with
// those it writes; it writes all that wait at once. The drainer hands frames over; the writer
// task writes them; wait_finished() and shut_down() wait for it.
struct ChunkWriter {
  static constexpr std::size_t kQueuedFrame = std::size_t{32} << 10;
  static constexpr std::size_t kQueueFrames = 8;
  static constexpr std::size_t kQueueBytes = std::size_t{4} << 20;
  mutable std::mutex mu;  // guards every field below
  // For the drainer (room in the queue, or all written) and for wait_finished().
  mutable std::condition_variable written;
  std::deque<SealedFrame> queue;
  std::size_t queue_bytes = 0;
  bool writing = false;  // the writer is writing frames it took from `queue`
  bool drainer_waits = false;
  bool ended = false;
  std::optional<base::Error> error;
  bool running = false;  // a task of the writer is started or runs
};

// The reading: one thread at a time reads (held); a request that runs where it was read leaves
// the reading, and the watcher (serve()'s thread, or a watcher task) gives it to another
// thread once that request has run kHandOver; a reader with nothing to read gives it back to
// serve()'s thread.
struct Reading {
  // How long a request may run on the thread that read it before the reading moves on.
  static constexpr auto kHandOver = std::chrono::milliseconds(2);
  static constexpr auto kWatcherLinger = std::chrono::seconds(1);
  // How long a reader other than serve()'s thread waits for input before it looks again
  // whether serve()'s thread can take the reading back.
  static constexpr auto kReaderLook = std::chrono::milliseconds(100);
  // How long the bytes of a frame may wait for room before the connection ends: the time a
  // peer that takes nothing is given too.
  static constexpr auto kRoomWait = std::chrono::seconds(30);
  std::mutex mu;                  // guards the fields up to error
  std::condition_variable watch;  // for the watcher: the reading was left, or it ended
  bool held = false;              // a thread reads, or is about to
  std::uint64_t times_left = 0;   // how often the reading was left for a request
  std::chrono::steady_clock::time_point left_at;
  bool watcher_asleep = false;   // waits for the reading to be left
  bool serve_waiting = false;    // serve()'s thread watches and may be given the reading
  bool given_back = false;       // the reading is given back to serve()'s thread
  bool watcher_running = false;  // a task of the watchers is started or runs
  std::size_t readers = 0;       // reader tasks started and not ended
  std::condition_variable readers_done;
  bool ended = false;
  base::Error error;
  // The bytes of the frame being read, taken from the budget as they arrive; the reader's
  // alone.
  std::size_t arriving = 0;
};

// The room a running request's reply holds. A request that was parked runs again with the
// room it waited for taken ahead: its asks are served from `ahead` first. A request whose ask
// found no room is `parked` (the bytes it asked in all, to be taken before it runs again): its
// reply is not sent, and its end parks it.
struct KeptRoom {
  ConnectionBudget::Room room;
  std::size_t ahead = 0;
  std::size_t parked = 0;
};

// The room the replies of running requests hold, by request id. A request's own thread takes
// and grows its room; the reply writer and the request's end take it out.
struct Rooms {
  std::mutex mu;  // guards by_request
  std::map<std::uint32_t, KeptRoom> by_request;
};

// A request of the peer's that does not run now, with what its frame holds of the budget.
struct Pending {
  Request req;
  std::size_t charge = 0;
};

// The peer's requests: at most kMaxRunning of them run at once, on the reader that read them
// or on a request thread of the program's; the further ones wait in `queued`, in arrival
// order, as data. A request whose room is not to be had at once is parked: it gives its thread
// and its room back, waits as data for the room it asked (the budget's when_room()), and runs
// again from its start with that room taken ahead.
struct Requests {
  static constexpr std::size_t kMaxRunning = 64;
  std::mutex mu;                 // guards the fields below
  std::condition_variable idle;  // nothing runs, waits or is parked
  std::size_t running = 0;       // each holds one of the program's places (program_requests())
  std::deque<std::shared_ptr<Pending>> queued;
  std::size_t parked = 0;
};

// When the connection was last sent a message (pings are not) and its look for idleness on
// the handshake's deadline thread.
struct Idle {
  std::atomic<std::int64_t> last_message{0};  // steady_clock ticks
  std::mutex mu;                              // guards the fields below
  std::chrono::steady_clock::time_point look_at{};
  std::uint64_t look = 0;  // the deadline's id; 0 for none
  bool ended = false;
};

}  // namespace vmcontrol::secure_conn_detail
