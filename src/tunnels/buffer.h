// The inbound queue of one tunnel channel: bytes appended by one writer (the serve loop) and
// read, with blocking, by one reader (the copy towards the local connection). Write and Close
// never wait for the reader. All members are thread-safe.
//
// The bytes live in chunks of kChunkSize, each filled with payloads one after another, so that
// what a channel holds is whole chunks however small its messages are: the memory held is
// what a cap on the buffer counts.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

namespace tunnels {

// The bytes of one chunk: room for the largest payload of a data message.
inline constexpr std::size_t kChunkSize = 64 * 1024;
// What a chunk costs beyond its bytes: its entry in the queue and the allocator's own (as the
// VM-control streams' StreamBuffer::kChunkOverhead is for theirs).
inline constexpr std::size_t kChunkOverhead = 64;
// What one chunk of an inbound buffer counts against a bound: its bytes and its overhead.
inline constexpr std::size_t kHeldPerChunk = kChunkSize + kChunkOverhead;

using Chunk = std::unique_ptr<std::uint8_t[]>;

// The memory that a group of buffers holds (a tunnel's channels, or every tunnel of the
// program), counted in whole chunks; each change is counted in the enclosing group too.
// Thread-safe.
class HeldCount {
 public:
  explicit HeldCount(HeldCount* enclosing = nullptr) : enclosing_(enclosing) {}
  HeldCount(const HeldCount&) = delete;
  HeldCount& operator=(const HeldCount&) = delete;
  void add(std::size_t n) {
    for (HeldCount* c = this; c != nullptr; c = c->enclosing_) c->bytes_.fetch_add(n, std::memory_order_relaxed);
  }
  void sub(std::size_t n) {
    for (HeldCount* c = this; c != nullptr; c = c->enclosing_) c->bytes_.fetch_sub(n, std::memory_order_relaxed);
  }
  std::size_t value() const { return bytes_.load(std::memory_order_relaxed); }

 private:
  HeldCount* const enclosing_;
  std::atomic<std::size_t> bytes_{0};
};

// Chunks whose bytes have all been read, kept for the next payloads instead of going back to
// the allocator (which at tunnel speeds spends its time zero-filling and trimming memory).
// Thread-safe.
class BlockPool {
 public:
  // A chunk of kChunkSize bytes; its content is unspecified.
  Chunk get();
  void put(Chunk chunk);

 private:
  std::mutex mu_;  // guards spare_
  std::vector<Chunk> spare_;
};

class Buffer {
 public:
  Buffer() = default;
  // Takes chunks from `pool` and hands read ones back; counts what it holds in `count`, when
  // given.
  explicit Buffer(std::shared_ptr<BlockPool> pool, HeldCount* count = nullptr)
      : pool_(std::move(pool)), count_(count) {}
  ~Buffer();
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

  // Room for `n` bytes (at most kChunkSize) at the end, which the writer fills in place and
  // then hands over with commit(); the reader sees none of it before. Empty for n = 0 and once
  // the buffer is discarded: the bytes are then not wanted. One reservation at a time.
  std::span<std::uint8_t> reserve(std::size_t n);
  // Whether reserve(n) would take one more chunk.
  bool needs_chunk(std::size_t n) const;
  // Makes the `n` bytes of the last reservation readable. Without `wake`, a waiting reader is
  // not woken until wake_reader(): a writer with more at hand hands it over with one wake-up.
  void commit(std::size_t n, bool wake = true);
  void wake_reader();
  // Appends a copy of `bytes`; empty bytes are dropped unseen.
  void write(std::span<const std::uint8_t> bytes);
  // Marks the end: the reader gets what is queued, then the end of the stream.
  void close();
  // For a reader that has gone, or a channel that is cut: drops what is queued and every later
  // write, and ends the stream, so that the writer never waits for it. Any thread may call
  // it: bytes that a peek gave out stay in place until their consume().
  void discard();
  // Fills `destination` from the queued bytes, waiting only while nothing at all is queued.
  // Returns the count moved; 0 at once for an empty destination; 0 with `eof` set once the
  // buffer is closed and empty.
  std::size_t read(std::span<std::uint8_t> destination, bool& eof);
  // For a reader that hands the bytes on without copying them: the queued bytes from the
  // front, in place, as at most out.size() spans of at most `max_bytes` in all, waiting only
  // while nothing at all is queued. Gives the count of spans filled; 0 with `eof` set once the
  // buffer is closed and empty. The bytes stay queued, unchanged by the writer, until the
  // reader takes them with consume(); one peek at a time.
  std::size_t peek(std::span<std::span<const std::uint8_t>> out, std::size_t max_bytes, bool& eof);
  // Drops the first `n` queued bytes (at most what the last peek gave) as read.
  void consume(std::size_t n);

  // Bytes queued and not yet read.
  std::size_t queued() const;
  // Memory held for them: whole chunks with their overhead.
  std::size_t held() const;
  // Bytes ever committed and ever read (consumed or dropped), so that a watcher can tell
  // whether the reader took what was queued at some moment.
  struct Progress {
    std::uint64_t committed = 0;
    std::uint64_t taken = 0;
  };
  Progress progress() const;
  // Waits until the buffer holds less than `limit` bytes of memory or is closed; false when
  // `timeout` passes first without the reader taking anything.
  bool wait_below(std::size_t limit, std::chrono::nanoseconds timeout);

 private:
  struct Part {
    Chunk bytes;
    std::size_t begin = 0;  // read up to here
    std::size_t end = 0;    // committed up to here
  };
  void add_part();             // with mu_ held
  void release(Chunk chunk);  // with mu_ held, for a part taken out of parts_
  // After a discard: drops every part but those a peek gave out and the one under a
  // reservation, with mu_ held.
  void drop_unused();
  void take_locked(std::size_t n, std::uint8_t* destination);  // drops n queued bytes, copying them when asked
  std::size_t held_locked() const { return parts_.size() * kHeldPerChunk; }

  const std::shared_ptr<BlockPool> pool_;
  HeldCount* const count_ = nullptr;
  mutable std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  std::deque<Part> parts_;
  // A reservation is out: the writer fills the last part's bytes after `end` without the lock,
  // so that part stays.
  bool reserved_ = false;
  std::size_t queued_ = 0;
  std::uint64_t taken_ = 0;  // bytes ever read, so a waiting writer sees progress
  std::uint64_t committed_ = 0;
  // The front parts that the last peek gave out, and its bytes not yet consumed.
  std::size_t peeked_parts_ = 0;
  std::size_t peeked_bytes_ = 0;
  bool closed_ = false;
  bool discarded_ = false;
};

}  // namespace tunnels
