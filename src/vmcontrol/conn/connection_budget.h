// What one connection holds for its peer, in bytes, against one budget: what it has received
// and not yet handed on or answered (request frames until their request ends, chunks waiting in
// its streams' receive buffers) and what it has made and the peer has not yet taken (replies,
// stream chunks and requests of its own, from the moment they are made or reserved until their
// frame has been written). Every connection's budget also counts against one program-wide
// limit, so that many connections do not multiply it.
//
// The rules the connection applies with it:
// - a request is taken in only while the connection holds at most half its budget (take_in()
//   with kRequestShare); otherwise it is refused at once, which leaves the other half for the
//   streams of running requests and for replies;
// - a chunk for a stream is taken in only while it fits the whole budget (take_in());
// - a request that is about to make a large reply reserves it first (wait_out()), waiting while
//   what the connection sends fills the budget; so memory for replies is made only when there
//   is room;
// - replies and chunks that already exist are counted as they are (take_out()): they take no
//   more memory by waiting;
// - the reading thread's own answers (a refused request's, a stream error) have a small room of
//   their own beyond the budget (kAnswerRoom); only when that is spent too does it wait.
// A wait ends when the bytes fit, or with false once close() has run. Thread-safe.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace vmcontrol {

// The bytes all connections of the program hold together.
class ProgramBudget {
 public:
  static constexpr std::size_t kDefaultBytes = std::size_t{256} << 20;

  explicit ProgramBudget(std::size_t limit = kDefaultBytes) : limit_(limit) {}
  ProgramBudget(const ProgramBudget&) = delete;
  ProgramBudget& operator=(const ProgramBudget&) = delete;

  std::size_t held() const { return held_.load(std::memory_order_relaxed); }
  std::size_t limit() const { return limit_; }

 private:
  friend class ConnectionBudget;
  const std::size_t limit_;
  std::atomic<std::size_t> held_{0};
  std::atomic<std::size_t> out_{0};  // of it, what the connections make for their peers
  std::mutex mu_;  // for the waits of every connection
  std::condition_variable room_;
  std::atomic<int> waiting_{0};
};

// The one every connection counts against by default.
ProgramBudget& program_budget();

class ConnectionBudget {
 public:
  static constexpr std::size_t kDefaultBytes = std::size_t{64} << 20;
  // The part of the budget up to which requests are taken in.
  static constexpr double kRequestShare = 0.5;
  // The reading thread's own answers may go this far beyond the budget.
  static constexpr std::size_t kAnswerRoom = std::size_t{256} << 10;

  explicit ConnectionBudget(std::size_t limit = kDefaultBytes, ProgramBudget& program = program_budget())
      : limit_(limit), program_(program) {}
  ConnectionBudget(const ConnectionBudget&) = delete;
  ConnectionBudget& operator=(const ConnectionBudget&) = delete;
  // Gives back whatever is still held.
  ~ConnectionBudget();

  // Takes `n` received bytes when the connection then holds at most `share` of its budget and
  // the program at most the same share of its limit; false (and nothing taken) otherwise.
  bool take_in(std::size_t n, double share = 1.0);
  void give_in(std::size_t n) { give(n, false); }
  // Counts `n` bytes made for the peer, beyond any limit.
  void take_out(std::size_t n) { add(n, true); }
  // Waits until `n` more bytes for the peer fit the budget and the program's limit (or nothing
  // is held for the peer, here and program-wide, so that one oversized reply still goes), and
  // takes them. False, with nothing taken, once close() has run.
  bool wait_out(std::size_t n);
  // The reading thread's answers: waits until `n` bytes fit kAnswerRoom beyond the budget.
  bool wait_answer(std::size_t n);
  void give_out(std::size_t n) { give(n, true); }
  // Ends every wait, now and later, with false.
  void close();

  std::size_t held() const { return held_.load(std::memory_order_relaxed); }
  std::size_t held_out() const { return out_.load(std::memory_order_relaxed); }
  std::size_t limit() const { return limit_; }

 private:
  void add(std::size_t n, bool out);
  void give(std::size_t n, bool out);
  template <typename Fits>
  bool wait_until(std::size_t n, Fits fits);

  const std::size_t limit_;
  ProgramBudget& program_;
  std::atomic<std::size_t> held_{0};
  std::atomic<std::size_t> out_{0};
  std::atomic<bool> closed_{false};
};

}  // namespace vmcontrol
