// The file service's implementation, shared by the files that hold its operations: the place a
// check approves and the service itself (file_system.cpp; the upload and its steps in
// file_system_upload.cpp). Nothing outside the service includes it.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/fs.h"
#include "base/path.h"
#include "storage/acl/acl.h"
#include "storage/drives/drive_manager.h"
#include "storage/drives/shared_drive.h"
#include "storage/files/beneath.h"
#include "storage/service/file_system.h"
#include "storage/service/policy.h"
#include "vmcontrol/streams/stream.h"

namespace storage::service::detail {

inline bool has_nul(const std::string& s) { return s.find('\0') != std::string::npos; }

template <typename... S>
bool any_nul(const S&... s) {
  return (has_nul(s) || ...);
}

inline vmcontrol::NamespacedType fs_type(std::string_view method) { return {"fs", std::string(method)}; }


// The path policy over the further paths of a request.
base::Result<> policy(std::string_view method, const std::vector<service::PolicyPath>& paths);

// The place a check has approved: the drive, the local path the operator gets and the path
// relative to the drive that the access rule was looked up for (see Reached: on native drives
// the walk beneath the root fills them, the place pinned by its folder's descriptor; elsewhere
// `local` and `real` are the drive's mount path joined with the path, and nothing is pinned).
struct Place : files::Reached {
  std::shared_ptr<SharedDrive> drive;
  // The drive's operator, the one the drive manager's look-up gives for it, which does the
  // operation.
  std::shared_ptr<files::FileOperator> op;
  bool native = false;

  // The plain local path of the entry `entry` in this place.
  std::string real_entry(const std::string& entry) const {
    if (!native) return base::join_relative_path(local, entry);
    return real == "/" ? "/" + entry : real + "/" + entry;
  }
  // The entry `entry` in this place as the operator is to reach it: from the pinned folder on
  // native drives.
  std::string local_entry(const std::string& entry) const { return base::join_relative_path(local, entry); }
};

// What an operation answers for a place whose path does not exist, once the rule lets the user
// see there: what its operator would have answered.
enum class IfMissing {
  kDne,           // the coded path-dne
  kNotFound,      // the file system's not-found error
  kNotDirectory,  // the coded not-a-directory
  kMoveFailed,    // the move's own failure
  kKeep,          // the place is used as it is named (a link's target)
};

base::Error missing_error(IfMissing how, const std::string& op, const std::string& real);

enum class Access { kRead, kWrite };

class FileSystemImpl final : public FileSystem {
 public:
  FileSystemImpl(std::shared_ptr<storage::DriveManager> drive_manager,
                 std::shared_ptr<service::AccessDirectoriesManager> access_directories_manager,
                 std::shared_ptr<UserStore> user_store, std::shared_ptr<GroupStore> group_store,
                 vmcontrol::UserInfo owner, std::vector<std::string> restricted)
      : drive_manager_(std::move(drive_manager)),
        access_directories_manager_(std::move(access_directories_manager)),
        user_store_(std::move(user_store)),
        group_store_(std::move(group_store)),
        owner_(std::move(owner)) {
    // Kept as real paths, which is what the walks reach.
    for (const std::string& folder : restricted) {
      std::string real = base::real_path(folder);
      if (!folder.empty()) restricted_.push_back(real.empty() ? folder : std::move(real));
    }
  }

  base::Result<> create(const CreateParams& p, const vmcontrol::UserInfo& user) override;
  base::Result<File> create_directory(const CreateDirectoryParams& p, const vmcontrol::UserInfo& user) override;
  base::Result<File> create_symlink(const CreateSymlinkParams& p, const vmcontrol::UserInfo& user) override;
  base::Result<> remove(const DeleteParams& p, const vmcontrol::UserInfo& user) override;
  files::DownloadOutcome download_file(const vmcontrol::Request& request, const DownloadFileParams& p,
                                       const vmcontrol::UserInfo& user) override;
  base::Result<std::vector<File>> list_directory(const ListDirectoryParams& p, const vmcontrol::UserInfo& user,
                                                 const files::ReplyRoom& room) override;
  base::Result<File> move(const MoveParams& p, const vmcontrol::UserInfo& user) override;
  base::Result<base::Bytes> read(const vmcontrol::Request& request, const ReadParams& p,
                                 const vmcontrol::UserInfo& user) override;
  base::Result<File> rename(const RenameParams& p, const vmcontrol::UserInfo& user) override;
  base::Result<> upload(const vmcontrol::Request& request, const UploadParams& p,
                        const vmcontrol::UserInfo& user) override;
  base::Result<> write(const WriteParams& p, const vmcontrol::UserInfo& user) override;

 private:
  base::Result<Place> check(const std::string& drive_id, const std::string& path, Access access, files::Resolve how,
                            const vmcontrol::UserInfo& user, IfMissing if_missing,
                            const std::string& missing_op = "open");
  base::Result<> allowed(const std::string& drive_id, const std::string& rel, Access access,
                         const vmcontrol::UserInfo& user);
  bool grants(const ACL& acl, Access access, const vmcontrol::UserInfo& user) const;
  base::Result<> may_take_away(const std::string& drive_id, const Place& place, const vmcontrol::UserInfo& user);
  base::Result<> apply_new_entry_rule(const std::string& drive_id, const std::string& parent_rel,
                                      const std::string& entry, files::FileOperator& op);
  base::Result<> entry_allowed(const std::string& drive_id, const std::string& root, const std::string& path,
                               const vmcontrol::UserInfo& user);
  void give_to(const Place& folder, const std::string& name, const vmcontrol::UserInfo& user, bool log_failure);

  // The steps of an upload (file_system_upload.cpp), each over the one upload's state: check the
  // roots, expand their patterns, scan what they hold, send them.
  struct Upload;
  base::Result<> check_roots(Upload& up);
  base::Result<> expand(Upload& up, const files::ReplyRoom& room);
  base::Result<files::TotalTransferStats> scan(Upload& up);
  base::Result<> send(Upload& up, const files::TransferPeer& peer, vmcontrol::Stream& stream);
  base::Result<Place> checked_root(const Upload& up, std::size_t i);

  const std::shared_ptr<storage::DriveManager> drive_manager_;
  const std::shared_ptr<service::AccessDirectoriesManager> access_directories_manager_;
  const std::shared_ptr<UserStore> user_store_;
  const std::shared_ptr<GroupStore> group_store_;
  // The place of `rel` on the drive lies in a restricted folder that the drive's root is not in.
  bool restricted(const std::string& drive_id, const std::string& rel) const;
  // The place of `rel` on the drive is, or holds, a restricted folder that the drive's root is not in.
  bool holds_restricted(const std::string& drive_id, const std::string& rel) const;
  // Whether `test(place, folder)` holds for a restricted folder that the root of the drive is not in.
  bool any_restricted(const std::string& drive_id, const std::string& rel,
                      bool (*test)(const std::string& place, const std::string& folder)) const;

  const vmcontrol::UserInfo owner_;
  std::vector<std::string> restricted_;
};

}  // namespace storage::service::detail
