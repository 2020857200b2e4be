/*
 * Hands a walk's entries from a walker thread to the thread calling next(), with file bytes moving
 * through ReadAheadContent between the two. The walker queues a visit before it reads the file, so
 * the taker can already be in read() while fill() adds blocks. Both sides meet in one shared
 * ReadAheadState, whose byte count and queue length hold the walker back. Calls to describe, open
 * and read the account run without its lock. A taker calls next() until it gives nullopt, and only
 * then result().
 */
#include "vmserver/fileops/read_ahead.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/thread.h"

namespace vmserver::fileops {

namespace detail {

// One lock and one condition for the walker, the taker of visits and every content.
struct ReadAheadState {
  std::mutex mu;
  // Waiters here wait for different things (bytes, room, a visit), so wake-ups use notify_all:
  // notify_one could wake a thread whose condition still fails.
  std::condition_variable cv;
  std::size_t budget = 0;
  std::size_t max_visits = 0;
  std::size_t used = 0;  // bytes held or being read into, over all contents
  bool stopping = false;
  std::deque<ReadAhead::Visit> visits;
  bool walk_done = false;
  base::Result<> walk_result;
};

}  // namespace detail

namespace {

// What the walker asks the account for at a time.
constexpr std::size_t kBlockBytes = 256 * 1024;

// Goes both to the walk, through emit, and to a reader left with no bytes when the walk is
// stopped.
base::Error stopped_error() { return base::Error("the upload stopped before the file was read"); }

}  // namespace

ReadAheadContent::ReadAheadContent(std::shared_ptr<detail::ReadAheadState> state,
                                   base::Result<storage::files::File> described)
    : state_(std::move(state)), described_(std::move(described)) {}

// Gives bytes nobody read back to the budget. It takes the state's lock, so the last reference
// must not be released while that lock is held.
ReadAheadContent::~ReadAheadContent() { (void)close(); }

base::Result<void> ReadAheadContent::opened() {
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return opened_ || closed_ || state_->stopping; });
  // Looked at before opened_, because a failed open sets both.
  if (open_error_) return base::fail(*open_error_);
  if (!opened_) return base::fail(stopped_error());
  return {};
}

base::ReadResult ReadAheadContent::read(std::span<std::uint8_t> buf) {
  base::ReadResult r;
  std::unique_lock lock(state_->mu);
  if (closed_) {
    r.error = base::Error("read of a closed file");
    return r;
  }
  if (buf.empty()) {
    // An empty buffer never waits: it reports the end only if the walker has already met it and no
    // bytes remain.
    r.end = held_ == 0 && end_;
    return r;
  }
  state_->cv.wait(lock, [&] { return held_ > 0 || end_ || error_ || open_error_ || state_->stopping; });
  // Copies only what is held now, so a read may come up short. With two full blocks of 256 KiB
  // held, a 300 KiB buffer empties the first and takes 44 KiB of the second, leaving front_offset_
  // at 44 KiB.
  while (r.count < buf.size() && !blocks_.empty()) {
    auto& front = blocks_.front();
    const std::size_t n = std::min(buf.size() - r.count, front.size() - front_offset_);
    std::memcpy(buf.data() + r.count, front.data() + front_offset_, n);
    r.count += n;
    front_offset_ += n;
    held_ -= n;
    state_->used -= n;
    if (front_offset_ == front.size()) {
      blocks_.pop_front();
      front_offset_ = 0;
    }
  }
  // The bytes just taken lowered `used`, which may be the room the walker waits for.
  if (r.count > 0) state_->cv.notify_all();
  // An error or the end is told only once the held bytes are gone, possibly beside the last of
  // them. Bytes without either mean that more may follow.
  if (held_ == 0) {
    if (open_error_) {
      r.error = *open_error_;
    } else if (error_) {
      r.error = *error_;
    } else if (end_) {
      r.end = true;
    } else if (r.count == 0) {
      r.error = stopped_error();
    }
  }
  return r;
}

void ReadAheadContent::drop_locked() {
  // Only held bytes are returned here. Room reserved for a read still running is given back by
  // fill() itself.
  state_->used -= held_;
  held_ = 0;
  blocks_.clear();
  front_offset_ = 0;
}

base::Result<void> ReadAheadContent::close() {
  std::lock_guard lock(state_->mu);
  if (closed_) return {};
  closed_ = true;
  drop_locked();
  state_->cv.notify_all();
  return {};
}

ReadAhead::ReadAhead(Describe describe, Open open, Walk walk, std::size_t budget, std::size_t max_visits)
    : describe_(std::move(describe)),
      open_(std::move(open)),
      walk_(std::move(walk)),
      state_(std::make_shared<detail::ReadAheadState>()) {
  state_->budget = budget;
  // With zero allowed, emit would wait for a queue shorter than empty and never go on.
  state_->max_visits = std::max<std::size_t>(max_visits, 1);
  // Started after both limits are set, since the walker reads them at once.
  auto walker = base::start_thread("an upload's walk", [this] { run_walk(); });
  if (walker) {
    walker_ = std::move(*walker);
    return;
  }
  // No walker: the walk ends at once with the refusal as its result.
  std::lock_guard lock(state_->mu);
  state_->walk_result = base::fail(std::move(walker.error()));
  state_->walk_done = true;
}

ReadAhead::~ReadAhead() {
  {
    std::lock_guard lock(state_->mu);
    state_->stopping = true;
    for (auto& v : state_->visits) {
      if (v.content && !v.content->closed_) {
        // Closed by hand, as close() would lock the same mutex again. Visits already taken are
        // left to their holder, whose reads see `stopping`.
        v.content->closed_ = true;
        v.content->drop_locked();
      }
    }
    state_->cv.notify_all();
  }
  // May wait for an account call in progress: the walker looks at `stopping` only between calls.
  if (walker_.joinable()) walker_.join();
  // Dropped outside the lock: a content's destructor takes it.
  std::deque<Visit> left;
  {
    std::lock_guard lock(state_->mu);
    left.swap(state_->visits);
  }
}

std::optional<ReadAhead::Visit> ReadAhead::next() {
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return !state_->visits.empty() || state_->walk_done; });
  // Visits queued before the walk ended are still handed out, since only an empty queue gives
  // nullopt.
  if (state_->visits.empty()) return std::nullopt;
  Visit v = std::move(state_->visits.front());
  state_->visits.pop_front();
  state_->cv.notify_all();
  return v;
}

base::Result<> ReadAhead::result() const {
  std::lock_guard lock(state_->mu);
  return state_->walk_result;
}

void ReadAhead::run_walk() {
  auto emit = [this](std::string path, storage::files::File info, std::string parent_key,
                     bool read_content) -> base::Result<> {
    std::shared_ptr<ReadAheadContent> content;
    {
      std::unique_lock lock(state_->mu);
      // Waits for a queue place before asking for the record. Only the walker adds visits, so the
      // place is still there when the lock is taken again.
      state_->cv.wait(lock, [&] { return state_->stopping || state_->visits.size() < state_->max_visits; });
      if (state_->stopping) return base::fail(stopped_error());
    }
    if (read_content) content = std::make_shared<ReadAheadContent>(state_, describe_(path));
    {
      std::lock_guard lock(state_->mu);
      // Checked again because the stop may have come while describe_ ran unlocked.
      if (state_->stopping) return base::fail(stopped_error());
      // `content` is copied, not moved: the walker's own reference keeps it alive through fill()
      // even if the taker drops the visit.
      state_->visits.push_back(Visit{path, std::move(info), std::move(parent_key), content});
      state_->cv.notify_all();
    }
    if (content && content->described()) {
      fill(*content, path);
    } else if (content) {
      // The upload ends this file on its record's error; nothing of it is read.
      std::lock_guard lock(state_->mu);
      content->opened_ = true;
      content->open_error_ = content->described().error();
      state_->cv.notify_all();
    }
    std::lock_guard lock(state_->mu);
    // A content closed early is no error: the walk goes on to the next entry.
    if (state_->stopping) return base::fail(stopped_error());
    return {};
  };
  auto walked = walk_(emit);
  std::lock_guard lock(state_->mu);
  if (!state_->stopping) state_->walk_result = std::move(walked);
  // Set under the same lock as the result, so whoever sees the walk done also sees its final
  // result.
  state_->walk_done = true;
  state_->cv.notify_all();
}

void ReadAhead::fill(ReadAheadContent& content, const std::string& path) {
  auto reader = open_(path);
  {
    std::lock_guard lock(state_->mu);
    content.opened_ = true;
    if (!reader) content.open_error_ = reader.error();
    state_->cv.notify_all();
    if (!reader) return;
  }
  auto& source = **reader;
  while (true) {
    std::size_t room = 0;
    {
      std::unique_lock lock(state_->mu);
      // A block's room is taken before the read, so that the budget holds while it runs; a
      // budget smaller than one block still lets one through.
      state_->cv.wait(lock, [&] {
        // With a 1 MiB budget and 768 KiB used, one more block just fits; at 769 KiB the walker
        // waits.
        return state_->stopping || content.closed_ || state_->used + kBlockBytes <= state_->budget ||
               state_->used == 0;
      });
      if (state_->stopping || content.closed_) break;
      room = kBlockBytes;
      state_->used += room;
    }
    base::Bytes block(room);
    auto r = source.read(std::span<std::uint8_t>(block.data(), block.size()));
    std::lock_guard lock(state_->mu);
    // Swaps the reserved room for the real size under one lock: a 100 KiB read turns 256 KiB into
    // 100 KiB.
    state_->used -= room;
    const bool last = r.end || r.error.has_value();
    // Bytes added after a close would stay counted in `used`, since a second close() returns
    // early.
    if (content.closed_ || state_->stopping) break;
    if (r.count > 0) {
      block.resize(r.count);
      content.held_ += r.count;
      state_->used += r.count;
      content.blocks_.push_back(std::move(block));
    }
    if (r.error) content.error_ = std::move(r.error);
    if (r.end) content.end_ = true;
    state_->cv.notify_all();
    if (last) break;
  }
  (void)source.close();
}

}  // namespace vmserver::fileops
