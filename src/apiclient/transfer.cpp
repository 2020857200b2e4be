// Encrypted chunked transfers: one chunk up or down, and what the whole-file pipelines share
// (detail/pipeline.h: the buffer pool, the stages' kept threads, the checks of a file's
// record). The pipelines themselves, read -> encrypt -> send and fetch -> decrypt -> write, are
// in transfer_upload.cpp and transfer_download.cpp.
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "apiclient/client_impl.h"
#include "apiclient/detail/chunk_sealing.h"
#include "apiclient/detail/pipeline.h"
#include "apiclient/paths.h"
#include "base/task_group.h"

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

namespace detail {

BufferPool& BufferPool::shared() {
  static BufferPool* pool = new BufferPool;  // never destroyed: transfers may still run at exit
  return *pool;
}

base::Bytes BufferPool::take(std::size_t size) {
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

void BufferPool::give(base::Bytes b) {
  std::lock_guard lock(mu_);
  if (kept_ + b.size() > kKeptBytes) return;
  kept_ += b.size();
  free_.push_back(std::move(b));
}

namespace {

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

}  // namespace

bool StageGroup::start(std::function<void()> stage) {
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

void StageGroup::wait() {
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->running == 0; });
}

base::Result<std::int64_t> usable_chunk_size(std::string_view op, const FileInfo& info) {
  if (info.chunk_size == 0) return base::fail(std::string(op) + ": file chunk size is 0");
  if (info.chunk_size < 0 || info.chunk_size > kMaxChunkSize) {
    return base::fail(std::string(op) + ": file chunk size " + std::to_string(info.chunk_size) +
                      " is outside 1.." + std::to_string(kMaxChunkSize));
  }
  return info.chunk_size;
}

base::Result<std::int64_t> start_offset(std::string_view op, std::int64_t start_chunk, std::int64_t chunk_size) {
  if (start_chunk > std::numeric_limits<std::int64_t>::max() / chunk_size) {
    return base::fail(std::string(op) + ": start chunk " + std::to_string(start_chunk) + " is out of range");
  }
  return start_chunk * chunk_size;
}

}  // namespace detail

namespace {

// How much of a failed chunk reply's body is kept for its ErrorResponse.
constexpr std::size_t kErrorBodyLimit = 64 * 1024;

std::string chunk_path(const std::string& file_id, std::int64_t chunk_num) {
  return "/files/" + file_id + "/" + std::to_string(chunk_num);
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
  auto reply = exchange(*req);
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
  auto reply = exchange(*req);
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

// ---- whole files (transfer_upload.cpp, transfer_download.cpp) ----

TransferResult clientImpl::upload_file(const UploadFileOpts& opts, const Ctx& ctx) {
  return detail::closing_progress(opts, upload_file_pipeline(ctx, opts));
}

TransferResult clientImpl::download_file(const DownloadFileOpts& opts, const Ctx& ctx) {
  return detail::closing_progress(opts, download_file_pipeline(ctx, opts));
}

}  // namespace apiclient
