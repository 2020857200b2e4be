// What one end holds of a peer that sends faster than a local connection takes it, and how
// the sender is paced. The protocol has no flow control, so pacing is by back-pressure: while
// a channel holds its bound (or the tunnel's channels, or the program's tunnels, hold theirs),
// the tunnel's message loop stops reading its TLS connection, and TCP holds the peer back.
// The bounds are the memory a tunnel and the program may hold; they never cut a reader that
// is taking data.
//
// The one rule that cuts: once the loop has waited for room for a drain_window, with waits
// that follow each other within that time counted as one, the channel it waits for (the one
// at its own bound, else the one holding the most of the tunnel or of the program) is reset
// when its local end took less than min_drained within the last drain_window: 256 KiB within
// 1 s by default. The least is a quarter of what a reader at 2 MiB/s that pauses for half a
// second takes within any second, so neither such a pause nor the phase of the meter's
// samples decides alone; a reader at 1 MiB/s that pauses as long takes twice the least. One that
// takes nothing holds the other channels back for about a second. The reset is one log line
// that says so.
//
// The counts of what buffers hold are HeldCounts (buffer.h), chained channel -> tunnel ->
// budget. The waiting and the rule are the tunnel's (inbound.cpp, beside the budget's code).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "tunnels/buffer.h"

namespace tunnels {

class tunnel;
class channel;

struct InboundLimits {
  // The most one channel's inbound buffer holds (Buffer::held).
  std::size_t max_held = 32u << 20;
  // The rule above: a channel that has held the tunnel back for drain_window and whose local
  // end took less than min_drained within drain_window is reset.
  std::chrono::nanoseconds drain_window = std::chrono::seconds(1);
  std::size_t min_drained = 256u << 10;
  // The most all channels of one tunnel hold together.
  std::size_t tunnel_max_held = 64u << 20;
};
inline constexpr std::size_t kTunnelInboundLimit = InboundLimits{}.tunnel_max_held;
// The most all tunnels of the program hold together.
inline constexpr std::size_t kProgramInboundLimit = 256u << 20;

// How much a channel's local end has taken lately: the bytes its reader took (Buffer's
// progress) sampled by the tunnel's watcher kSamplesPerWindow times a drain window. Thread-safe.
class DrainMeter {
 public:
  using Clock = std::chrono::steady_clock;
  explicit DrainMeter(Clock::time_point made = Clock::now()) { samples_[0] = {made, 0}; }
  // The watcher's: `taken` bytes at `now`.
  void sample(Clock::time_point now, std::uint64_t taken);
  // The bytes taken from the newest sample at least `window` old (or the oldest kept, for a
  // channel younger than that) up to `taken` now.
  std::uint64_t taken_within(Clock::time_point now, std::chrono::nanoseconds window, std::uint64_t taken) const;

  // A look one window back is at most one sample period (an eighth of the window) longer.
  static constexpr std::size_t kSamplesPerWindow = 8;
  // Samples kept: a whole window's and the one at least a window old, and one for a late sample.
  static constexpr std::size_t kSamples = kSamplesPerWindow + 2;

 private:
  struct Sample {
    Clock::time_point at{};
    std::uint64_t taken = 0;
  };
  mutable std::mutex mu_;  // guards the fields below; nothing is taken under it
  Sample samples_[kSamples];
  std::size_t newest_ = 0;
  std::size_t count_ = 1;
};

// The bound that a group of tunnels shares (the program's tunnels share program()). At the
// limit, the loops that need room wait; the channel holding the most of any tunnel in the group
// is reset by the rule above, by its own tunnel: this lock is never held across a peer write.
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
  // The channel holding the most in the group (none when none holds anything), as the tunnel
  // `asking` waits for room. With `may_reset`, one whose local end took too little is reset:
  // by `asking` itself when it is one of its own (returned with `own` set, to be reset once
  // this lock is let go), else handed to its tunnel's watcher.
  std::shared_ptr<channel> hold_back(tunnel* asking, bool may_reset, bool& own);

  const std::size_t limit_;
  HeldCount held_;
  // Guards tunnels_, and keeps each alive while it is looked at: a tunnel leaves before it
  // ends. First in the lock order: a tunnel's table lock and a buffer's may be taken under it.
  std::mutex mu_;
  std::vector<tunnel*> tunnels_;
};

}  // namespace tunnels
