// The file operators of drives that are connected storage accounts (Box, Dropbox, Google
// Drive, OneDrive, SFTP servers). They keep no copy of the account's data: listings and
// metadata go straight to the account's drive client. A remote drive offers listing,
// metadata and upload into the platform; the read-write SFTP drive also takes downloads from
// the platform. Every other operation is refused with the read-only file error and changes
// nothing.
//
// Paths reach an operator as the file service builds them: the drive's mount path (the drive
// name, "-" and the account's user id, without a slash), then "/" and the path inside the
// drive, which is what the account's client is asked for.
//
// Safe for concurrent use: an operator holds only its client (itself shared by every user of
// the account), and each walk keeps its maps to itself.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "apiclient/types/files.h"
#include "base/error.h"
#include "storage/files/file_operator.h"
#include "storage/files/transfer_stats.h"
#include "vmcontrol/wire/any.h"

namespace vmserver::accounts {
class OAuthClient;
struct User;
}  // namespace vmserver::accounts

namespace storage::files {
class FileOperatorRegistry;
}

namespace vmserver::fileops {

class ReadAheadContent;

// The account's client when the metadata carries a User (attached to it by
// account_metadata), else null: a drive read back from the store has none.
std::shared_ptr<accounts::OAuthClient> get_client(const vmcontrol::wire::Any& metadata);

// A mounted account's drive metadata: the User's six JSON keys, which is what the drive store
// keeps, with the User itself attached beside them for the operator constructors.
vmcontrol::wire::Any account_metadata(std::shared_ptr<accounts::User> user);
vmcontrol::wire::Any account_metadata(const accounts::User& user);

// The path inside the drive: everything after the first "/", or "" (the account's root) when
// there is no "/".
std::string clean_remote_drive_path(const std::string& path);

// "no-file-operator": what a drive whose metadata does not fit its type answers.
base::Error no_file_operator_error(const std::string& drive_type);

// What both remote operators share.
class RemoteFileOperator : public storage::files::FileOperator {
 public:
  RemoteFileOperator(const RemoteFileOperator&) = delete;
  RemoteFileOperator& operator=(const RemoteFileOperator&) = delete;

  // Always "".
  std::string add_executable_extension(const std::string& path) override;
  base::Result<> apply_permission(const std::string& path, bool readonly, const storage::ACL& acl,
                                  bool recursive) override;
  base::Result<> apply_system_permissions(const std::string& mount_path) override;
  base::Result<> create(const std::string& path, const std::string& name,
                        const storage::files::FileMode& mode) override;
  base::Result<storage::files::File> create_directory(const std::string& path, const std::string& name) override;
  base::Result<> create_symlink(const std::string& path, const std::string& sym_path) override;
  base::Result<> remove(const std::string& path, bool recurse) override;
  // The client's metadata of the path, or its error unchanged.
  base::Result<storage::files::File> get_file(const std::string& path) override;
  base::Result<std::string> hide_file(const std::string& path) override;
  // The client's listing of the path in its order; `show_hidden` has no effect.
  base::Result<std::vector<storage::files::File>> list_directory(const std::string& path, bool show_hidden,
                                                                 const storage::files::ReplyRoom& room) override;
  base::Result<> move(const std::string& source_path, const std::string& new_dir) override;
  base::Result<base::Bytes> read(const std::string& path, std::uint64_t offset, std::uint64_t length,
                                 const storage::files::ReplyRoom& room) override;
  base::Result<> rename(const std::string& path, const std::string& name) override;
  // Walks each non-empty root; the error is that of the last non-empty root (every root's
  // error is logged). `walk_hidden` and `filter` have no effect.
  base::Result<storage::files::ScanResult> scan_upload_targets(const std::vector<std::string>& roots,
                                                               bool walk_hidden,
                                                               const storage::files::EntryFilter& filter) override;
  base::Result<std::string> unhide_file(const std::string& path) override;
  // Re-creates the path's tree in the platform directory `parent_id`: one platform directory
  // per folder (the account's names), one encrypted file per file with its key wrapped for the
  // platform file's owner and an entry "<name>%<tag>" escaped as one path segment. One running total
  // goes to `progress` per file; a file that fails is told on its own stream and the walk goes
  // on; a failing folder ends the walk with its error. `name` and `filter` have no effect.
  base::Result<storage::files::TransferStats> upload(const storage::files::TransferPeer& peer, const std::string& path,
                                                     const std::string& name, const std::string& project_id,
                                                     const std::string& parent_id, const std::string& session,
                                                     base::Channel<storage::files::TransferStats>& progress,
                                                     const storage::files::EntryFilter& filter) override;
  base::Result<> write(const std::string& path, const storage::files::FileMode& mode,
                       const base::Bytes& data) override;

  // Refused like every other change.
  base::Result<> change_permissions(const std::string& path, bool readonly, std::uint32_t user, std::uint32_t group,
                                    std::uint32_t perms, std::uint32_t inherit_mode);

  const std::shared_ptr<accounts::OAuthClient>& client() const { return client_; }

  // Steps of the scan and the upload, public for their tests. Paths are account paths.
  //
  // Parents of walked entries by the id they were reached under: present for every kind of
  // account but Dropbox, whose ids are paths and give their own parents.
  using ParentMap = std::map<std::string, std::string>;
  using Visitor = std::function<base::Result<>(const std::string& path, const storage::files::File& info)>;
  // Depth first, a folder before its entries, each entry reached by its listed id and visited
  // with its own metadata; the first error ends the walk.
  base::Result<> walk_dir(const std::string& root, ParentMap* parents, const Visitor& visit);
  // The platform directory for the account folder `path`, named `name` (its last element when
  // empty).
  base::Result<apiclient::Directory> upload_directory(const std::string& path, const std::string& name,
                                                      const std::string& parent_id,
                                                      const std::string& platform_session,
                                                      const storage::files::TransferPeer& peer);
  // One file, start to end; a failure is in the record's error (every other field empty). The
  // content is `content` when the walk read it ahead, else it is read from the account here.
  storage::files::CurrentFileTransferStats upload_file(const std::string& path, const std::string& name,
                                                       const std::string& project_id, const std::string& parent_id,
                                                       const storage::files::TransferPeer& peer,
                                                       const std::string& platform_session,
                                                       const std::shared_ptr<ReadAheadContent>& content = nullptr);

 protected:
  RemoteFileOperator(std::shared_ptr<accounts::OAuthClient> client, bool has_parent_map);

  const std::shared_ptr<accounts::OAuthClient> client_;
  const bool has_parent_map_;
};

// The operator of "dropbox", "box", "googledrive", "onedrive" and "sftpreadonly" drives:
// downloads are refused too.
class remoteROFileOperator final : public RemoteFileOperator {
 public:
  remoteROFileOperator(std::shared_ptr<accounts::OAuthClient> client, bool has_parent_map);

  storage::files::DownloadOutcome download_file(const storage::files::TransferPeer& peer, const std::string& path,
                                                const std::string& name, const std::string& file_id,
                                                const std::string& session, const vmcontrol::wire::Any& key,
                                                bool overwrite) override;
};

// The operator of "sftpreadwrite" drives over an SFTPRWClient.
class remoteRWFileOperator final : public RemoteFileOperator {
 public:
  explicit remoteRWFileOperator(std::shared_ptr<accounts::OAuthClient> client);

  // Writes the platform file, decrypted, as `name` in the folder `path`: into a temporary
  // ".<name>.<8 random>.part" beside it, which takes the name only once every chunk is written
  // (an existing file, with `overwrite`, is moved aside and back should that fail). Without
  // `overwrite` an existing entry gives the file-exists error and nothing is sent; a failure
  // leaves the old file as it was and no temporary file. One FileTransferStats per chunk goes
  // out on a stream of its own, which closes after the last; the final record comes back
  // whenever the transfer began, beside its failure if it failed.
  storage::files::DownloadOutcome download_file(const storage::files::TransferPeer& peer, const std::string& path,
                                                const std::string& name, const std::string& file_id,
                                                const std::string& session, const vmcontrol::wire::Any& key,
                                                bool overwrite) override;

  // Refused like every other change.
  base::Result<> set_owner_and_perms(const std::string& path, bool readonly, std::uint32_t user, std::uint32_t group,
                                     std::uint32_t file_mode, std::uint32_t inherit_mode, bool reset);
};

// The constructors of the six drive types. Each takes the drive's metadata and gives an
// operator over the account's client when that client is of the type's kind; otherwise it logs
// "invalid metadata for <kind> fileops" and fails with no_file_operator_error().
using Constructor = base::Result<std::shared_ptr<storage::files::FileOperator>>(const vmcontrol::wire::Any&);
Constructor new_one_drive_operator;
Constructor new_drop_box_operator;
Constructor new_box_operator;
Constructor new_google_drive_operator;
Constructor new_sftp_ro_file_operator;
Constructor new_sftp_rw_file_operator;

// Registers the six constructors under "onedrive", "dropbox", "box", "googledrive",
// "sftpreadonly" and "sftpreadwrite", in that order, replacing what was there.
void register_remote_file_operators(storage::files::FileOperatorRegistry& registry);

}  // namespace vmserver::fileops
