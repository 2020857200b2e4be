// Encrypted chunked transfers: one chunk up or down, and whole files as three-stage pipelines
// (read -> encrypt -> send; fetch -> decrypt -> write) joined by unbuffered hand-overs, with the
// calling thread collecting the results, keeping the statistics and sending the events.
//
// Within a chunk the encrypt stage hands the chunk on once its first piece is sealed and the
// send stage streams the ready bytes while the rest is encrypted (see ChunkSealing).
//
// Cancellation: the transfer's own context is cancelled by the first error, by the caller's
// context and on return. Each stage looks at it once per chunk; once it is done the later
// stages drop what they still receive, so no stage is left waiting, and a request under way is
// ended by its context. The read stage's hand-over alone does not give up: the encrypt stage
// always takes what it is offered.
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "apiclient/client_impl.h"
#include "apiclient/paths.h"
#include "base/file_bytes.h"
#include "base/task_group.h"
#include "crypto/aes_cbc.h"
#include "crypto/pkcs7.h"
#include "crypto/random.h"

namespace apiclient {

void FileUploadStats::add(const FileUploadStats& o) {
  read.add(o.read);
  encrypted.add(o.encrypted);
  sent.add(o.sent);
  bytes_read = read.bytes;
  bytes_encrypted = encrypted.bytes;
  bytes_sent = sent.bytes;
  chunks_read = read.chunks;
  chunks_encrypted = encrypted.chunks;
  chunks_sent = sent.chunks;
}

void FileDownloadStats::add(const FileDownloadStats& o) {
  fetched.add(o.fetched);
  decrypted.add(o.decrypted);
  written.add(o.written);
  bytes_fetched = fetched.bytes;
  bytes_decrypted = decrypted.bytes;
  bytes_written = written.bytes;
  chunks_fetched = fetched.chunks;
  chunks_decrypted = decrypted.chunks;
  chunks_written = written.chunks;
}

// The encrypt stage hands a chunk on as soon as its first piece is sealed and goes on
// encrypting the rest in place while the send stage already streams the ready bytes out, so
// encryption and sending overlap within a chunk (a tree of one-chunk files otherwise gets no
// overlap at all). The buffer then belongs to the send stage, which must not let go of it
// before finished() says the encrypt stage has stopped writing.
class ChunkSealing {
 public:
  explicit ChunkSealing(std::size_t total) : total_(total) {}

  // The first `ready` bytes are final.
  void publish(std::size_t ready) {
    {
      std::lock_guard lock(mu_);
      ready_ = ready;
    }
    cv_.notify_all();
  }
  // The encrypt stage is done with the buffer: all bytes ready, or the failure.
  void finish(std::optional<base::Error> error, std::chrono::nanoseconds time) {
    {
      std::lock_guard lock(mu_);
      if (!error) ready_ = total_;
      error_ = std::move(error);
      time_ = time;
      done_ = true;
    }
    cv_.notify_all();
  }
  // How many bytes are ready once more than `pos` are, or the sealing's failure.
  base::Result<std::size_t> wait_beyond(std::size_t pos) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return ready_ > pos || done_; });
    if (error_) return base::fail(*error_);
    return ready_;
  }
  // Waits for finish(); its failure and the encryption's duration.
  std::pair<std::optional<base::Error>, std::chrono::nanoseconds> finished() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return done_; });
    return {error_, time_};
  }

 private:
  const std::size_t total_;
  std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  std::size_t ready_ = 0;
  bool done_ = false;
  std::optional<base::Error> error_;
  std::chrono::nanoseconds time_{0};
};

namespace {

using Clock = std::chrono::steady_clock;

// How much of a chunk is encrypted at a time while the bytes before it are already sent; a
// multiple of the AES block.
constexpr std::size_t kPieceSize = std::size_t{256} << 10;

// How much of a failed chunk reply's body is kept for its ErrorResponse.
constexpr std::size_t kErrorBodyLimit = 64 * 1024;

std::chrono::nanoseconds since(Clock::time_point t0) { return Clock::now() - t0; }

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
  static BufferPool& shared() {
    static BufferPool* pool = new BufferPool;  // never destroyed: transfers may still run at exit
    return *pool;
  }

  // A buffer of exactly `size` bytes, with unspecified content.
  base::Bytes take(std::size_t size) {
    {
      std::lock_guard lock(mu_);
      for (auto it = free_.begin(); it != free_.end(); ++it) {
        if (it->size() != size) continue;
        base::Bytes b = std::move(*it);
        free_.erase(it);
        kept_ -= b.size();
        return b;
      }
      // Nothing of this size: the chunk size in use has changed, so older sizes go first.
      while (!free_.empty() && kept_ + size > kKeptBytes) {
        kept_ -= free_.front().size();
        free_.erase(free_.begin());
      }
    }
    return base::Bytes(size);
  }
  void give(base::Bytes b) {
    std::lock_guard lock(mu_);
    if (kept_ + b.size() > kKeptBytes) return;
    kept_ += b.size();
    free_.push_back(std::move(b));
  }

 private:
  static constexpr std::size_t kKeptBytes = std::size_t{32} << 20;
  std::mutex mu_;
  std::vector<base::Bytes> free_;  // guarded by mu_, oldest first
  std::size_t kept_ = 0;           // bytes in free_, guarded by mu_
};

// A sink into a chunk buffer; a reply longer than the buffer still goes in whole.
// Holds one fetched chunk. A chunk is at most its plain size and the 32 bytes of IV and padding
// long; a reply that goes on beyond that is refused as it arrives, so that a broken or hostile
// server cannot make the download hold more than one chunk's buffer.
class ChunkSink final : public base::ByteSink {
 public:
  ChunkSink(base::Bytes buf, std::size_t limit) : buf_(std::move(buf)), limit_(limit) {}
  base::Result<void> write(std::span<const std::uint8_t> data) override {
    if (data.size() > limit_ - used_) {
      return base::fail("downloadFile: the chunk is longer than " + std::to_string(limit_) + " bytes");
    }
    if (used_ + data.size() > buf_.size()) buf_.resize(used_ + data.size());
    std::memcpy(buf_.data() + used_, data.data(), data.size());
    used_ += data.size();
    return {};
  }
  ChunkBytes take() { return ChunkBytes{std::move(buf_), 0, used_}; }

 private:
  base::Bytes buf_;
  std::size_t limit_;
  std::size_t used_ = 0;
};

// A file's first chunk goes to the encrypt stage as soon as that stage is waiting and the
// chunk's first piece is read, and the encryption follows the reading piece by piece, so the
// reading of a one-chunk file overlaps its encryption instead of coming before it. The reading
// owns the buffer and the reader writes to it until finish(); the encrypt stage works on what
// is published and takes the buffer and hands the chunk on only once the reading has stopped:
// the chunk's length, which its request announces, is known only then.
class ChunkReading {
 public:
  explicit ChunkReading(base::Bytes b) : buf(std::move(b)) {}

  base::Bytes buf;  // IV, then the plaintext; its bytes as published and finish() allow

  struct Done {
    base::ReadResult read;  // all of the chunk's reading
    std::chrono::nanoseconds time{0};
  };

  void publish(std::size_t got) {
    {
      std::lock_guard lock(mu_);
      got_ = got;
    }
    cv_.notify_all();
  }
  void finish(base::ReadResult read, std::chrono::nanoseconds time) {
    {
      std::lock_guard lock(mu_);
      got_ = read.count;
      done_ = Done{std::move(read), time};
    }
    cv_.notify_all();
  }
  // The bytes read once at least `want` are, and the reading's end once it has stopped.
  std::pair<std::size_t, std::optional<Done>> wait_for(std::size_t want) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return got_ >= want || done_; });
    return {got_, done_};
  }

 private:
  std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  std::size_t got_ = 0;
  std::optional<Done> done_;
};

struct uploadChunkResult {
  FileUploadEventType action = FileUploadRead;
  std::int64_t chunk_num = 0;
  ChunkBytes data;
  std::shared_ptr<ChunkReading> reading;  // a first chunk still being read, its bytes there and `data` empty
  std::shared_ptr<ChunkSealing> sealing;  // while `data` is still being encrypted
  std::optional<base::Error> err;
  FileUploadStats stats;
};

struct downloadChunkResult {
  FileDownloadEventType action = FileDownloadFetch;
  std::int64_t chunk_num = 0;
  ChunkBytes data;
  std::optional<base::Error> err;
  FileDownloadStats stats;
};

std::string chunk_path(const std::string& file_id, std::int64_t chunk_num) {
  return "/files/" + file_id + "/" + std::to_string(chunk_num);
}

// The chunk size of a record, refused (as "<op>: ...") when it is not one to allocate.
base::Result<std::int64_t> usable_chunk_size(std::string_view op, const FileInfo& info) {
  if (info.chunk_size == 0) return base::fail(std::string(op) + ": file chunk size is 0");
  if (info.chunk_size < 0 || info.chunk_size > kMaxChunkSize) {
    return base::fail(std::string(op) + ": file chunk size " + std::to_string(info.chunk_size) +
                      " is outside 1.." + std::to_string(kMaxChunkSize));
  }
  return info.chunk_size;
}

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

base::Result<std::int64_t> start_offset(std::string_view op, std::int64_t start_chunk, std::int64_t chunk_size) {
  if (start_chunk > std::numeric_limits<std::int64_t>::max() / chunk_size) {
    return base::fail(std::string(op) + ": start chunk " + std::to_string(start_chunk) + " is out of range");
  }
  return start_chunk * chunk_size;
}

// Threads for the stages of transfers, kept for the next transfer: a tree upload runs one
// transfer per file, and a fresh thread for every stage of every file was a wait for that
// thread's first scheduling, on a busy machine the longest wait of a one-chunk file. A woken
// thread that has run before is scheduled sooner and has its stack in place. A stage blocks on
// its neighbours, so the group is unbounded: every stage gets a thread at once, and concurrent
// transfers never wait for each other's threads.
base::TaskGroup& stage_threads() {
  // Never destroyed: kept threads may still wait on it at exit.
  static auto* group = new base::TaskGroup(base::TaskGroup::kUnbounded, std::chrono::seconds(10));
  return *group;
}

// The stages of one pipeline on stage_threads(), and the wait for all of them to return (what
// joining their threads was).
class StageGroup {
 public:
  StageGroup() = default;
  StageGroup(const StageGroup&) = delete;
  StageGroup& operator=(const StageGroup&) = delete;
  ~StageGroup() { wait(); }

  // False when no thread can be started for it.
  bool start(std::function<void()> stage) {
    {
      std::lock_guard lock(state_->mu);
      ++state_->running;
    }
    // The state is shared with the task, which signals after the pipeline may have returned.
    std::function<void()> task = [state = state_, stage = std::move(stage)]() mutable {
      stage();
      stage = nullptr;  // whatever the stage holds goes before the pipeline may return
      {
        std::lock_guard lock(state->mu);
        --state->running;
      }
      state->cv.notify_all();
    };
    if (stage_threads().spawn(std::move(task))) return true;
    std::lock_guard lock(state_->mu);
    --state_->running;
    return false;
  }

  void wait() {
    std::unique_lock lock(state_->mu);
    state_->cv.wait(lock, [&] { return state_->running == 0; });
  }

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
// own (stage_threads()) and collects the last hand-over on the calling thread. Statistics add up, the first error
// cancels the transfer and every result goes out as an event when the caller asked for events.
// The chunks of the last stage (`done`) are the ones the transfer counts. `begin`, when given,
// runs on the calling thread once the stages' threads are started, before the collecting.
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

// A temporary file beside `path` that replaces it once complete.
struct TempTarget {
  std::string target;
  std::string temp;
};

base::Result<std::pair<std::unique_ptr<base::FileSink>, TempTarget>> create_temp_beside(const std::string& path) {
  namespace fs = std::filesystem;
  fs::path p(path);
  std::string base_name = p.filename().string();
  for (int attempt = 0;; ++attempt) {
    auto rnd = crypto::random_bytes(6);
    if (!rnd) return std::unexpected(rnd.error());
    std::string suffix;
    for (auto b : *rnd) {
      char hex[3];
      std::snprintf(hex, sizeof hex, "%02x", b);
      suffix += hex;
    }
    std::string temp = (p.parent_path() / ("." + base_name + "." + suffix + ".download")).string();
    auto sink = base::FileSink::create_new(temp);
    if (sink) return std::pair{std::move(*sink), TempTarget{path, temp}};
    if (sink.error().code() != "exists" || attempt >= 8) {
      // Name the caller's path: the temporary name means nothing to them.
      std::string reason = sink.error().text();
      if (auto colon = reason.find(": "); colon != std::string::npos) reason = reason.substr(colon + 2);
      return base::fail("open " + path + ": " + reason);
    }
  }
}

}  // namespace

// ---- one chunk ----

base::Result<void> clientImpl::send_chunk(const Ctx& ctx, const RequestOpts& opts, const std::string& file_id,
                                          std::int64_t chunk_num, crypto::ByteView data, std::int64_t size,
                                          std::shared_ptr<ChunkSealing> sealing) {
  if (auto r = check_path_segment("file id", file_id); !r) return r;
  std::string path = chunk_path(file_id, chunk_num);
  if (size > 0) path += "?size=" + std::to_string(size);
  auto req = new_request(ctx, "PUT", path, opts);
  if (!req) return std::unexpected(req.error());
  // The part streams from the caller's bytes, so a chunk is not copied into a second buffer.
  auto pos = std::make_shared<std::size_t>(0);
  http::MultipartForm form;
  form.add_file_stream(
      "file", file_id, "application/octet-stream",
      [data, pos, sealing](std::span<char> buf) -> base::Result<std::size_t> {
        std::size_t ready = data.size();
        if (sealing) {
          auto r = sealing->wait_beyond(*pos);
          if (!r) return base::fail(r.error());
          ready = std::min(*r, data.size());
        }
        std::size_t n = std::min(buf.size(), ready - *pos);
        std::memcpy(buf.data(), data.data() + *pos, n);
        *pos += n;
        return n;
      },
      static_cast<std::int64_t>(data.size()));
  req->form = std::move(form);
  auto reply = http_cli_->send(*req);
  if (!reply) return std::unexpected(reply.error());
  if (reply->status < 200 || reply->status > 299) return base::fail(extract_error(*reply).to_error());
  return {};
}

TransferResult clientImpl::fetch_chunk(const Ctx& ctx, const RequestOpts& opts, const std::string& file_id,
                                       std::int64_t chunk_num, base::ByteSink& dest) {
  if (auto r = check_path_segment("file id", file_id); !r) return TransferResult{0, r.error()};
  auto req = new_request(ctx, "GET", chunk_path(file_id, chunk_num), opts);
  if (!req) return TransferResult{0, req.error()};
  int status = 0;
  std::string error_body;
  std::int64_t copied = 0;
  std::optional<base::Error> copy_error;
  req->on_head = [&status](const http::ClientResponse& head) {
    status = head.status;
    return true;
  };
  req->body_sink = [&](std::string_view chunk) {
    if (status >= 200 && status <= 299) {
      auto r = dest.write(std::span(reinterpret_cast<const std::uint8_t*>(chunk.data()), chunk.size()));
      if (!r) {
        copy_error = r.error();
        return false;
      }
      copied += static_cast<std::int64_t>(chunk.size());
      return true;
    }
    // The rest of a failed reply is read and dropped, so the connection stays reusable.
    if (error_body.size() < kErrorBodyLimit) error_body.append(chunk.substr(0, kErrorBodyLimit - error_body.size()));
    return true;
  };
  auto reply = http_cli_->send(*req);
  if (copy_error) return TransferResult{copied, copy_error};
  if (!reply) return TransferResult{copied, reply.error()};
  if (reply->status < 200 || reply->status > 299) {
    return TransferResult{0, ErrorResponse::from_reply(reply->status, error_body).to_error()};
  }
  return TransferResult{copied, std::nullopt};
}

base::Result<void> clientImpl::upload_file_chunk(const UploadFileChunkOpts& opts, const Ctx& ctx) {
  if (!opts.source) return base::fail("uploadFileChunk: no source given");
  auto data = base::read_all(*opts.source);
  if (!data) return std::unexpected(data.error());
  return send_chunk(ctx, opts.request_opts, opts.file_id, opts.chunk_num, *data, opts.size);
}

TransferResult clientImpl::download_file_chunk(const DownloadFileChunkOpts& opts, const Ctx& ctx) {
  if (!opts.dest) return TransferResult{0, base::Error("downloadFileChunk: no destination given")};
  return fetch_chunk(ctx, opts.request_opts, opts.file_id, opts.chunk_num, *opts.dest);
}

// ---- upload ----

TransferResult clientImpl::upload_file(const UploadFileOpts& opts, const Ctx& ctx) {
  return closing_progress(opts, upload_file_pipeline(ctx, opts));
}

TransferResult clientImpl::upload_file_pipeline(const Ctx& ctx, const UploadFileOpts& opts) {
  auto record = transfer_file_info(*this, ctx, "uploadFile", opts);
  if (!record) return TransferResult{0, record.error()};
  const FileInfo info = std::move(*record);
  auto chunk_size = usable_chunk_size("uploadFile", info);
  if (!chunk_size) return TransferResult{0, chunk_size.error()};
  if (auto r = check_path_segment("file id", info.id); !r) return TransferResult{0, r.error()};

  std::shared_ptr<base::ByteSource> source = opts.source;
  bool close_source = opts.close_source;
  if (!source) {
    auto file = base::FileSource::open(opts.file_path);
    if (!file) {
      return TransferResult{
          0, base::Error::wrap(file.error(), "uploadFile: failed to open source file '" + opts.file_path + "'")};
    }
    if (opts.start_chunk > 0) {
      auto offset = start_offset("uploadFile", opts.start_chunk, *chunk_size);
      if (!offset) return TransferResult{0, offset.error()};
      if (auto r = (*file)->seek(*offset); !r) {
        (void)(*file)->close();
        return TransferResult{0, base::Error::wrap(r.error(), "uploadFile: failed to seek " +
                                                                  std::to_string(*offset) + " bytes into source file")};
      }
    }
    source = std::move(*file);
    close_source = true;
  }

  const base::Context transfer = base::Context::with_cancel(ctx);
  Handovers<uploadChunkResult> hand;
  base::Channel<uploadChunkResult>& read_out = hand.first;
  base::Channel<uploadChunkResult>& encrypt_out = hand.second;
  base::Channel<uploadChunkResult>& send_out = hand.last;
  const std::size_t size = static_cast<std::size_t>(*chunk_size);
  const base::Bytes& key = opts.key;

  // Room for the IV in front and the padding behind, so the chunk is encrypted where it lies.
  const std::size_t buffer_size = crypto::kAesIvSize + crypto::pkcs7_padded_len(size);
  BufferPool& pool = BufferPool::shared();

  // One chunk from the source: its result (none when the read found nothing) and whether the
  // reading ends with it.
  auto chunk_read = [&](std::int64_t n, base::Bytes buf, base::ReadResult r,
                        std::chrono::nanoseconds took) -> std::pair<std::optional<uploadChunkResult>, bool> {
    const auto got = static_cast<std::int64_t>(r.count);
    uploadChunkResult res;
    res.action = FileUploadRead;
    res.chunk_num = n;
    res.stats.read = {got, 0, took};
    res.stats.bytes_read = got;
    if (r.error) {
      pool.give(std::move(buf));
      res.err = base::Error::wrap(*r.error, "read failed");
      return {std::move(res), true};
    }
    if (r.count == 0) {
      pool.give(std::move(buf));
      return {std::nullopt, r.end};
    }
    res.data = ChunkBytes{std::move(buf), crypto::kAesIvSize, r.count};
    res.stats.read.chunks = 1;
    res.stats.chunks_read = 1;
    return {std::move(res), r.end};
  };
  auto read_chunk = [&](std::int64_t n) {
    auto t0 = Clock::now();
    base::Bytes buf = pool.take(buffer_size);
    base::ReadResult r = base::read_full(*source, std::span(buf).subspan(crypto::kAesIvSize, size));
    return chunk_read(n, std::move(buf), std::move(r), since(t0));
  };

  // The first chunk is read on the calling thread while the stages' threads start, and the read
  // stage goes on from the next one once the first is handed on: a file of one chunk, the usual
  // case, then does not wait for a fresh thread to be scheduled before its read begins, which on
  // a busy machine is the longest wait of its transfer.
  // Once its first piece is read, the first chunk goes on as it is read (see ChunkReading).
  auto read_first_chunk = [&]() -> bool {
    if (size < kPieceSize + crypto::kAesIvSize) {
      auto [res, last] = read_chunk(opts.start_chunk);
      if (res) read_out.send(std::move(*res));
      return last;
    }
    auto t0 = Clock::now();
    base::Bytes buf = pool.take(buffer_size);
    const std::span<std::uint8_t> plain = std::span(buf).subspan(crypto::kAesIvSize, size);
    base::ReadResult r = base::read_full(*source, plain.first(kPieceSize));
    if (r.error || r.end || r.count < kPieceSize) {
      // All there is of the chunk is read already: it goes on whole.
      auto [res, last] = chunk_read(opts.start_chunk, std::move(buf), std::move(r), since(t0));
      if (res) read_out.send(std::move(*res));
      return last;
    }
    auto reading = std::make_shared<ChunkReading>(std::move(buf));
    reading->publish(r.count);
    auto handed_on = [&] {
      uploadChunkResult res;
      res.action = FileUploadRead;
      res.chunk_num = opts.start_chunk;
      res.reading = reading;
      return res;
    };
    // The reading does not wait for the encrypt stage: the chunk is offered between pieces and
    // goes on once the stage is there to take it, at the latest when the reading is over.
    bool handed = read_out.try_send(handed_on());
    while (r.count < size && !r.error && !r.end) {
      base::ReadResult more = base::read_full(*source, plain.subspan(r.count, std::min(kPieceSize, size - r.count)));
      r.count += more.count;
      r.end = more.end;
      r.error = std::move(more.error);
      reading->publish(r.count);
      if (!handed) handed = read_out.try_send(handed_on());
    }
    const bool last = r.end || r.error.has_value();
    reading->finish(std::move(r), since(t0));
    if (!handed) read_out.send(handed_on());
    return last;
  };
  auto read_first = [&] {
    bool ended = true;
    if (!transfer.done()) ended = read_first_chunk();
    hand.begun.send(ended);
  };
  auto read_stage = [&] {
    const std::optional<bool> ended = hand.begun.recv();
    for (std::int64_t n = opts.start_chunk + 1; ended && !*ended; ++n) {
      if (transfer.done()) break;
      auto [res, last] = read_chunk(n);
      if (res) read_out.send(std::move(*res));
      if (last) break;
    }
    read_out.close();
  };

  // Encrypts the chunk in place piece by piece as one CBC chain: each piece is chained on the
  // last ciphertext block before it. encrypt_aes_cbc pads every call, so the padding block of
  // a piece that is not the last lands on the next piece's first 16 plaintext bytes, which are
  // kept aside and put back.
  struct PieceWise {
    std::uint8_t* chunk;  // IV, then the plaintext becoming ciphertext
    std::size_t plain;
    std::size_t done = 0;  // plaintext bytes encrypted so far
    std::chrono::nanoseconds time{0};  // spent encrypting

    base::Result<void> next(const base::Bytes& key) {
      std::array<std::uint8_t, crypto::kAesIvSize> iv, kept;
      std::uint8_t* at = chunk + crypto::kAesIvSize + done;
      std::memcpy(iv.data(), at - crypto::kAesIvSize, iv.size());
      const std::size_t n = std::min(kPieceSize, plain - done);
      const bool last = done + n == plain;
      if (!last) std::memcpy(kept.data(), at + n, kept.size());
      const auto t0 = Clock::now();
      auto ok = crypto::encrypt_aes_cbc(std::span(at, crypto::pkcs7_padded_len(n)), crypto::ByteView(at, n), key, iv);
      time += since(t0);
      if (!last) std::memcpy(at + n, kept.data(), kept.size());
      if (!ok) return ok;
      done += n;
      return {};
    }
    std::size_t ready() const {
      return done == plain ? crypto::kAesIvSize + crypto::pkcs7_padded_len(plain) : crypto::kAesIvSize + done;
    }
  };

  auto encrypt_stage = [&] {
    while (auto res = read_out.recv()) {
      const std::shared_ptr<ChunkReading> reading = std::move(res->reading);
      if (transfer.done()) {
        if (reading) (void)reading->wait_for(std::numeric_limits<std::size_t>::max());  // before the buffer goes
        continue;
      }
      if (res->err) {
        encrypt_out.send(std::move(*res), transfer);
        continue;
      }
      auto t0 = Clock::now();
      std::uint8_t* const chunk = reading ? reading->buf.data() : res->data.buf.data();
      PieceWise pieces{chunk, res->data.len};
      std::span<std::uint8_t> iv(chunk, crypto::kAesIvSize);
      base::Result<void> ok;
      if (auto rnd = crypto::random_bytes(iv); !rnd) {
        ok = base::fail(base::Error::wrap(rnd.error(), "failed to generate IV"));
      }
      if (reading) {
        // A piece is encrypted once bytes follow it, so it is not the chunk's last; the last
        // waits for the end of the reading, which gives the chunk's length.
        std::optional<ChunkReading::Done> read;
        while (!read) {
          const std::size_t want =
              ok ? pieces.done + kPieceSize + crypto::kAesIvSize : std::numeric_limits<std::size_t>::max();
          auto [got, done] = reading->wait_for(want);
          if (done) {
            read = std::move(done);
            break;
          }
          pieces.plain = got;
          ok = pieces.next(key);
        }
        auto whole = chunk_read(res->chunk_num, std::move(reading->buf), std::move(read->read), read->time).first;
        *res = std::move(*whole);  // never empty: its first piece was read
        if (res->err) {
          encrypt_out.send(std::move(*res), transfer);
          continue;
        }
        pieces.plain = res->data.len;
      }
      ChunkBytes& d = res->data;
      if (ok && pieces.done == 0) ok = pieces.next(key);  // a bad key fails here, before anything is sent
      res->action = FileUploadEncrypt;
      if (!ok) {
        res->stats.encrypted.time = since(t0);
        res->err = ok.error();
        pool.give(std::move(d.buf));
        res->data = {};
        encrypt_out.send(std::move(*res), transfer);
        continue;
      }
      d.len = crypto::kAesIvSize + crypto::pkcs7_padded_len(d.len);
      d.begin = 0;
      const auto len = static_cast<std::int64_t>(d.len);
      res->stats.encrypted.bytes = len;
      res->stats.bytes_encrypted = len;
      res->stats.encrypted.chunks = 1;
      res->stats.chunks_encrypted = 1;
      auto sealing = std::make_shared<ChunkSealing>(d.len);
      sealing->publish(pieces.ready());
      res->sealing = sealing;
      // A result that is not taken is dropped with its buffer: nothing more may be written.
      if (!encrypt_out.send(std::move(*res), transfer)) continue;
      std::optional<base::Error> failed;
      while (pieces.done < pieces.plain) {
        if (auto err = transfer.err()) {
          failed = *err;
          break;
        }
        if (auto r = pieces.next(key); !r) {
          failed = r.error();
          break;
        }
        sealing->publish(pieces.ready());
      }
      sealing->finish(std::move(failed), pieces.time);
    }
    encrypt_out.close();
  };

  auto send_stage = [&] {
    while (auto res = encrypt_out.recv()) {
      if (transfer.done()) {
        if (res->sealing) (void)res->sealing->finished();  // before the buffer goes
        continue;
      }
      if (!res->err) {
        auto t0 = Clock::now();
        auto sent =
            send_chunk(transfer, opts.request_opts, info.id, res->chunk_num, res->data.view(), 0, res->sealing);
        res->stats.sent.time = since(t0);
        if (res->sealing) {
          auto [failed, took] = res->sealing->finished();
          res->sealing.reset();
          res->stats.encrypted.time = took;
          if (failed) {
            // The chunk ended in the encrypt stage; its request was cut short.
            res->action = FileUploadEncrypt;
            res->err = std::move(failed);
            res->stats.encrypted = {0, 0, took};
            res->stats.bytes_encrypted = 0;
            res->stats.chunks_encrypted = 0;
            pool.give(std::move(res->data.buf));
            res->data = {};
            send_out.send(std::move(*res), transfer);
            continue;
          }
        }
        if (sent) {
          const auto len = static_cast<std::int64_t>(res->data.len);
          res->stats.sent.bytes = len;
          res->stats.bytes_sent = len;
          res->stats.sent.chunks = 1;
          res->stats.chunks_sent = 1;
        } else {
          res->err = sent.error();
        }
        res->action = FileUploadSend;
        pool.give(std::move(res->data.buf));
        res->data = {};
      }
      send_out.send(std::move(*res), transfer);
    }
    send_out.close();
  };

  TransferResult out =
      run_pipeline<FileUploadEvent, FileUploadStats>(transfer, hand, {read_stage, encrypt_stage, send_stage}, info.id,
                                                     opts.progress, &FileUploadStats::sent, read_first);
  transfer.cancel();
  if (close_source) (void)source->close();
  if (!out.error) {
    if (auto err = ctx.err()) out.error = *err;
  }
  return out;
}

// ---- download ----

TransferResult clientImpl::download_file(const DownloadFileOpts& opts, const Ctx& ctx) {
  return closing_progress(opts, download_file_pipeline(ctx, opts));
}

TransferResult clientImpl::download_file_pipeline(const Ctx& ctx, const DownloadFileOpts& opts) {
  auto record = transfer_file_info(*this, ctx, "downloadFile", opts);
  if (!record) return TransferResult{0, base::Error::wrap(record.error(), "downloadFile: Could not get file info")};
  const FileInfo info = std::move(*record);
  auto chunk_size = usable_chunk_size("downloadFile", info);
  if (!chunk_size) return TransferResult{0, chunk_size.error()};
  if (auto r = check_path_segment("file id", opts.file_id); !r) return TransferResult{0, r.error()};

  auto writer_error = [](const base::Error& e) {
    return TransferResult{0, base::Error::wrap(e, "downloadFile: Could not open download writer")};
  };
  std::shared_ptr<base::ByteSink> dest = opts.dest;
  bool close_dest = opts.close_dest;
  std::optional<TempTarget> temp;
  if (!dest) {
    auto open_failed = [&](const base::Error& e) {
      return writer_error(
          base::Error::wrap(e, "downloadFile: failed to open destination file '" + opts.file_path + "'"));
    };
    if (opts.start_chunk > 0) {
      auto file = base::FileSink::create(opts.file_path, false);
      if (!file) return open_failed(file.error());
      auto offset = start_offset("downloadFile", opts.start_chunk, *chunk_size);
      if (!offset) return writer_error(offset.error());
      if (auto r = (*file)->seek(*offset); !r) {
        (void)(*file)->close();
        return writer_error(r.error());
      }
      dest = std::move(*file);
    } else {
      auto made = create_temp_beside(opts.file_path);
      if (!made) return open_failed(made.error());
      dest = std::move(made->first);
      temp = std::move(made->second);
    }
    close_dest = true;
  }

  const base::Context transfer = base::Context::with_cancel(ctx);
  Handovers<downloadChunkResult> hand;
  base::Channel<downloadChunkResult>& fetch_out = hand.first;
  base::Channel<downloadChunkResult>& decrypt_out = hand.second;
  base::Channel<downloadChunkResult>& write_out = hand.last;
  const std::size_t buffer_size = static_cast<std::size_t>(*chunk_size + ChunkOverheadSizeInBytes);
  const base::Bytes& key = opts.key;

  BufferPool& pool = BufferPool::shared();

  auto fetch_stage = [&] {
    for (std::int64_t n = opts.start_chunk; n < info.chunks; ++n) {
      if (transfer.done()) break;
      ChunkSink buf(pool.take(buffer_size), buffer_size);
      auto t0 = Clock::now();
      TransferResult got = fetch_chunk(transfer, opts.request_opts, opts.file_id, n, buf);
      downloadChunkResult res;
      res.action = FileDownloadFetch;
      res.chunk_num = n;
      res.data = buf.take();
      res.err = std::move(got.error);
      const auto len = static_cast<std::int64_t>(res.data.len);
      res.stats.fetched = {len, 1, since(t0)};
      res.stats.bytes_fetched = len;
      res.stats.chunks_fetched = 1;
      fetch_out.send(std::move(res), transfer);
    }
    fetch_out.close();
  };

  // The one runner of the decrypt and write stages.
  auto run_step = [&](base::Channel<downloadChunkResult>& in, base::Channel<downloadChunkResult>& out,
                      std::function<void(downloadChunkResult&)> step) {
    return [&in, &out, &transfer, step = std::move(step)] {
      while (auto res = in.recv()) {
        if (transfer.done()) continue;
        if (!res->err) step(*res);
        out.send(std::move(*res), transfer);
      }
      out.close();
    };
  };

  auto decrypt_step = [&key](downloadChunkResult& res) {
    auto t0 = Clock::now();
    ChunkBytes& d = res.data;
    // In place: the plaintext starts where the ciphertext did, after the IV.
    std::span<std::uint8_t> out = d.len >= crypto::kAesIvSize
                                      ? std::span(d.buf).subspan(d.begin + crypto::kAesIvSize, d.len - crypto::kAesIvSize)
                                      : std::span<std::uint8_t>();
    auto plain = crypto::decrypt_aes_cbc_into(out, d.view(), key);
    res.action = FileDownloadDecrypt;
    res.stats.decrypted.time += since(t0);
    if (plain) {
      d.begin += crypto::kAesIvSize;
      d.len = *plain;
      const auto len = static_cast<std::int64_t>(d.len);
      res.stats.decrypted.bytes += len;
      res.stats.bytes_decrypted += len;
      res.stats.decrypted.chunks += 1;
      res.stats.chunks_decrypted += 1;
    } else {
      res.err = plain.error();
    }
  };

  auto write_step = [&dest, &pool](downloadChunkResult& res) {
    auto t0 = Clock::now();
    auto written = dest->write(res.data.view());
    res.action = FileDownloadWritten;
    res.stats.written.time += since(t0);
    if (written) {
      const auto len = static_cast<std::int64_t>(res.data.len);
      res.stats.written.bytes += len;
      res.stats.bytes_written += len;
      res.stats.written.chunks += 1;
      res.stats.chunks_written += 1;
    } else {
      res.err = written.error();
    }
    pool.give(std::move(res.data.buf));
    res.data = {};
  };

  TransferResult out = run_pipeline<FileDownloadEvent, FileDownloadStats>(
      transfer, hand,
      {fetch_stage, run_step(fetch_out, decrypt_out, decrypt_step), run_step(decrypt_out, write_out, write_step)},
      info.id, opts.progress, &FileDownloadStats::written);
  transfer.cancel();
  if (!out.error) {
    if (auto err = ctx.err()) out.error = *err;
  }

  if (close_dest) {
    auto closed = dest->close();
    if (!closed && !out.error) out.error = closed.error();
  }
  if (temp) {
    std::error_code ec;
    if (!out.error) {
      std::filesystem::rename(temp->temp, temp->target, ec);
      if (ec) out.error = base::Error("downloadFile: rename " + temp->temp + " " + temp->target + ": " + ec.message());
    }
    if (out.error) std::filesystem::remove(temp->temp, ec);
  }
  return out;
}

}  // namespace apiclient
