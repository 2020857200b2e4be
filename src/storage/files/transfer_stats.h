// The progress records of transfers between a drive and the platform, the same for every file
// operator. Integers are signed 64-bit on the wire.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json/field.h"
#include "vmcontrol/wire/errors.h"

namespace storage::files {

// What an upload will send; the first message of an upload's stream.
struct TotalTransferStats {
  std::string type = "stats";
  std::int64_t total_bytes = 0;
  std::int64_t total_files = 0;
  std::int64_t total_dirs = 0;

  static constexpr auto json_fields() {
    using base::json::field;
    return base::Fields{field("type", &TotalTransferStats::type), field("totalBytes", &TotalTransferStats::total_bytes),
                        field("totalFiles", &TotalTransferStats::total_files),
                        field("totalDirs", &TotalTransferStats::total_dirs)};
  }
};

// The overall progress of one upload.
struct TransferStats {
  std::string type = "overall";
  std::int64_t transferred_bytes = 0;
  std::int64_t transferred_files = 0;

  static constexpr auto json_fields() {
    using base::json::field;
    return base::Fields{field("type", &TransferStats::type),
                        field("transferredBytes", &TransferStats::transferred_bytes),
                        field("transferredFiles", &TransferStats::transferred_files)};
  }
};

// The progress of one uploaded file, on a stream of its own.
struct CurrentFileTransferStats {
  std::string type = "file";
  std::string name;
  std::int64_t total_bytes = 0;
  std::int64_t transferred_bytes = 0;
  std::shared_ptr<const vmcontrol::VMError> error;

  static constexpr auto json_fields() {
    using base::json::field;
    return base::Fields{field("type", &CurrentFileTransferStats::type), field("name", &CurrentFileTransferStats::name),
                        field("totalBytes", &CurrentFileTransferStats::total_bytes),
                        field("transferredBytes", &CurrentFileTransferStats::transferred_bytes),
                        field("error", &CurrentFileTransferStats::error, base::json::omit_empty)};
  }
};

// The progress and result of one download; its type is never filled.
struct FileTransferStats {
  std::string type;
  std::int64_t bytes_total = 0;
  std::int64_t bytes_transferred = 0;
  std::int64_t chunks_total = 0;
  std::int64_t chunks_transferred = 0;
  double progress = 0;
  std::shared_ptr<const vmcontrol::VMError> error;

  static constexpr auto json_fields() {
    using base::json::field;
    return base::Fields{field("type", &FileTransferStats::type), field("bytesTotal", &FileTransferStats::bytes_total),
                        field("bytesTransferred", &FileTransferStats::bytes_transferred),
                        field("chunksTotal", &FileTransferStats::chunks_total),
                        field("chunksTransferred", &FileTransferStats::chunks_transferred),
                        field("progress", &FileTransferStats::progress),
                        field("error", &FileTransferStats::error, base::json::omit_empty)};
  }
};

// What a download gives: the failure, if any, and the final record, which is there whenever
// the transfer began (a failed transfer gives both; a failure before it, no record).
struct DownloadOutcome {
  std::optional<FileTransferStats> record;
  std::optional<base::Error> error;

  bool ok() const { return !error.has_value(); }
};

// What a scan of upload roots found: file and directory paths, and their totals.
struct ScanResult {
  std::vector<std::string> files;
  std::vector<std::string> directories;
  TotalTransferStats stats;
};

}  // namespace storage::files
