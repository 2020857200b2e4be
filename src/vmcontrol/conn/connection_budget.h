// What one connection holds for its peer, in bytes, against one budget: what it has received
// and not yet handed on or answered (frames as they arrive, request frames until their request
// ends, chunks waiting in its streams' receive buffers) and what it makes for the peer and the
// peer has not yet taken (replies, stream chunks and requests of its own, from the moment their
// room is taken until their frame has been written). Every connection's budget also counts
// against one program-wide limit, so that many connections do not multiply it.
//
// The rules the connection applies with it:
// - the bytes of a frame are taken as they arrive (wait_in()), the reading waiting while they do
//   not fit, and the connection ending when its peer leaves meanwhile or the wait lasts too
//   long (the connection's `gone`); a frame longer than the whole budget is refused at its head;
// - a request is taken in only while the connection holds at most half its budget (take_in()
//   with kRequestShare); otherwise it is refused at once, which leaves the other half for the
//   streams of running requests and for replies;
// - a chunk for a stream is taken in only while it fits the whole budget (take_in()), counting
//   its content and StreamBuffer::kChunkOverhead (a tunnel's inbound bound, src/tunnels/buffer.h,
//   is another bound, counting every chunk at its full size);
// - whatever the connection makes for its peer takes its room before it is made (grow()), and
//   a message that cannot know its size ahead (a listing) takes more as it grows: a message
//   waits while what the connection holds fills the budget, or the program's fill its limit.
//   When nothing else of the connection is queued for the peer (so that no room can come back
//   by the peer reading, and the messages being made would wait for each other), the message
//   goes on instead: beyond the connection's budget when no other message of it is, and beyond
//   the program's limit when no message of any connection is. Each such turn lasts until the
//   connection fits its budget again, or the program its pool. So a connection holds at most
//   its budget and one message, and the program its limit and one message;
// - the program-wide limit is hard, and half of it is kept in fair shares: each connection's
//   first share() bytes (the limit over twice kSharePlaces, room for a few ordinary replies) come
//   from its share and are let in whatever the others hold, and only what it holds beyond its
//   share counts against the other half, the pool; with no more than kSharePlaces connections
//   (the door's places) the shares and the pool together never pass the limit;
// - the reading thread's own answers (a refused request's, a stream error) have a small room of
//   their own beyond the budget (kAnswerRoom); only when that is spent too does it wait;
// - a request's thread need not wait for room at all: try_grow() takes the room only when it
//   fits now, and when_room() has the program's one resumer take it once it fits and hand it
//   to a function, so that what waits for room is held as data, with no thread of its own.
// A wait ends when the bytes fit, or with false once close() has run (a room waited for by
// when_room() is then handed over as none). Thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <optional>

namespace vmcontrol {

class ConnectionBudget;

// The room one message takes while it is made: its bytes, and whether it is the connection's
// one message beyond the budget, or the program's beyond its limit (the number of that turn;
// 0 for none).
struct BudgetRoom {
  std::size_t bytes = 0;
  std::uint64_t beyond = 0;
  std::uint64_t over = 0;
};

// The bytes all connections of the program hold together.
class ProgramBudget {
 public:
  static constexpr std::size_t kDefaultBytes = std::size_t{256} << 20;
  // The connections the fair shares are kept for: the door's places.
  static constexpr std::size_t kSharePlaces = 512;

  explicit ProgramBudget(std::size_t limit = kDefaultBytes)
      : limit_(limit), share_(limit / 2 / kSharePlaces), pool_limit_(limit - share_ * kSharePlaces) {}
  // Waits until no room is waited for through when_room() (its owners have closed them).
  ~ProgramBudget();
  ProgramBudget(const ProgramBudget&) = delete;
  ProgramBudget& operator=(const ProgramBudget&) = delete;

  std::size_t held() const { return held_.load(std::memory_order_relaxed); }
  std::size_t limit() const { return limit_; }
  // What each connection holds from its fair share, and what all of them hold beyond it (the
  // pool) and may hold.
  std::size_t share() const { return share_; }
  std::size_t pooled() const { return pooled_.load(std::memory_order_relaxed); }
  std::size_t pool_limit() const { return pool_limit_; }
  // The connections that hold anything.
  std::size_t holders() const { return holders_.load(std::memory_order_relaxed); }
  // The threads that wait for room (the resumer among them while it waits).
  int waiting() const { return waiting_.load(); }
  // The rooms waited for through when_room().
  std::size_t parked() const;

 private:
  friend class ConnectionBudget;
  // A room that when_room() waits for.
  struct Parked {
    ConnectionBudget* budget;
    std::size_t bytes;
    std::function<void(std::optional<BudgetRoom>)> then;
  };
  // The resumer: while rooms are parked, takes each once it fits (or ends it once its
  // connection has closed) and hands it over, outside the lock.
  void resume();
  // What of a connection's `held` bytes counts against the pool.
  std::size_t pooled_part(std::size_t held) const { return held > share_ ? held - share_ : 0; }

  const std::size_t limit_;
  const std::size_t share_;
  const std::size_t pool_limit_;
  std::atomic<std::size_t> held_{0};
  std::atomic<std::size_t> pooled_{0};
  std::atomic<std::size_t> holders_{0};
  mutable std::mutex mu_;  // for the waits of every connection, the turns beyond the limits, parked_
  std::condition_variable room_;
  std::condition_variable resumer_gone_;
  std::atomic<int> waiting_{0};
  std::list<Parked> parked_;
  bool resumer_running_ = false;
  // The turn of the one message beyond the limit (0 for none), and the last turn given; under
  // mu_ (over_set_ mirrors over_ != 0 for a look without the lock).
  std::uint64_t over_ = 0;
  std::uint64_t turns_ = 0;
  std::atomic<bool> over_set_{false};
};

// The one every connection counts against by default.
ProgramBudget& program_budget();

class ConnectionBudget {
  friend class ProgramBudget;

 public:
  static constexpr std::size_t kDefaultBytes = std::size_t{64} << 20;
  // The part of the budget up to which requests are taken in.
  static constexpr double kRequestShare = 0.5;
  // The reading thread's own answers may go this far beyond the budget.
  static constexpr std::size_t kAnswerRoom = std::size_t{256} << 10;
  // How often a wait for room to read in looks whether the peer is still there.
  static constexpr auto kPeerLook = std::chrono::milliseconds(200);

  // Whose holdings refused bytes: none, this connection's, or the program's.
  enum class Full { none, connection, program };

  using Room = BudgetRoom;

  explicit ConnectionBudget(std::size_t limit = kDefaultBytes, ProgramBudget& program = program_budget())
      : limit_(limit), program_(program) {}
  ConnectionBudget(const ConnectionBudget&) = delete;
  ConnectionBudget& operator=(const ConnectionBudget&) = delete;
  // Gives back whatever is still held; a room still waited for through when_room() is dropped.
  ~ConnectionBudget();

  // Takes `n` received bytes when the connection then holds at most `share` of its budget and
  // the program at most the same share of its limit (or the connection less than its fair
  // share of that); otherwise takes nothing and says whose holdings refused them.
  Full take_in(std::size_t n, double share = 1.0);
  void give_in(std::size_t n) { give(n, false); }
  // Waits until `n` more received bytes fit the budget and the program's limit (or the fair
  // share), and takes them: the bytes of a frame as they arrive. `before_waiting` runs first
  // when they do not fit at once; `gone`, when given, is asked every kPeerLook while the wait
  // lasts, and true ends it: a peer that has left frees no room by waiting, and what its
  // connection holds goes back only once the connection ends. False, with nothing taken, once
  // close() has run or `gone` has said so.
  bool wait_in(std::size_t n, const std::function<void()>& before_waiting = {},
               const std::function<bool()>& gone = {});
  // Waits until `n` more bytes for the peer fit, as the rules above say, and adds them to
  // `room`. False, with nothing taken, once close() has run.
  bool grow(Room& room, std::size_t n);
  // grow() without the wait: `taken` when the bytes fit now (or may go beyond, as the rules
  // say), `later` when grow() would wait, `closed` once close() has run.
  enum class Grown { taken, later, closed };
  Grown try_grow(Room& room, std::size_t n);
  // Has the program's resumer take a room of `n` bytes once it fits, as grow() would, and call
  // `then` with it on the resumer's thread; with none once close() has run. False when no
  // resumer can run (no thread is to be had): `then` is not kept, and the caller waits itself.
  bool when_room(std::size_t n, std::function<void(std::optional<Room>)> then);
  // The message that holds `room` is made and queued as `charge` bytes: what the room holds
  // beyond that goes back (the caller grows the room first when it holds less), and the bytes
  // count as queued for the peer from now on, until give_out(). The room is left empty.
  void settle(Room& room, std::size_t charge);
  // Gives back all `room` holds (a message that was not made after all).
  void release(Room& room);
  // Counts `n` bytes queued for the peer at once, beyond any limit (for tests that fill the
  // budget).
  void take_out(std::size_t n) { add(n, true); }
  // The reading thread's answers: waits until `n` bytes fit kAnswerRoom beyond the budget.
  bool wait_answer(std::size_t n);
  void give_out(std::size_t n) { give(n, true); }
  // Ends every wait, now and later, with false.
  void close();

  std::size_t held() const { return held_.load(std::memory_order_relaxed); }
  std::size_t held_out() const { return out_.load(std::memory_order_relaxed); }
  std::size_t limit() const { return limit_; }
  // Whether a message of this connection is beyond the budget, or of any beyond the program's
  // limit.
  bool beyond() const;
  bool program_beyond() const;

 private:
  // take_in(), for bytes received or (with `out`) for the peer.
  Full try_take(std::size_t n, double share, bool out);
  void add(std::size_t n, bool out);
  void give(std::size_t n, bool out);
  // Counts a change of held_ from `was` to `now` program-wide.
  void counted(std::size_t was, std::size_t now);
  // Whether `n` more bytes fit the budget; the program's limit (or the fair share).
  bool fits_here(std::size_t n) const;
  bool fits_program(std::size_t n) const;
  // Ends the turns beyond the budget and the limit once they fit again. program_.mu_ held.
  void end_turns_that_fit();
  // Whether a message that holds `room` may take `n` more now, as grow()'s wait decides;
  // gives the turn beyond the budget or the limit when that is the way. program_.mu_ held.
  bool may_grow(Room& room, std::size_t n);
  // Takes `n` bytes into `room` once may_grow() said so.
  void take_grown(Room& room, std::size_t n);

  const std::size_t limit_;
  ProgramBudget& program_;
  std::atomic<std::size_t> held_{0};
  std::atomic<std::size_t> out_{0};
  // Of out_, the rooms of messages still being made (the rest is queued for the peer).
  std::atomic<std::size_t> making_{0};
  std::atomic<bool> closed_{false};
  // The turn of the message beyond the budget (0 for none), and the last turn given; under
  // program_.mu_ (beyond_set_ mirrors beyond_ != 0 for give()'s look without the lock).
  std::uint64_t beyond_ = 0;
  std::uint64_t turns_ = 0;
  std::atomic<bool> beyond_set_{false};
};

}  // namespace vmcontrol
