// The file operations of one kind of drive. The file service checks a request's paths and
// rights, then calls the operator of the drive concerned; paths are in the form the drive uses
// (local paths for the native operator). An operator whose drive cannot be changed answers
// every operation that would change it with the read-only file error, and the coded file
// errors keep their identity so callers can recognise them.
//
// Operators are shared by every request that reaches their drive, so implementations are safe
// for concurrent use.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/channel.h"
#include "base/error.h"
#include "vmcontrol/wire/any.h"

namespace vmcontrol {
struct Request;
}  // namespace vmcontrol

namespace storage {
struct ACL;
}

namespace storage::files {

struct File;
struct DownloadOutcome;
struct TransferStats;
struct TotalTransferStats;

// How Create and Write open a file: "overwrite", "append" or "truncate"; any other text
// selects each operation's default.
using FileMode = std::string;

struct ScanResult;

// Asked by scans and uploads about each entry they walk, with its local path as walked (a
// link's own path, not its target): an error skips the entry, and a skipped folder goes with
// everything it holds. Operators log "Skipping path <path>: <error>" and count only what they
// send. An empty filter lets everything through; operators of remote drives ignore it.
using EntryFilter = std::function<base::Result<>(const std::string& path)>;

class FileOperator {
 public:
  virtual ~FileOperator() = default;

  virtual std::string add_executable_extension(const std::string& path) = 0;
  virtual base::Result<> apply_permission(const std::string& path, bool readonly, const ACL& acl,
                                          bool recursive) = 0;
  virtual base::Result<> apply_system_permissions(const std::string& mount_path) = 0;
  virtual base::Result<> create(const std::string& path, const std::string& name, const FileMode& mode) = 0;
  virtual base::Result<File> create_directory(const std::string& path, const std::string& name) = 0;
  virtual base::Result<> create_symlink(const std::string& path, const std::string& sym_path) = 0;
  virtual base::Result<> remove(const std::string& path, bool recurse) = 0;
  // `session` is the platform session every platform call of the download carries.
  virtual DownloadOutcome download_file(const vmcontrol::Request& request, const std::string& path,
                                        const std::string& name, const std::string& file_id,
                                        const std::string& session, const vmcontrol::wire::Any& key,
                                        bool overwrite) = 0;
  virtual base::Result<File> get_file(const std::string& path) = 0;
  virtual base::Result<std::string> hide_file(const std::string& path) = 0;
  virtual base::Result<std::vector<File>> list_directory(const std::string& path, bool show_hidden) = 0;
  virtual base::Result<> move(const std::string& source_path, const std::string& new_dir) = 0;
  virtual base::Result<base::Bytes> read(const vmcontrol::Request& request, const std::string& path,
                                         std::uint64_t offset, std::uint64_t length) = 0;
  virtual base::Result<> rename(const std::string& path, const std::string& name) = 0;
  // Files, directories and their totals under `roots`.
  virtual base::Result<ScanResult> scan_upload_targets(const std::vector<std::string>& roots, bool walk_hidden,
                                                       const EntryFilter& filter) = 0;
  virtual base::Result<std::string> unhide_file(const std::string& path) = 0;
  // `session` is the platform session every platform call of the upload carries. Sends one
  // record into `progress` per file handled and never closes it.
  virtual base::Result<TransferStats> upload(const vmcontrol::Request& request, const std::string& path,
                                             const std::string& name, const std::string& project_id,
                                             const std::string& parent_id, const std::string& session,
                                             base::Channel<TransferStats>& progress, const EntryFilter& filter) = 0;
  virtual base::Result<> write(const std::string& path, const FileMode& mode, const base::Bytes& data) = 0;
};

}  // namespace storage::files
