// The file operator of drives on the local file system of this machine: every operation works
// on local paths. Programs it starts (the move program, the mirror-mount program and its
// unmounter) are started directly with each path as an argument of its own, never through a
// shell; their names are options so that a caller can point them elsewhere. Places the file
// service pinned ("/proc/self/fd/<n>" or "/proc/self/fd/<n>/<name>") are worked on with *at calls
// on that folder's descriptor and the one name, never by a path looked up again; moves to
// another file system included (a copy under a hidden name and one rename, no program).
//
// Safe for concurrent use: the only shared state is the table of mirror mounts this operator
// made, under its own mutex. Two requests on the same path race as the file system lets them.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "storage/acl/acl.h"
#include "storage/files/file.h"
#include "storage/files/file_operator.h"
#include "storage/files/transfer_stats.h"
#include "vmcontrol/runner/run_command.h"
#include "vmcontrol/wire/any.h"

namespace storage::files {

struct NativeFileOperatorOptions {
  std::string mv_program = "mv";
  std::string bindfs_program = "bindfs";
  std::string fusermount_program = "fusermount";
  // The mount table ("/proc/mounts" form) that tells whether a mirror mount is still in place.
  std::string mount_table = "/proc/self/mounts";
};

// The name rule for new names: empty gives the empty-name error; a slash, backslash, "<", ".."
// or "{}" anywhere (or a NUL byte) gives the invalid-name error. "." passes.
base::Result<> validate_file_name(const std::string& name);

class NativeFileOperator final : public FileOperator {
 public:
  NativeFileOperator(std::shared_ptr<vmcontrol::IRunCommand> command_runner,
                     std::shared_ptr<ACLsPermissionsDriver> acls_permissions_driver,
                     NativeFileOperatorOptions options = {});
  NativeFileOperator(const NativeFileOperator&) = delete;
  NativeFileOperator& operator=(const NativeFileOperator&) = delete;

  bool walks_local_paths() const override { return true; }
  std::string add_executable_extension(const std::string& path) override;
  // Read-only: a directory is mounted over itself by bindfs with the rule's owner, primary
  // group and mode; a file is left alone. A mount this operator made with the same arguments
  // and that the mount table still lists is kept; one with other arguments is unmounted first.
  // Writable: the rule goes to the permissions driver.
  base::Result<> apply_permission(const std::string& path, bool readonly, const ACL& acl, bool recursive) override;
  // The drive's ".varnic" folder (following a link) gets this process's user and group.
  base::Result<> apply_system_permissions(const std::string& mount_path) override;
  base::Result<> create(const std::string& path, const std::string& name, const FileMode& mode) override;
  base::Result<File> create_directory(const std::string& path, const std::string& name) override;
  base::Result<> create_symlink(const std::string& path, const std::string& sym_path) override;
  base::Result<> remove(const std::string& path, bool recurse) override;
  DownloadOutcome download_file(const TransferPeer& peer, const std::string& path, const std::string& name,
                                const std::string& file_id, const std::string& session,
                                const vmcontrol::wire::Any& key, bool overwrite) override;
  base::Result<File> get_file(const std::string& path) override;
  base::Result<std::string> hide_file(const std::string& path) override;
  base::Result<std::vector<File>> list_directory(const std::string& path, bool show_hidden,
                                                 const ReplyRoom& room) override;
  base::Result<> move(const std::string& source_path, const std::string& new_dir) override;
  // At most min(length, bytes left, 16 MiB) bytes from `offset`; a start at or past the end
  // gives the end-of-file error.
  base::Result<base::Bytes> read(const std::string& path, std::uint64_t offset, std::uint64_t length,
                                 const ReplyRoom& room) override;
  base::Result<> rename(const std::string& path, const std::string& name) override;
  base::Result<ScanResult> scan_upload_targets(const std::vector<std::string>& roots, bool walk_hidden,
                                               const EntryFilter& filter) override;
  base::Result<std::string> unhide_file(const std::string& path) override;
  base::Result<TransferStats> upload(const TransferPeer& peer, const std::string& path,
                                     const std::string& name, const std::string& project_id,
                                     const std::string& parent_id, const std::string& session,
                                     base::Channel<TransferStats>& progress, const EntryFilter& filter) override;
  base::Result<> write(const std::string& path, const FileMode& mode, const base::Bytes& data) override;

 private:
  bool mounted_here(const std::string& path) const;
  // The move of the entry `name` of the folder `source_dir` into the folder `into` on another
  // file system.
  base::Result<> move_across(int source_dir, const std::string& name, int into);

  const std::shared_ptr<vmcontrol::IRunCommand> command_runner_;
  const std::shared_ptr<ACLsPermissionsDriver> acls_permissions_driver_;
  const NativeFileOperatorOptions options_;

  std::mutex mirrors_mu_;                                     // guards mirrors_
  std::map<std::string, std::vector<std::string>> mirrors_;  // path -> bindfs argv of its mount
};

// A native operator over the given runner and driver.
std::shared_ptr<FileOperator> new_native_file_operator(std::shared_ptr<vmcontrol::IRunCommand> command_runner,
                                                       std::shared_ptr<ACLsPermissionsDriver> acls_permissions_driver,
                                                       NativeFileOperatorOptions options = {});
// The registry's "native" constructor: the metadata is ignored; a new runner and driver.
base::Result<std::shared_ptr<FileOperator>> get_native_file_operator(const vmcontrol::wire::Any& data);

}  // namespace storage::files
