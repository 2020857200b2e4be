#include "tunnels/buffer.h"

#include <algorithm>
#include <cstring>

namespace tunnels {

namespace {
// Enough for the blocks in flight between a busy loop and its readers; more are just freed.
constexpr std::size_t kMaxSpareBlocks = 64;
}  // namespace

base::Bytes BlockPool::get(std::size_t n) {
  base::Bytes b;
  {
    std::lock_guard lock(mu_);
    if (!spare_.empty()) {
      b = std::move(spare_.back());
      spare_.pop_back();
    }
  }
  b.resize(n);
  return b;
}

void BlockPool::put(base::Bytes block) {
  std::lock_guard lock(mu_);
  if (spare_.size() < kMaxSpareBlocks) spare_.push_back(std::move(block));
}

void Buffer::write(base::Bytes block) {
  std::lock_guard lock(mu_);
  if (block.empty()) return;
  if (discarded_) {
    if (pool_) pool_->put(std::move(block));
    return;
  }
  queued_ += block.size();
  blocks_.push_back(std::move(block));
  cv_.notify_all();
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
  for (auto& b : blocks_) {
    if (pool_) pool_->put(std::move(b));
  }
  blocks_.clear();
  head_offset_ = 0;
  queued_ = 0;
  cv_.notify_all();
}

std::size_t Buffer::read(std::span<std::uint8_t> destination, bool& eof) {
  eof = false;
  if (destination.empty()) return 0;
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !blocks_.empty() || closed_; });
  std::size_t moved = 0;
  while (moved < destination.size() && !blocks_.empty()) {
    base::Bytes& head = blocks_.front();
    std::size_t n = std::min(destination.size() - moved, head.size() - head_offset_);
    std::memcpy(destination.data() + moved, head.data() + head_offset_, n);
    moved += n;
    head_offset_ += n;
    if (head_offset_ == head.size()) {
      if (pool_) pool_->put(std::move(head));
      blocks_.pop_front();
      head_offset_ = 0;
    }
  }
  if (moved == 0) {
    eof = true;
    return 0;
  }
  queued_ -= moved;
  taken_ += moved;
  cv_.notify_all();
  return moved;
}

std::size_t Buffer::queued() const {
  std::lock_guard lock(mu_);
  return queued_;
}

bool Buffer::wait_below(std::size_t limit, std::chrono::nanoseconds timeout) {
  std::unique_lock lock(mu_);
  for (;;) {
    std::uint64_t seen = taken_;
    if (cv_.wait_for(lock, timeout, [&] { return queued_ < limit || closed_ || taken_ != seen; })) {
      if (queued_ < limit || closed_) return true;
      continue;  // the reader took some, but not enough yet: a fresh period
    }
    return false;
  }
}

}  // namespace tunnels
