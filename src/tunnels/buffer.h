// The inbound queue of one tunnel channel: byte blocks appended by one writer (the serve
// loop) and read, with blocking, by one reader (the copy towards the local connection).
// Write and Close never wait for the reader. All members are thread-safe.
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

#include "base/bytes.h"

namespace tunnels {

// Blocks whose bytes have all been read, kept for the next payloads instead of going back to
// the allocator (which at tunnel speeds spends its time zero-filling and trimming memory).
// Thread-safe.
class BlockPool {
 public:
  // A block of exactly `n` bytes; its content is unspecified.
  base::Bytes get(std::size_t n);
  void put(base::Bytes block);

 private:
  std::mutex mu_;  // guards spare_
  std::vector<base::Bytes> spare_;
};

class Buffer {
 public:
  Buffer() = default;
  // Hands read blocks back to `pool`.
  explicit Buffer(std::shared_ptr<BlockPool> pool) : pool_(std::move(pool)) {}
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

  // Appends `block`, which the buffer takes over; an empty block is dropped unseen.
  void write(base::Bytes block);
  // Marks the end: the reader gets what is queued, then the end of the stream.
  void close();
  // For a reader that has gone: drops what is queued and every later write, and ends the
  // stream, so that the writer never waits for it.
  void discard();
  // Fills `destination` from the queued blocks, waiting only while nothing at all is queued.
  // Returns the count moved; 0 at once for an empty destination; 0 with `eof` set once the
  // buffer is closed and empty.
  std::size_t read(std::span<std::uint8_t> destination, bool& eof);

  // Bytes queued and not yet read.
  std::size_t queued() const;
  // Waits until fewer than `limit` bytes are queued or the buffer is closed; false when
  // `timeout` passes first without the reader taking anything.
  bool wait_below(std::size_t limit, std::chrono::nanoseconds timeout);

 private:
  const std::shared_ptr<BlockPool> pool_;
  mutable std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  std::deque<base::Bytes> blocks_;
  std::size_t head_offset_ = 0;  // bytes of blocks_.front() already read
  std::size_t queued_ = 0;
  std::uint64_t taken_ = 0;  // bytes ever read, so a waiting writer sees progress
  bool closed_ = false;
  bool discarded_ = false;
};

}  // namespace tunnels
