// The upload of a whole file: a read stage, an encrypt stage and a send stage, each on a kept
// thread of its own and joined by unbuffered hand-overs (detail/pipeline.h), with the calling
// thread reading the first chunk, then collecting the results, keeping the statistics and
// sending the events.
//
// Within a chunk the encrypt stage hands the chunk on once its first piece is sealed and the
// send stage streams the ready bytes while the rest is encrypted (see ChunkSealing); a first
// chunk that is large goes to the encrypt stage while it is still being read (see
// ChunkReading).
#include <array>
#include <chrono>
#include <condition_variable>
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
#include "base/file_bytes.h"
#include "crypto/aes_cbc.h"
#include "crypto/pkcs7.h"
#include "crypto/random.h"

namespace apiclient {

namespace {

using detail::ChunkBytes;
using detail::Clock;
using detail::since;

// How much of a chunk is encrypted at a time while the bytes before it are already sent; a
// multiple of the AES block.
constexpr std::size_t kPieceSize = std::size_t{256} << 10;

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

// The source of an upload, and whether the upload closes it.
struct UploadSource {
  std::shared_ptr<base::ByteSource> source;
  bool close = false;
};

// The caller's source, else the file at opts.file_path opened at the first chunk's offset.
base::Result<UploadSource> open_upload_source(const UploadFileOpts& opts, std::int64_t chunk_size) {
  if (opts.source) return UploadSource{opts.source, opts.close_source};
  auto file = base::FileSource::open(opts.file_path);
  if (!file) {
    return base::fail(base::Error::wrap(file.error(), "uploadFile: failed to open source file '" + opts.file_path + "'"));
  }
  if (opts.start_chunk > 0) {
    auto offset = detail::start_offset("uploadFile", opts.start_chunk, chunk_size);
    if (!offset) return base::fail(offset.error());
    if (auto r = (*file)->seek(*offset); !r) {
      (void)(*file)->close();
      return base::fail(
          base::Error::wrap(r.error(), "uploadFile: failed to seek " + std::to_string(*offset) + " bytes into source file"));
    }
  }
  return UploadSource{std::move(*file), true};
}

// One upload's pipeline: the state its stages share, the stages (made by the make_*_stage
// builders, each run on a thread of its own) and the first chunk's reading on the calling
// thread. Lives on the calling thread for the transfer's length.
class Uploading : public detail::Pipeline<uploadChunkResult> {
 public:
  Uploading(clientImpl& client, const UploadFileOpts& opts, const FileInfo& info, std::size_t chunk_size,
            base::ByteSource& source, const base::Context& transfer)
      : Pipeline(client, transfer),
        opts_(opts),
        info_(info),
        size_(chunk_size),
        buffer_size_(crypto::kAesIvSize + crypto::pkcs7_padded_len(chunk_size)),
        source_(source),
        key_(opts.key) {}

  // Runs the three stages and collects what the send stage hands on.
  TransferResult run() {
    return detail::run_pipeline<FileUploadEvent, FileUploadStats>(
        transfer_, hand_, {make_read_stage(), make_encrypt_stage(), make_send_stage()}, info_.id, opts_.progress,
        &FileUploadStats::sent, [this] { read_first(); });
  }

 private:
  // A chunk's result (none when the read found nothing) and whether the reading ends with it.
  using ChunkRead = std::pair<std::optional<uploadChunkResult>, bool>;

  std::function<void()> make_read_stage() {
    return [this] { read_stage(); };
  }
  std::function<void()> make_encrypt_stage() {
    return [this] { encrypt_stage(); };
  }
  std::function<void()> make_send_stage() {
    return [this] { send_stage(); };
  }

  ChunkRead chunk_read(std::int64_t n, base::Bytes buf, base::ReadResult r, std::chrono::nanoseconds took);
  ChunkRead read_chunk(std::int64_t n);
  bool read_first_chunk();
  void read_first();
  void read_stage();

  void encrypt_stage();
  void encrypt(uploadChunkResult res, const std::shared_ptr<ChunkReading>& reading);
  void encrypt_while_read(uploadChunkResult& res, ChunkReading& reading, PieceWise& pieces, base::Result<void>& ok);
  void seal_rest(PieceWise& pieces, ChunkSealing& sealing);

  void send_stage();
  void send(uploadChunkResult& res);

  const UploadFileOpts& opts_;
  const FileInfo& info_;
  const std::size_t size_;
  // Room for the IV in front and the padding behind, so the chunk is encrypted where it lies.
  const std::size_t buffer_size_;
  base::ByteSource& source_;
  const base::Bytes& key_;
  base::Channel<uploadChunkResult>& read_out_ = hand_.first;
  base::Channel<uploadChunkResult>& encrypt_out_ = hand_.second;
  base::Channel<uploadChunkResult>& send_out_ = hand_.last;
};

// ---- the read stage ----

// One chunk from the source.
Uploading::ChunkRead Uploading::chunk_read(std::int64_t n, base::Bytes buf, base::ReadResult r,
                                           std::chrono::nanoseconds took) {
  const auto got = static_cast<std::int64_t>(r.count);
  uploadChunkResult res;
  res.action = FileUploadRead;
  res.chunk_num = n;
  res.stats.read = {got, 0, took};
  res.stats.bytes_read = got;
  if (r.error) {
    pool_.give(std::move(buf));
    res.err = base::Error::wrap(*r.error, "read failed");
    return {std::move(res), true};
  }
  if (r.count == 0) {
    pool_.give(std::move(buf));
    return {std::nullopt, r.end};
  }
  res.data = ChunkBytes{std::move(buf), crypto::kAesIvSize, r.count};
  res.stats.read.chunks = 1;
  res.stats.chunks_read = 1;
  return {std::move(res), r.end};
}

Uploading::ChunkRead Uploading::read_chunk(std::int64_t n) {
  auto t0 = Clock::now();
  base::Bytes buf = pool_.take(buffer_size_);
  base::ReadResult r = base::read_full(source_, std::span(buf).subspan(crypto::kAesIvSize, size_));
  return chunk_read(n, std::move(buf), std::move(r), since(t0));
}

// The first chunk is read on the calling thread while the stages' threads start, and the read
// stage goes on from the next one once the first is handed on: a file of one chunk, the usual
// case, then does not wait for a fresh thread to be scheduled before its read begins, which on
// a busy machine is the longest wait of its transfer.
// Once its first piece is read, the first chunk goes on as it is read (see ChunkReading).
// Whether the reading ends with it.
bool Uploading::read_first_chunk() {
  if (size_ < kPieceSize + crypto::kAesIvSize) {
    auto [res, last] = read_chunk(opts_.start_chunk);
    if (res) read_out_.send(std::move(*res));
    return last;
  }
  auto t0 = Clock::now();
  base::Bytes buf = pool_.take(buffer_size_);
  const std::span<std::uint8_t> plain = std::span(buf).subspan(crypto::kAesIvSize, size_);
  base::ReadResult r = base::read_full(source_, plain.first(kPieceSize));
  if (r.error || r.end || r.count < kPieceSize) {
    // All there is of the chunk is read already: it goes on whole.
    auto [res, last] = chunk_read(opts_.start_chunk, std::move(buf), std::move(r), since(t0));
    if (res) read_out_.send(std::move(*res));
    return last;
  }
  auto reading = std::make_shared<ChunkReading>(std::move(buf));
  reading->publish(r.count);
  auto handed_on = [&] {
    uploadChunkResult res;
    res.action = FileUploadRead;
    res.chunk_num = opts_.start_chunk;
    res.reading = reading;
    return res;
  };
  // The reading does not wait for the encrypt stage: the chunk is offered between pieces and
  // goes on once the stage is there to take it, at the latest when the reading is over.
  bool handed = read_out_.try_send(handed_on());
  while (r.count < size_ && !r.error && !r.end) {
    base::ReadResult more = base::read_full(source_, plain.subspan(r.count, std::min(kPieceSize, size_ - r.count)));
    r.count += more.count;
    r.end = more.end;
    r.error = std::move(more.error);
    reading->publish(r.count);
    if (!handed) handed = read_out_.try_send(handed_on());
  }
  const bool last = r.end || r.error.has_value();
  reading->finish(std::move(r), since(t0));
  if (!handed) read_out_.send(handed_on());
  return last;
}

void Uploading::read_first() {
  bool ended = true;
  if (!transfer_.done()) ended = read_first_chunk();
  hand_.begun.send(ended);
}

void Uploading::read_stage() {
  const std::optional<bool> ended = hand_.begun.recv();
  for (std::int64_t n = opts_.start_chunk + 1; ended && !*ended; ++n) {
    if (transfer_.done()) break;
    auto [res, last] = read_chunk(n);
    if (res) read_out_.send(std::move(*res));
    if (last) break;
  }
  read_out_.close();
}

// ---- the encrypt stage ----

void Uploading::encrypt_stage() {
  while (auto res = read_out_.recv()) {
    const std::shared_ptr<ChunkReading> reading = std::move(res->reading);
    if (transfer_.done()) {
      if (reading) (void)reading->wait_for(std::numeric_limits<std::size_t>::max());  // before the buffer goes
      continue;
    }
    if (res->err) {
      encrypt_out_.send(std::move(*res), transfer_);
      continue;
    }
    encrypt(std::move(*res), reading);
  }
  encrypt_out_.close();
}

// One chunk through the stage: its IV and first piece sealed, then handed on while the rest is.
void Uploading::encrypt(uploadChunkResult res, const std::shared_ptr<ChunkReading>& reading) {
  auto t0 = Clock::now();
  std::uint8_t* const chunk = reading ? reading->buf.data() : res.data.buf.data();
  PieceWise pieces{chunk, res.data.len};
  std::span<std::uint8_t> iv(chunk, crypto::kAesIvSize);
  base::Result<void> ok;
  if (auto rnd = crypto::random_bytes(iv); !rnd) {
    ok = base::fail(base::Error::wrap(rnd.error(), "failed to generate IV"));
  }
  if (reading) {
    encrypt_while_read(res, *reading, pieces, ok);
    if (res.err) {
      encrypt_out_.send(std::move(res), transfer_);
      return;
    }
    pieces.plain = res.data.len;
  }
  ChunkBytes& d = res.data;
  if (ok && pieces.done == 0) ok = pieces.next(key_);  // a bad key fails here, before anything is sent
  res.action = FileUploadEncrypt;
  if (!ok) {
    res.stats.encrypted.time = since(t0);
    res.err = ok.error();
    pool_.give(std::move(d.buf));
    res.data = {};
    encrypt_out_.send(std::move(res), transfer_);
    return;
  }
  d.len = crypto::kAesIvSize + crypto::pkcs7_padded_len(d.len);
  d.begin = 0;
  const auto len = static_cast<std::int64_t>(d.len);
  res.stats.encrypted.bytes = len;
  res.stats.bytes_encrypted = len;
  res.stats.encrypted.chunks = 1;
  res.stats.chunks_encrypted = 1;
  auto sealing = std::make_shared<ChunkSealing>(d.len);
  sealing->publish(pieces.ready());
  res.sealing = sealing;
  // A result that is not taken is dropped with its buffer: nothing more may be written.
  if (!encrypt_out_.send(std::move(res), transfer_)) return;
  seal_rest(pieces, *sealing);
}

// A first chunk still being read: a piece is encrypted once bytes follow it, so it is not the
// chunk's last; the last waits for the end of the reading, which gives the chunk's length.
// `res` becomes the chunk as read, with the buffer.
void Uploading::encrypt_while_read(uploadChunkResult& res, ChunkReading& reading, PieceWise& pieces,
                                   base::Result<void>& ok) {
  std::optional<ChunkReading::Done> read;
  while (!read) {
    const std::size_t want = ok ? pieces.done + kPieceSize + crypto::kAesIvSize : std::numeric_limits<std::size_t>::max();
    auto [got, done] = reading.wait_for(want);
    if (done) {
      read = std::move(done);
      break;
    }
    pieces.plain = got;
    ok = pieces.next(key_);
  }
  auto whole = chunk_read(res.chunk_num, std::move(reading.buf), std::move(read->read), read->time).first;
  res = std::move(*whole);  // never empty: its first piece was read
}

// The pieces after the first, once the chunk is on its way; the send stage waits on `sealing`.
void Uploading::seal_rest(PieceWise& pieces, ChunkSealing& sealing) {
  std::optional<base::Error> failed;
  while (pieces.done < pieces.plain) {
    if (auto err = transfer_.err()) {
      failed = *err;
      break;
    }
    if (auto r = pieces.next(key_); !r) {
      failed = r.error();
      break;
    }
    sealing.publish(pieces.ready());
  }
  sealing.finish(std::move(failed), pieces.time);
}

// ---- the send stage ----

void Uploading::send_stage() {
  while (auto res = encrypt_out_.recv()) {
    if (transfer_.done()) {
      if (res->sealing) (void)res->sealing->finished();  // before the buffer goes
      continue;
    }
    if (!res->err) send(*res);
    send_out_.send(std::move(*res), transfer_);
  }
  send_out_.close();
}

// Sends one chunk as its sealing allows, and gives its buffer back.
void Uploading::send(uploadChunkResult& res) {
  auto t0 = Clock::now();
  auto sent = client_.send_chunk(transfer_, opts_.request_opts, info_.id, res.chunk_num, res.data.view(), 0,
                                 res.sealing);
  res.stats.sent.time = since(t0);
  if (res.sealing) {
    auto [failed, took] = res.sealing->finished();
    res.sealing.reset();
    res.stats.encrypted.time = took;
    if (failed) {
      // The chunk ended in the encrypt stage; its request was cut short.
      res.action = FileUploadEncrypt;
      res.err = std::move(failed);
      res.stats.encrypted = {0, 0, took};
      res.stats.bytes_encrypted = 0;
      res.stats.chunks_encrypted = 0;
      pool_.give(std::move(res.data.buf));
      res.data = {};
      return;
    }
  }
  if (sent) {
    const auto len = static_cast<std::int64_t>(res.data.len);
    res.stats.sent.bytes = len;
    res.stats.bytes_sent = len;
    res.stats.sent.chunks = 1;
    res.stats.chunks_sent = 1;
  } else {
    res.err = sent.error();
  }
  res.action = FileUploadSend;
  pool_.give(std::move(res.data.buf));
  res.data = {};
}

}  // namespace

TransferResult clientImpl::upload_file_pipeline(const Ctx& ctx, const UploadFileOpts& opts) {
  auto record = detail::transfer_file_info(*this, ctx, "uploadFile", opts);
  if (!record) return TransferResult{0, record.error()};
  const FileInfo info = std::move(*record);
  auto chunk_size = detail::usable_chunk_size("uploadFile", info);
  if (!chunk_size) return TransferResult{0, chunk_size.error()};
  if (auto r = check_path_segment("file id", info.id); !r) return TransferResult{0, r.error()};
  auto source = open_upload_source(opts, *chunk_size);
  if (!source) return TransferResult{0, source.error()};

  const base::Context transfer = base::Context::with_cancel(ctx);
  Uploading uploading(*this, opts, info, static_cast<std::size_t>(*chunk_size), *source->source, transfer);
  TransferResult out = uploading.run();
  transfer.cancel();
  if (source->close) (void)source->source->close();
  if (!out.error) {
    if (auto err = ctx.err()) out.error = *err;
  }
  return out;
}

}  // namespace apiclient
