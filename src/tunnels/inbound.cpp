// The inbound bounds of a tunnel (inbound.h): the serve loop's waits for room, the rule that
// resets a channel which holds the peer back and takes too little, and the budget the
// program's tunnels share.
#include "tunnels/inbound.h"

#include <algorithm>
#include <thread>

#include "base/duration.h"
#include "tunnels/tunnel.h"

namespace tunnels {

namespace {

// How long a loop that waits for a bound no single buffer's reader can signal (the tunnel's,
// the program's) sleeps between looks; and how long it waits on the buffer of the channel at
// its own bound before it looks at the rule again.
constexpr auto kRoomPoll = std::chrono::milliseconds(1);
constexpr auto kOwnBoundSlice = std::chrono::milliseconds(10);

std::uint64_t drained(const channel& ch, const DrainMeter& meter, std::chrono::steady_clock::time_point now,
                      std::chrono::nanoseconds window) {
  return meter.taken_within(now, window, ch.packet_buffer.progress().taken);
}

// What a reset by the rule of inbound.h says of the channel's local connection, after "local
// connection" in its one line.
std::string took_text(std::uint64_t took, const InboundLimits& limits) {
  return "took " + std::to_string(took) + " bytes within the last " + base::format_duration(limits.drain_window) +
         ", less than " + std::to_string(limits.min_drained) + ", while the tunnel held its peer back";
}

}  // namespace

// ---- DrainMeter ----

void DrainMeter::sample(Clock::time_point now, std::uint64_t taken) {
  std::lock_guard lock(mu_);
  newest_ = (newest_ + 1) % kSamples;
  samples_[newest_] = {now, taken};
  count_ = std::min(count_ + 1, kSamples);
}

std::uint64_t DrainMeter::taken_within(Clock::time_point now, std::chrono::nanoseconds window,
                                       std::uint64_t taken) const {
  std::lock_guard lock(mu_);
  const Sample* from = nullptr;
  for (std::size_t k = 0; k < count_; ++k) {
    from = &samples_[(newest_ + kSamples - k) % kSamples];
    if (now - from->at >= window) break;
  }
  return taken >= from->taken ? taken - from->taken : 0;
}

// ---- the tunnel's waits for room ----

std::span<std::uint8_t> tunnel::room_for_data(const std::shared_ptr<channel>& ch, std::size_t length) {
  if (length == 0) return {};  // an empty payload is never seen by the reader
  Buffer& b = ch->packet_buffer;
  if (b.needs_chunk(length) && !wait_for_room(ch)) return {};
  return b.reserve(length);
}

bool tunnel::wait_for_room(const std::shared_ptr<channel>& ch) {
  const InboundLimits& limits = options_.limits;
  Buffer& b = ch->packet_buffer;
  // One chunk is always allowed, whatever the bound.
  const std::size_t own_limit = limits.max_held >= kHeldPerChunk ? limits.max_held - kHeldPerChunk + 1 : 1;
  bool waited = false;
  auto done = [&](bool room) {
    if (waited) inbound_.last_wait_end = Clock::now();
    return room;
  };
  for (;;) {
    if (ch->reset_ || closing_) return done(false);
    enum class Bound { own, tunnel_wide, program_wide } bound;
    if (const std::size_t held = b.held(); held > 0 && held + kHeldPerChunk > limits.max_held) {
      bound = Bound::own;
    } else if (held_.value() + kHeldPerChunk > limits.tunnel_max_held) {
      bound = Bound::tunnel_wide;
    } else if (budget_.held() + kHeldPerChunk > budget_.limit()) {
      bound = Bound::program_wide;
    } else {
      return done(true);
    }
    const auto now = Clock::now();
    if (!waited) {
      waited = true;
      // Waits that follow each other closely are one stretch of holding the peer back.
      if (!inbound_.last_wait_end || now - *inbound_.last_wait_end > limits.drain_window) {
        inbound_.held_back_since = now;
      }
    }
    const bool may_reset = now - inbound_.held_back_since >= limits.drain_window;
    std::shared_ptr<channel> reset;
    std::string why;
    if (bound == Bound::program_wide) {
      bool own = false;
      auto largest = budget_.hold_back(this, may_reset, own);
      if (own) {
        reset = std::move(largest);
        why = "the program's tunnels hold " + std::to_string(budget_.held()) + " bytes, this channel the most (" +
              std::to_string(reset->packet_buffer.held()) + "), and its local connection " +
              took_text(drained(*reset, reset->meter_, now, limits.drain_window), limits);
      }
    } else if (may_reset && (bound == Bound::own || !freeing())) {
      auto waited_for = bound == Bound::own ? ch : largest_channel();
      if (waited_for) {
        const std::uint64_t took = drained(*waited_for, waited_for->meter_, now, limits.drain_window);
        if (took < limits.min_drained) {
          reset = std::move(waited_for);
          why = bound == Bound::own
                    ? "local connection " + took_text(took, limits) + " waiting for it to take what it holds (" +
                          std::to_string(reset->packet_buffer.queued()) + " bytes)"
                    : "the tunnel's channels hold " + std::to_string(held_.value()) + " bytes, this one the most (" +
                          std::to_string(reset->packet_buffer.held()) + "), and its local connection " +
                          took_text(took, limits);
        }
      }
    }
    if (reset) {
      reset_channel(reset, why);
      if (reset == ch) return done(false);
      continue;
    }
    if (bound == Bound::own) {
      (void)b.wait_below(own_limit, kOwnBoundSlice);
    } else {
      std::this_thread::sleep_for(kRoomPoll);
    }
  }
}

std::vector<std::shared_ptr<channel>> tunnel::holding_channels() const {
  // The table's channels, and those the peer has ended whose reader may still hold data.
  std::lock_guard lock(table_.mu);
  std::vector<std::shared_ptr<channel>> all;
  all.reserve(table_.channels.size() + table_.copying.size());
  for (const auto& [id, ch] : table_.channels) {
    if (!ch->reset_) all.push_back(ch);
  }
  for (const auto& weak : table_.copying) {
    auto ch = weak.lock();
    if (!ch || ch->reset_) continue;
    if (auto it = table_.channels.find(ch->id); it != table_.channels.end() && it->second == ch)
      continue;  // listed above
    all.push_back(std::move(ch));
  }
  return all;
}

bool tunnel::freeing() const {
  std::lock_guard lock(table_.mu);
  auto holds = [](const std::shared_ptr<channel>& ch) {
    return (ch->reset_ || ch->reset_handed_) && ch->packet_buffer.held() > 0;
  };
  for (const auto& [id, ch] : table_.channels) {
    if (holds(ch)) return true;
  }
  for (const auto& weak : table_.copying) {
    if (auto ch = weak.lock(); ch && holds(ch)) return true;
  }
  return false;
}

std::shared_ptr<channel> tunnel::largest_channel() const {
  std::shared_ptr<channel> largest;
  std::size_t most = 0;
  for (auto& ch : holding_channels()) {
    std::size_t held = ch->packet_buffer.held();
    if (held > most) {
      most = held;
      largest = std::move(ch);
    }
  }
  return largest;
}

void tunnel::hand_reset(const std::shared_ptr<channel>& ch, std::string why) {
  if (ch->reset_handed_.exchange(true)) return;
  {
    std::lock_guard lock(table_.mu);
    if (table_.ended) return;  // its end resets every channel anyway
    table_.handed_resets.emplace_back(ch, std::move(why));
  }
  table_.watch_cv.notify_all();
}

void tunnel::meter_channels() {
  const auto now = Clock::now();
  for (const auto& ch : holding_channels()) ch->meter_.sample(now, ch->packet_buffer.progress().taken);
}

// ---- the budget shared by tunnels ----

InboundBudget& InboundBudget::program() {
  static InboundBudget budget(kProgramInboundLimit);
  return budget;
}

void InboundBudget::join(tunnel* t) {
  std::lock_guard lock(mu_);
  tunnels_.push_back(t);
}

void InboundBudget::leave(tunnel* t) {
  std::lock_guard lock(mu_);
  std::erase(tunnels_, t);
}

std::shared_ptr<channel> InboundBudget::hold_back(tunnel* asking, bool may_reset, bool& own) {
  own = false;
  std::lock_guard lock(mu_);
  tunnel* owner = nullptr;
  std::shared_ptr<channel> largest;
  std::size_t most = 0;
  for (tunnel* t : tunnels_) {
    // A reset on its way frees room: no other channel is picked until it has.
    if (may_reset && t->freeing()) return nullptr;
    auto ch = t->largest_channel();
    if (!ch) continue;
    std::size_t held = ch->packet_buffer.held();
    if (held > most) {
      most = held;
      largest = std::move(ch);
      owner = t;
    }
  }
  if (!largest || !may_reset || largest->reset_handed_) return largest;
  const InboundLimits& limits = asking->options_.limits;
  const auto now = std::chrono::steady_clock::now();
  const std::uint64_t took = drained(*largest, largest->meter_, now, limits.drain_window);
  if (took >= limits.min_drained) return largest;
  if (owner == asking) {
    own = true;
    return largest;
  }
  // Its own tunnel resets it, and tells its own peer: never a peer write under this lock.
  owner->hand_reset(largest, "the program's tunnels hold " + std::to_string(held()) +
                                 " bytes, this channel the most (" + std::to_string(most) +
                                 "), and its local connection " + took_text(took, limits));
  return largest;
}

}  // namespace tunnels
