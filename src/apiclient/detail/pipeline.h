// What the two whole-file transfers share (transfer_upload.cpp and transfer_download.cpp): the
// chunk buffers and their pool, the stages' kept threads, the hand-overs and run_pipeline,
// which runs a transfer's three stages and collects the last hand-over on the calling thread;
// and the checks both make of a file's record before they start. Defined in transfer.cpp.
//
// Cancellation: the transfer's own context is cancelled by the first error, by the caller's
// context and on return. Each stage looks at it once per chunk; once it is done the later
// stages drop what they still receive, so no stage is left waiting, and a request under way is
// ended by its context. The read stage's hand-over alone does not give up: the encrypt stage
// always takes what it is offered.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "apiclient/client.h"
#include "apiclient/transfer.h"
#include "base/bytes.h"
#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"

namespace apiclient {
class clientImpl;
}  // namespace apiclient

namespace apiclient::detail {

using Clock = std::chrono::steady_clock;

inline std::chrono::nanoseconds since(Clock::time_point t0) { return Clock::now() - t0; }

// A chunk's bytes travel in one buffer from the first stage to the last: encryption and
// decryption work in place, and the last stage hands the buffer back for the next chunk, so a
// transfer allocates a few buffers once instead of two per chunk.
struct ChunkBytes {
  base::Bytes buf;
  std::size_t begin = 0;
  std::size_t len = 0;

  std::span<const std::uint8_t> view() const { return std::span(buf).subspan(begin, len); }
};

// Chunk buffers outlive their transfer: a tree upload runs one transfer per file, and a fresh
// buffer would be zero-filled and faulted in for every file. Buffers of any one size are
// handed out again; the pool keeps at most kKeptBytes, dropping buffers of other sizes first.
// Safe for concurrent transfers.
class BufferPool {
 public:
  static BufferPool& shared();

  // A buffer of exactly `size` bytes, with unspecified content.
  base::Bytes take(std::size_t size);
  void give(base::Bytes b);

 private:
  static constexpr std::size_t kKeptBytes = std::size_t{32} << 20;
  std::mutex mu_;
  std::vector<base::Bytes> free_;  // guarded by mu_, oldest first
  std::size_t kept_ = 0;           // bytes in free_, guarded by mu_
};

// The stages of one pipeline on the kept stage threads, and the wait for all of them to return
// (what joining their threads was).
class StageGroup {
 public:
  StageGroup() = default;
  StageGroup(const StageGroup&) = delete;
  StageGroup& operator=(const StageGroup&) = delete;
  ~StageGroup() { wait(); }

  // False when no thread can be started for it.
  bool start(std::function<void()> stage);
  void wait();

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    int running = 0;  // guarded by mu
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Starts the stages; when one cannot be started, ends the ones already running (closing every
// hand-over wakes them) and reports it.
template <typename Close>
base::Result<void> start_stages(StageGroup& group, std::vector<std::function<void()>> stages,
                                const base::Context& transfer, Close&& close_all) {
  for (auto& s : stages) {
    if (group.start(std::move(s))) continue;
    transfer.cancel();
    close_all();
    group.wait();
    return base::fail("cannot start a transfer thread");
  }
  return {};
}

// The hand-overs of a pipeline: the first stage to the second, the second to the third and the
// third to the calling thread.
template <typename Result>
struct Handovers {
  base::Channel<Result> first, second, last;
  // For a pipeline whose calling thread begins the first stage's work (see run_pipeline's
  // `begin`): tells the first stage that its start was handed on, and whether that ended it.
  base::Channel<bool> begun;

  void close_all() {
    first.close();
    second.close();
    last.close();
    begun.close();
  }
};

// The one pipeline of both directions: runs the three stages of its list on threads of their
// own (the kept stage threads) and collects the last hand-over on the calling thread. Statistics
// add up, the first error cancels the transfer and every result goes out as an event when the
// caller asked for events. The chunks of the last stage (`done`) are the ones the transfer
// counts. `begin`, when given, runs on the calling thread once the stages' threads are started,
// before the collecting.
template <typename Event, typename Stats, typename Result>
TransferResult run_pipeline(const base::Context& transfer, Handovers<Result>& hand,
                            std::vector<std::function<void()>> stages, const std::string& file_id,
                            const std::shared_ptr<base::Channel<Event>>& progress, TransferStageStats Stats::*done,
                            const std::function<void()>& begin = {}) {
  StageGroup stages_running;
  TransferResult out;
  if (auto started = start_stages(stages_running, std::move(stages), transfer, [&] { hand.close_all(); }); !started) {
    out.error = started.error();
    return out;
  }
  if (begin) begin();
  Stats totals;
  while (auto res = hand.last.recv()) {
    totals.add(res->stats);
    if (res->err && !out.error) {
      out.error = res->err;
      transfer.cancel();
    }
    if (progress) {
      Event ev;
      ev.type = res->action;
      ev.file_id = file_id;
      ev.chunk_num = res->chunk_num;
      ev.error = std::move(res->err);
      ev.chunk_stats = res->stats;
      ev.file_stats = totals;
      progress->send(std::move(ev));
    }
  }
  stages_running.wait();
  out.count = (totals.*done).chunks;
  return out;
}

// What the three stages of one transfer share: the client, the transfer's context, the buffer
// pool and the hand-overs. The upload's and the download's pipelines build on it; one lives on
// the calling thread for its transfer's length.
template <typename Result>
class Pipeline {
 public:
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

 protected:
  Pipeline(clientImpl& client, const base::Context& transfer) : client_(client), transfer_(transfer) {}
  ~Pipeline() = default;

  clientImpl& client_;
  const base::Context& transfer_;
  BufferPool& pool_ = BufferPool::shared();
  Handovers<Result> hand_;
};

// The chunk size of a record, refused (as "<op>: ...") when it is not one to allocate.
base::Result<std::int64_t> usable_chunk_size(std::string_view op, const FileInfo& info);

// Where chunk `start_chunk` begins, refused (as "<op>: ...") when that is beyond any file.
base::Result<std::int64_t> start_offset(std::string_view op, std::int64_t start_chunk, std::int64_t chunk_size);

// The record a transfer works on: the caller's, else the platform's for the file id (a failure
// as "<op>: failed to retrieve file info").
template <typename Opts>
base::Result<FileInfo> transfer_file_info(Client& client, const Client::Ctx& ctx, std::string_view op,
                                          const Opts& opts) {
  if (opts.file_info) return *opts.file_info;
  auto got = client.get_file_info(opts.file_id, opts.request_opts, ctx);
  if (!got) return base::fail(base::Error::wrap(got.error(), std::string(op) + ": failed to retrieve file info"));
  return got;
}

// A transfer's result, once its progress channel is closed where the caller asked for that.
template <typename Opts>
TransferResult closing_progress(const Opts& opts, TransferResult out) {
  if (opts.progress && opts.close_progress) opts.progress->close();
  return out;
}

}  // namespace apiclient::detail
