#include "tunnels/buffer.h"

#include <algorithm>
#include <cstring>

namespace tunnels {

namespace {
// Enough for the chunks in flight between a busy loop and its readers; more are just freed.
constexpr std::size_t kMaxSpareChunks = 16;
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

void Buffer::release(Chunk chunk) {
  if (pool_) pool_->put(std::move(chunk));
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
  parts_.push_back(Part{pool_ ? pool_->get() : std::make_unique_for_overwrite<std::uint8_t[]>(kChunkSize)});
  reserved_ = true;
  return {parts_.back().bytes.get(), n};
}

void Buffer::commit(std::size_t n, bool wake) {
  std::lock_guard lock(mu_);
  reserved_ = false;
  if (discarded_) {
    for (auto& p : parts_) release(std::move(p.bytes));
    parts_.clear();
    return;
  }
  if (n == 0 || parts_.empty()) return;
  parts_.back().end += n;
  queued_ += n;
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
  std::lock_guard lock(mu_);
  closed_ = true;
  discarded_ = true;
  // The part under a reservation is the writer's until its commit, which drops it.
  while (parts_.size() > (reserved_ ? 1u : 0u)) {
    release(std::move(parts_.front().bytes));
    parts_.pop_front();
  }
  if (!parts_.empty()) parts_.front().begin = parts_.front().end;
  queued_ = 0;
  cv_.notify_all();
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
  for (auto it = parts_.begin(); it != parts_.end() && count < out.size() && max_bytes > 0; ++it) {
    std::size_t k = std::min(max_bytes, it->end - it->begin);
    if (k == 0) continue;
    out[count++] = {it->bytes.get() + it->begin, k};
    max_bytes -= k;
  }
  return count;
}

void Buffer::consume(std::size_t n) {
  std::lock_guard lock(mu_);
  // A discard in between has dropped them already.
  take_locked(std::min(n, queued_), nullptr);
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
