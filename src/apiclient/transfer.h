// Options, progress events and statistics of the encrypted chunked transfers.
//
// A file's content travels as numbered chunks; chunk n holds the plaintext bytes from
// n * chunk_size up to (n + 1) * chunk_size (the last one the remainder, never empty; an empty
// file has none). Each chunk travels as a random 16-byte IV followed by AES-CBC of the
// plaintext with PKCS#7 padding, under the file's key (32 bytes: AES-256). The chunk size and
// count come from the file's FileInfo as the platform returns it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "apiclient/options.h"
#include "apiclient/types/files.h"
#include "base/byte_source.h"
#include "base/bytes.h"
#include "base/channel.h"
#include "base/error.h"

namespace apiclient {

// The most an encrypted chunk adds to its plaintext: the IV and a whole padding block.
inline constexpr std::int64_t ChunkOverheadSizeInBytes = 32;
// The largest chunk size accepted from the platform; a larger one (or one below 1) is refused
// before anything is allocated.
inline constexpr std::int64_t kMaxChunkSize = std::int64_t{64} << 20;

// What a transfer got done before it ended: a count (chunks or bytes) and the error, if any.
struct TransferResult {
  std::int64_t count = 0;
  std::optional<base::Error> error;
  bool ok() const { return !error.has_value(); }
};

using FileUploadEventType = std::int8_t;
inline constexpr FileUploadEventType FileUploadRead = 0;
inline constexpr FileUploadEventType FileUploadEncrypt = 1;
inline constexpr FileUploadEventType FileUploadSend = 2;

using FileDownloadEventType = std::int8_t;
inline constexpr FileDownloadEventType FileDownloadFetch = 0;
inline constexpr FileDownloadEventType FileDownloadDecrypt = 1;
inline constexpr FileDownloadEventType FileDownloadWritten = 2;

struct TransferStageStats {
  std::int64_t bytes = 0;
  std::int64_t chunks = 0;
  std::chrono::nanoseconds time{0};

  void add(const TransferStageStats& o) {
    bytes += o.bytes;
    chunks += o.chunks;
    time += o.time;
  }
};

struct FileUploadStats {
  TransferStageStats read;
  TransferStageStats encrypted;
  TransferStageStats sent;
  std::int64_t bytes_read = 0;
  std::int64_t bytes_encrypted = 0;
  std::int64_t bytes_sent = 0;
  std::int64_t chunks_read = 0;
  std::int64_t chunks_encrypted = 0;
  std::int64_t chunks_sent = 0;

  // Adds the other record's stages; the flat totals then follow this record's own stages
  // (the other record's totals are not added).
  void add(const FileUploadStats& o);
};

struct FileDownloadStats {
  TransferStageStats fetched;
  TransferStageStats decrypted;
  TransferStageStats written;
  std::int64_t bytes_fetched = 0;
  std::int64_t bytes_decrypted = 0;
  std::int64_t bytes_written = 0;
  std::int64_t chunks_fetched = 0;
  std::int64_t chunks_decrypted = 0;
  std::int64_t chunks_written = 0;

  void add(const FileDownloadStats& o);
};

// One per chunk result that reaches the collecting thread, in chunk order. `type` is the
// stage that last worked on the chunk: on failure, the stage that failed.
struct FileUploadEvent {
  FileUploadEventType type = FileUploadRead;
  std::string file_id;  // the id of the file record in use
  std::int64_t chunk_num = 0;
  std::optional<base::Error> error;
  FileUploadStats chunk_stats;  // this chunk alone
  FileUploadStats file_stats;   // running totals, this chunk included
};

struct FileDownloadEvent {
  FileDownloadEventType type = FileDownloadFetch;
  std::string file_id;
  std::int64_t chunk_num = 0;
  std::optional<base::Error> error;
  FileDownloadStats chunk_stats;
  FileDownloadStats file_stats;
};

// The receiver must keep receiving until the transfer returns (until the channel closes, with
// close_progress): each event is handed over with a blocking send, so a receiver that stops
// stalls the transfer.
using UploadProgress = std::shared_ptr<base::Channel<FileUploadEvent>>;
using DownloadProgress = std::shared_ptr<base::Channel<FileDownloadEvent>>;

struct UploadFileOpts {
  RequestOpts request_opts;
  // The file's record; when absent it is fetched for file_id.
  std::optional<FileInfo> file_info;
  std::string file_id;
  // Read from where it stands (start_chunk does not move it); when absent, file_path is read.
  std::shared_ptr<base::ByteSource> source;
  std::string file_path;
  bool close_source = false;  // a file opened from file_path is always closed
  // Number of the first chunk; with file_path the reading starts at start_chunk * chunk_size.
  std::int64_t start_chunk = 0;
  base::Bytes key;  // 16, 24 or 32 bytes
  UploadProgress progress;
  bool close_progress = false;  // closed on every return, after the last event
};

struct DownloadFileOpts {
  RequestOpts request_opts;
  std::optional<FileInfo> file_info;
  // Names the file in every chunk request, and fetches the record when file_info is absent.
  std::string file_id;
  // When absent, file_path is written: a download from chunk 0 goes to a new file beside it
  // that replaces it only once every chunk is written, so a failed or cancelled download
  // leaves the old file (or none). A download from a later chunk writes in place at
  // start_chunk * chunk_size.
  std::shared_ptr<base::ByteSink> dest;
  std::string file_path;
  bool close_dest = false;
  std::int64_t start_chunk = 0;
  base::Bytes key;
  DownloadProgress progress;
  bool close_progress = false;
};

struct UploadFileChunkOpts {
  RequestOpts request_opts;
  std::string file_id;
  std::int64_t chunk_num = 0;
  // The encrypted chunk, read to its end before the request goes out.
  std::shared_ptr<base::ByteSource> source;
  // When positive, sent as the query "size".
  std::int64_t size = 0;
};

struct DownloadFileChunkOpts {
  RequestOpts request_opts;
  std::string file_id;
  std::int64_t chunk_num = 0;
  std::shared_ptr<base::ByteSink> dest;
};

}  // namespace apiclient
