// The inbound queue of one tunnel channel: bytes appended by one writer (the serve loop) and
// read, with blocking, by one reader (the copy towards the local connection). Write and Close
// never wait for the reader. All members are thread-safe.
//
// The bytes live in chunks of kChunkSize, each filled with payloads one after another, so that
// what a channel holds is whole chunks however small its messages are: the memory held is
// what a cap on the buffer counts.
#pragma once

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
// What a chunk costs beyond its bytes: its entry in the queue and the allocator's own.
inline constexpr std::size_t kChunkOverhead = 64;

using Chunk = std::unique_ptr<std::uint8_t[]>;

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
  // Takes chunks from `pool` and hands read ones back.
  explicit Buffer(std::shared_ptr<BlockPool> pool) : pool_(std::move(pool)) {}
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

  // Room for `n` bytes (at most kChunkSize) at the end, which the writer fills in place and
  // then hands over with commit(); the reader sees none of it before. Empty for n = 0 and once
  // the buffer is discarded: the bytes are then not wanted. One reservation at a time.
  std::span<std::uint8_t> reserve(std::size_t n);
  // Makes the `n` bytes of the last reservation readable. Without `wake`, a waiting reader is
  // not woken until wake_reader(): a writer with more at hand hands it over with one wake-up.
  void commit(std::size_t n, bool wake = true);
  void wake_reader();
  // Appends a copy of `bytes`; empty bytes are dropped unseen.
  void write(std::span<const std::uint8_t> bytes);
  // Marks the end: the reader gets what is queued, then the end of the stream.
  void close();
  // For a reader that has gone: drops what is queued and every later write, and ends the
  // stream, so that the writer never waits for it.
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
  // Waits until the buffer holds less than `limit` bytes of memory or is closed; false when
  // `timeout` passes first without the reader taking anything.
  bool wait_below(std::size_t limit, std::chrono::nanoseconds timeout);

 private:
  struct Part {
    Chunk bytes;
    std::size_t begin = 0;  // read up to here
    std::size_t end = 0;    // committed up to here
  };
  void release(Chunk chunk);  // with mu_ held
  void take_locked(std::size_t n, std::uint8_t* destination);  // drops n queued bytes, copying them when asked
  std::size_t held_locked() const { return parts_.size() * (kChunkSize + kChunkOverhead); }

  const std::shared_ptr<BlockPool> pool_;
  mutable std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  std::deque<Part> parts_;
  // A reservation is out: the writer fills the last part's bytes after `end` without the lock,
  // so that part stays.
  bool reserved_ = false;
  std::size_t queued_ = 0;
  std::uint64_t taken_ = 0;  // bytes ever read, so a waiting writer sees progress
  bool closed_ = false;
  bool discarded_ = false;
};

}  // namespace tunnels
