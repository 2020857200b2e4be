#include "tunnels/buffer.h"

#include <algorithm>
#include <cstring>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace tunnels {

namespace {
// Enough for the chunks in flight between a busy loop and its readers; more are just freed.
constexpr std::size_t kMaxSpareChunks = 16;
// What a buffer lets go of at once (a reset channel's) beyond which that memory goes back to
// the system.
constexpr std::size_t kGiveBackAfter = 4u << 20;

// A tunnel's chunks come from the allocator's arena of the thread that takes them, its message
// loop, and chunks freed between others still held stay resident in that arena, where no other
// tunnel's loop takes them again: without this, the room the program-wide bound makes by
// resetting one tunnel's channel would be taken anew by another, and the program would hold
// its bound and a reset channel's share more for each tunnel.
void give_back_freed_memory() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}
}  // namespace

Chunk BlockPool::get() {
  {
    std::lock_guard lock(mu_);
    if (!spare_.empty()) {
      Chunk c = std::move(spare_.back());
      spare_.pop_back();
      return c;
    }
  }
  return std::make_unique_for_overwrite<std::uint8_t[]>(kChunkSize);
}

void BlockPool::put(Chunk chunk) {
  std::lock_guard lock(mu_);
  if (spare_.size() < kMaxSpareChunks) spare_.push_back(std::move(chunk));
}

Buffer::~Buffer() {
  if (count_ != nullptr) count_->sub(held_locked());
}

void Buffer::add_part() {
  parts_.push_back(Part{pool_ ? pool_->get() : std::make_unique_for_overwrite<std::uint8_t[]>(kChunkSize)});
  if (count_ != nullptr) count_->add(kHeldPerChunk);
}

void Buffer::release(Chunk chunk) {
  if (count_ != nullptr) count_->sub(kHeldPerChunk);
  if (pool_) pool_->put(std::move(chunk));
}

void Buffer::drop_unused() {
  const std::size_t keep_front = peeked_bytes_ > 0 ? peeked_parts_ : 0;
  const bool keep_last = reserved_;
  std::deque<Part> kept;
  for (std::size_t i = 0; i < parts_.size(); ++i) {
    if (i < keep_front || (keep_last && i + 1 == parts_.size())) {
      Part& p = parts_[i];
      p.begin = p.end;
      kept.push_back(std::move(p));
    } else {
      release(std::move(parts_[i].bytes));
    }
  }
  parts_.swap(kept);
  if (keep_front > kept.size()) peeked_parts_ = parts_.size();
}

bool Buffer::needs_chunk(std::size_t n) const {
  std::lock_guard lock(mu_);
  if (discarded_ || n == 0) return false;
  if (parts_.empty()) return true;
  const Part& last = parts_.back();
  const std::size_t end = last.begin == last.end ? 0 : last.end;
  return kChunkSize - end < n;
}

std::span<std::uint8_t> Buffer::reserve(std::size_t n) {
  if (n == 0 || n > kChunkSize) return {};
  std::lock_guard lock(mu_);
  if (discarded_) return {};
  if (!parts_.empty()) {
    Part& last = parts_.back();
    // A part read to its end starts over; the reader copies only under the lock.
    if (last.begin == last.end) last.begin = last.end = 0;
    if (kChunkSize - last.end >= n) {
      reserved_ = true;
      return {last.bytes.get() + last.end, n};
    }
  }
  add_part();
  reserved_ = true;
  return {parts_.back().bytes.get(), n};
}

void Buffer::commit(std::size_t n, bool wake) {
  std::lock_guard lock(mu_);
  reserved_ = false;
  if (discarded_) {
    drop_unused();
    return;
  }
  if (n == 0 || parts_.empty()) return;
  parts_.back().end += n;
  queued_ += n;
  committed_ += n;
  if (wake) cv_.notify_all();
}

void Buffer::wake_reader() {
  std::lock_guard lock(mu_);
  cv_.notify_all();
}

void Buffer::write(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    std::size_t n = std::min(bytes.size(), kChunkSize);
    auto room = reserve(n);
    if (room.empty()) return;
    std::memcpy(room.data(), bytes.data(), n);
    commit(n);
    bytes = bytes.subspan(n);
  }
}

void Buffer::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

void Buffer::discard() {
  std::size_t let_go = 0;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    discarded_ = true;
    // The part under a reservation is the writer's until its commit, and the parts a peek gave
    // out are the reader's until its consume: each drops them then.
    taken_ += queued_;
    queued_ = 0;
    const std::size_t held = held_locked();
    drop_unused();
    let_go = held - held_locked();
    cv_.notify_all();
  }
  if (let_go >= kGiveBackAfter) give_back_freed_memory();
}

void Buffer::take_locked(std::size_t n, std::uint8_t* destination) {
  queued_ -= n;
  taken_ += n;
  while (n > 0) {
    Part& head = parts_.front();
    std::size_t k = std::min(n, head.end - head.begin);
    if (destination != nullptr) {
      std::memcpy(destination, head.bytes.get() + head.begin, k);
      destination += k;
    }
    head.begin += k;
    n -= k;
    if (head.begin == head.end && (parts_.size() > 1 || !reserved_)) {
      release(std::move(head.bytes));
      parts_.pop_front();
    }
  }
  // A writer waiting below a limit looks again.
  cv_.notify_all();
}

std::size_t Buffer::read(std::span<std::uint8_t> destination, bool& eof) {
  eof = false;
  if (destination.empty()) return 0;
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return queued_ > 0 || closed_; });
  std::size_t moved = std::min(destination.size(), queued_);
  if (moved == 0) {
    eof = true;
    return 0;
  }
  take_locked(moved, destination.data());
  return moved;
}

std::size_t Buffer::peek(std::span<std::span<const std::uint8_t>> out, std::size_t max_bytes, bool& eof) {
  eof = false;
  if (out.empty() || max_bytes == 0) return 0;
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return queued_ > 0 || closed_; });
  if (queued_ == 0) {
    eof = true;
    return 0;
  }
  std::size_t count = 0;
  peeked_parts_ = 0;
  peeked_bytes_ = 0;
  for (auto it = parts_.begin(); it != parts_.end() && count < out.size() && max_bytes > 0; ++it) {
    ++peeked_parts_;
    std::size_t k = std::min(max_bytes, it->end - it->begin);
    if (k == 0) continue;
    out[count++] = {it->bytes.get() + it->begin, k};
    max_bytes -= k;
    peeked_bytes_ += k;
  }
  return count;
}

void Buffer::consume(std::size_t n) {
  std::lock_guard lock(mu_);
  peeked_bytes_ -= std::min(n, peeked_bytes_);
  if (peeked_bytes_ == 0) peeked_parts_ = 0;
  if (discarded_) {
    // A discard in between has counted them as taken, and left their parts for now.
    drop_unused();
    return;
  }
  take_locked(std::min(n, queued_), nullptr);
}

Buffer::Progress Buffer::progress() const {
  std::lock_guard lock(mu_);
  return {committed_, taken_};
}

std::size_t Buffer::queued() const {
  std::lock_guard lock(mu_);
  return queued_;
}

std::size_t Buffer::held() const {
  std::lock_guard lock(mu_);
  return held_locked();
}

bool Buffer::wait_below(std::size_t limit, std::chrono::nanoseconds timeout) {
  std::unique_lock lock(mu_);
  for (;;) {
    std::uint64_t seen = taken_;
    if (cv_.wait_for(lock, timeout, [&] { return held_locked() < limit || closed_ || taken_ != seen; })) {
      if (held_locked() < limit || closed_) return true;
      continue;  // the reader took some, but not enough yet: a fresh period
    }
    return false;
  }
}

}  // namespace tunnels
