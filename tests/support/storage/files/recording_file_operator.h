// A file operator that records apply_permission calls (path, read-only flag, rule, recursive)
// and hands each one to the test; every other operation is refused.
#pragma once

#include <string>

#include "base/channel.h"
#include "storage/acl/acl.h"
#include "storage/files/file.h"
#include "storage/files/file_operator.h"
#include "storage/files/transfer_stats.h"

namespace drives_test {

// Stands in for a real file operator where a test wants to see which permission changes the code
// under test asks for, with no file touched. apply_permission packs its arguments into one record,
// puts it on the public channel `applied` and reports success; the test takes the records from
// that channel and compares them. The operations that can report an error share a single refusal,
// so code that strays into one of them gets an error instead of an invented result.
struct PermissionCall {
  std::string path;
  bool readonly = false;
  storage::ACL acl;
  bool recursive = false;
};

class RecordingFileOperator : public storage::files::FileOperator {
 public:
  // Public, so that a test receives from it directly; the operator itself just sends.
  base::Channel<PermissionCall> applied{64};

  base::Result<> apply_permission(const std::string& path, bool readonly, const storage::ACL& acl,
                                  bool recursive) override {
    // The record holds its own path and rule, since both arguments are references that may not
    // outlive the call. What try_send returns is dropped, so the success below says nothing about
    // the queue: a test should judge by what arrives on `applied`.
    applied.try_send(PermissionCall{path, readonly, acl, recursive});
    return {};
  }

  // Returns a plain string and so has no way to refuse; the path comes back unchanged.
  std::string add_executable_extension(const std::string& path) override { return path; }
  base::Result<> apply_system_permissions(const std::string&) override { return refused(); }
  base::Result<> create(const std::string&, const std::string&, const storage::files::FileMode&) override {
    return refused();
  }
  base::Result<storage::files::File> create_directory(const std::string&, const std::string&) override {
    return refused();
  }
  base::Result<> create_symlink(const std::string&, const std::string&) override { return refused(); }
  base::Result<> remove(const std::string&, bool) override { return refused(); }
  storage::files::DownloadOutcome download_file(const storage::files::TransferPeer&, const std::string&,
                                                const std::string&, const std::string&, const std::string&,
                                                const vmcontrol::wire::Any&, bool) override {
    // The outcome is not a Result, so the bare error is taken out of the refusal and put beside an
    // empty first part.
    return {std::nullopt, refused().error()};
  }
  base::Result<storage::files::File> get_file(const std::string&) override { return refused(); }
  base::Result<std::string> hide_file(const std::string&) override { return refused(); }
  base::Result<std::vector<storage::files::File>> list_directory(const std::string&, bool,
                                                                 const storage::files::ReplyRoom&) override {
    return refused();
  }
  base::Result<> move(const std::string&, const std::string&) override { return refused(); }
  base::Result<base::Bytes> read(const std::string&, std::uint64_t, std::uint64_t,
                                 const storage::files::ReplyRoom&) override {
    return refused();
  }
  base::Result<> rename(const std::string&, const std::string&) override { return refused(); }
  base::Result<storage::files::ScanResult> scan_upload_targets(const std::vector<std::string>&, bool,
                                                               const storage::files::EntryFilter&) override {
    return refused();
  }
  base::Result<std::string> unhide_file(const std::string&) override { return refused(); }
  base::Result<storage::files::TransferStats> upload(const storage::files::TransferPeer&, const std::string&,
                                                     const std::string&, const std::string&, const std::string&,
                                                     const std::string&, base::Channel<storage::files::TransferStats>&,
                                                     const storage::files::EntryFilter&) override {
    return refused();
  }
  base::Result<> write(const std::string&, const storage::files::FileMode&, const base::Bytes&) override {
    return refused();
  }

 private:
  // Left as an unexpected, not a Result of one type, so that the same helper converts to each
  // Result the overrides return.
  static std::unexpected<base::Error> refused() { return base::fail("not offered by the recording operator"); }
};

}  // namespace drives_test
