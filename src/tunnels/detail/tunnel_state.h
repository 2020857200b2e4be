// A tunnel's state behind its class, by concern: the channel table, the version exchange, the
// outgoing batches and the serve loop's inbound state. Included by tunnel.h for the members'
// types; read by the tunnel's files alone: tunnel.cpp (serving, the messages, the channels and
// their copy threads, the outgoing batches) and inbound.cpp (the bounds, the waits for room and
// the resets they lead to, the budget shared by tunnels).
//
// Threads: the serve loop (serve(): every handler, the inbound buffers' one writer, the waits
// for room); the watcher (the stale rule, the channels' drain meters, and the resets handed to
// it); the sealing thread (the outgoing batches); two copy threads per connected channel; the
// threads that call forward() (a client's, one per accepted connection); any thread that closes
// the tunnel; and another tunnel's serve loop, which only hands this tunnel a reset through the
// budget shared by both.
//
// Locks, in the order they may be taken (none is taken while one after it is held):
//   InboundBudget::mu_     the waiting loop's of any tunnel of the group, to find the channel
//                          holding the most and to hand its reset to its own tunnel
//   ChannelTable::mu       the tunnel's table; also held while the end of the tunnel closes
//                          the local connections still in it
//   Buffer's and DrainMeter's own locks, last: nothing is taken under them
//   VersionExchange::mu, OutgoingBatches::mu: each alone
// No peer write happens under any of these: a message goes out once they are let go (the TLS
// stream's own locks come after all of them).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace tunnels {
class channel;
}

namespace tunnels::tunnel_detail {

using Clock = std::chrono::steady_clock;

// The channels by id. Threads: the serve loop (adds, finds, removes), forward()'s callers
// (add), the copy threads (a channel that gives itself up), the watcher (meters, handed
// resets), the end of the tunnel.
struct ChannelTable {
  mutable std::mutex mu;  // guards the fields below
  std::map<std::uint32_t, std::shared_ptr<channel>> channels;
  std::uint64_t count = 0;
  Clock::time_point count_mod = Clock::now();
  // Channels this end reset and the peer has not ended yet: the bytes and messages dropped for
  // each since.
  struct Dropped {
    std::uint64_t bytes = 0;
    std::uint64_t messages = 0;
  };
  std::map<std::uint32_t, Dropped> reset_channels;
  // Channels whose copy threads were started, in the table or not: the end of the tunnel ends
  // their local connections too, so that no copy thread outlives it.
  std::vector<std::weak_ptr<channel>> copying;
  // Resets another tunnel's loop found due, for the watcher to carry out, with why.
  std::vector<std::pair<std::shared_ptr<channel>, std::string>> handed_resets;
  std::condition_variable_any watch_cv;  // the watcher waits on it: a handed reset, or the end
  bool ended = false;
};

// The 3 version bytes go out before any message. Threads: the serve loop writes them; any
// sender waits for them (once they are out, `sent` lets it skip the lock).
struct VersionExchange {
  enum class State { pending, sent, failed };
  std::mutex mu;  // guards the fields up to error
  std::condition_variable cv;
  bool serving = false;
  State state = State::pending;
  base::Error error;
  std::atomic<bool> sent{false};
};

// The buffers that carry data messages from the copy threads to the sealing thread. The
// tunnel's channels share a few of them, so what a tunnel holds for its outgoing data does not
// grow with its channels; a copy thread takes one only once its connection has bytes to read.
// Threads: the copy threads (take, hand over, wait until sealed), the sealing thread, the end
// of the tunnel.
using Batch = std::unique_ptr<std::uint8_t[]>;
struct OutgoingBatches {
  struct Outgoing {
    channel* ch;
    Batch batch;
    std::size_t size;
  };
  std::mutex mu;                     // guards the fields below and every channel's in_flight_
  std::condition_variable out_cv;    // for the sealing thread
  std::condition_variable batch_cv;  // for copy threads waiting for a free batch
  std::deque<Outgoing> queue;
  std::vector<Batch> free;
  std::size_t made = 0;
  std::optional<base::Error> failed;  // the first failed send of a batch
  bool ended = false;
};

// The serve loop's own, no lock: where the payloads go and its waits for room.
struct Inbound {
  std::vector<std::uint8_t> scratch;  // payloads nobody takes
  // The channel given data without waking its reader yet (it is woken when the loop is about
  // to wait for the connection, takes another kind of message or turns to another channel, or
  // at kAnnounceBytes), and how much.
  std::shared_ptr<channel> unannounced;
  std::size_t unannounced_bytes = 0;
  // Since when the loop has been holding the peer back (its waits for room following each
  // other within a drain window), and when its last wait ended.
  Clock::time_point held_back_since{};
  std::optional<Clock::time_point> last_wait_end;
};

}  // namespace tunnels::tunnel_detail
