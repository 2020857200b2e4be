// The download of a whole file: a fetch stage, a decrypt stage and a write stage, each on a
// kept thread of its own and joined by unbuffered hand-overs (detail/pipeline.h), with the
// calling thread collecting the results, keeping the statistics and sending the events.
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "apiclient/client_impl.h"
#include "apiclient/detail/pipeline.h"
#include "apiclient/paths.h"
#include "base/file_bytes.h"
#include "base/hex.h"
#include "crypto/aes_cbc.h"
#include "crypto/random.h"

namespace apiclient {

namespace {

using detail::ChunkBytes;
using detail::Clock;
using detail::since;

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

struct downloadChunkResult {
  FileDownloadEventType action = FileDownloadFetch;
  std::int64_t chunk_num = 0;
  ChunkBytes data;
  std::optional<base::Error> err;
  FileDownloadStats stats;
};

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
    std::string temp = (p.parent_path() / ("." + base_name + "." + base::to_hex(*rnd) + ".download")).string();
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

// Where a download writes, whether the download closes it, and the temporary file that takes
// the target's place once the download is complete.
struct Destination {
  std::shared_ptr<base::ByteSink> sink;
  bool close = false;
  std::optional<TempTarget> temp;
};

// The caller's sink, else opts.file_path: in place from the first chunk's offset, or a new file
// beside it for a download from chunk 0.
base::Result<Destination> open_destination(const DownloadFileOpts& opts, std::int64_t chunk_size) {
  if (opts.dest) return Destination{opts.dest, opts.close_dest, std::nullopt};
  auto writer_error = [](const base::Error& e) {
    return base::fail(base::Error::wrap(e, "downloadFile: Could not open download writer"));
  };
  auto open_failed = [&](const base::Error& e) {
    return writer_error(
        base::Error::wrap(e, "downloadFile: failed to open destination file '" + opts.file_path + "'"));
  };
  if (opts.start_chunk > 0) {
    auto file = base::FileSink::create(opts.file_path, false);
    if (!file) return open_failed(file.error());
    auto offset = detail::start_offset("downloadFile", opts.start_chunk, chunk_size);
    if (!offset) return writer_error(offset.error());
    if (auto r = (*file)->seek(*offset); !r) {
      (void)(*file)->close();
      return writer_error(r.error());
    }
    return Destination{std::move(*file), true, std::nullopt};
  }
  auto made = create_temp_beside(opts.file_path);
  if (!made) return open_failed(made.error());
  return Destination{std::move(made->first), true, std::move(made->second)};
}

// Closes the destination where that is the download's to do, then puts the temporary file in
// the target's place after a download without error, or removes it after one with.
void close_destination(Destination& dest, TransferResult& out) {
  if (dest.close) {
    auto closed = dest.sink->close();
    if (!closed && !out.error) out.error = closed.error();
  }
  if (dest.temp) {
    const TempTarget& temp = *dest.temp;
    std::error_code ec;
    if (!out.error) {
      std::filesystem::rename(temp.temp, temp.target, ec);
      if (ec) out.error = base::Error("downloadFile: rename " + temp.temp + " " + temp.target + ": " + ec.message());
    }
    if (out.error) std::filesystem::remove(temp.temp, ec);
  }
}

// One download's pipeline: the state its stages share and the stages, made by the make_*_stage
// builders and each run on a thread of its own. Lives on the calling thread for the transfer's
// length.
class Downloading : public detail::Pipeline<downloadChunkResult> {
 public:
  Downloading(clientImpl& client, const DownloadFileOpts& opts, const FileInfo& info, std::int64_t chunk_size,
              base::ByteSink& dest, const base::Context& transfer)
      : Pipeline(client, transfer),
        opts_(opts),
        info_(info),
        buffer_size_(static_cast<std::size_t>(chunk_size + ChunkOverheadSizeInBytes)),
        dest_(dest),
        key_(opts.key) {}

  // Runs the three stages and collects what the write stage hands on.
  TransferResult run() {
    return detail::run_pipeline<FileDownloadEvent, FileDownloadStats>(
        transfer_, hand_, {make_fetch_stage(), make_decrypt_stage(), make_write_stage()}, info_.id, opts_.progress,
        &FileDownloadStats::written);
  }

 private:
  using Step = std::function<void(downloadChunkResult&)>;

  std::function<void()> make_fetch_stage() {
    return [this] { fetch_stage(); };
  }
  std::function<void()> make_decrypt_stage() {
    return pass_on(hand_.first, hand_.second, [this](downloadChunkResult& res) { decrypt(res); });
  }
  std::function<void()> make_write_stage() {
    return pass_on(hand_.second, hand_.last, [this](downloadChunkResult& res) { write(res); });
  }

  // The one runner of the decrypt and write stages: `step` on each chunk that has not failed,
  // every chunk handed on while the transfer goes on.
  std::function<void()> pass_on(base::Channel<downloadChunkResult>& in, base::Channel<downloadChunkResult>& out,
                                Step step) {
    return [&in, &out, this, step = std::move(step)] {
      while (auto res = in.recv()) {
        if (transfer_.done()) continue;
        if (!res->err) step(*res);
        out.send(std::move(*res), transfer_);
      }
      out.close();
    };
  }

  void fetch_stage();
  void decrypt(downloadChunkResult& res);
  void write(downloadChunkResult& res);

  const DownloadFileOpts& opts_;
  const FileInfo& info_;
  const std::size_t buffer_size_;
  base::ByteSink& dest_;
  const base::Bytes& key_;
};

void Downloading::fetch_stage() {
  for (std::int64_t n = opts_.start_chunk; n < info_.chunks; ++n) {
    if (transfer_.done()) break;
    ChunkSink buf(pool_.take(buffer_size_), buffer_size_);
    auto t0 = Clock::now();
    TransferResult got = client_.fetch_chunk(transfer_, opts_.request_opts, opts_.file_id, n, buf);
    downloadChunkResult res;
    res.action = FileDownloadFetch;
    res.chunk_num = n;
    res.data = buf.take();
    res.err = std::move(got.error);
    const auto len = static_cast<std::int64_t>(res.data.len);
    res.stats.fetched = {len, 1, since(t0)};
    res.stats.bytes_fetched = len;
    res.stats.chunks_fetched = 1;
    hand_.first.send(std::move(res), transfer_);
  }
  hand_.first.close();
}

void Downloading::decrypt(downloadChunkResult& res) {
  auto t0 = Clock::now();
  ChunkBytes& d = res.data;
  // In place: the plaintext starts where the ciphertext did, after the IV.
  std::span<std::uint8_t> out = d.len >= crypto::kAesIvSize
                                    ? std::span(d.buf).subspan(d.begin + crypto::kAesIvSize, d.len - crypto::kAesIvSize)
                                    : std::span<std::uint8_t>();
  auto plain = crypto::decrypt_aes_cbc_into(out, d.view(), key_);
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
}

void Downloading::write(downloadChunkResult& res) {
  auto t0 = Clock::now();
  auto written = dest_.write(res.data.view());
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
  pool_.give(std::move(res.data.buf));
  res.data = {};
}

}  // namespace

TransferResult clientImpl::download_file_pipeline(const Ctx& ctx, const DownloadFileOpts& opts) {
  auto record = detail::transfer_file_info(*this, ctx, "downloadFile", opts);
  if (!record) return TransferResult{0, base::Error::wrap(record.error(), "downloadFile: Could not get file info")};
  const FileInfo info = std::move(*record);
  auto chunk_size = detail::usable_chunk_size("downloadFile", info);
  if (!chunk_size) return TransferResult{0, chunk_size.error()};
  if (auto r = check_path_segment("file id", opts.file_id); !r) return TransferResult{0, r.error()};
  auto dest = open_destination(opts, *chunk_size);
  if (!dest) return TransferResult{0, dest.error()};

  const base::Context transfer = base::Context::with_cancel(ctx);
  Downloading downloading(*this, opts, info, *chunk_size, *dest->sink, transfer);
  TransferResult out = downloading.run();
  transfer.cancel();
  if (!out.error) {
    if (auto err = ctx.err()) out.error = *err;
  }
  close_destination(*dest, out);
  return out;
}

}  // namespace apiclient
