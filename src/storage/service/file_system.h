// The per-user file service: every file request of one VM user goes through it. It finds the
// drive, checks that the user may read or write the requested place, turns the drive-relative
// path into a local path, lets the drive's file operator do the work, gives new entries their
// owner or access rule and, for uploads into the platform, streams the overall progress.
//
// Who may do what: the VM owner and holders of PermFilesAsOwner read and write everywhere on
// a writable drive; elsewhere the access directory that governs a path decides, by the rule's
// entry for the user or for one of the user's groups, else the rule's bits for everybody. A
// place no access directory governs is read by every user and written only by the owner and
// holders of PermFilesAsOwner. A read-only drive refuses every write, the owner's too.
//
// On drives whose operator is the native one, a path is opened by walking it beneath the drive's
// root (openat2 with RESOLVE_BENEATH and RESOLVE_NO_MAGICLINKS; links are followed by that walk
// while they stay inside the drive, and a link with an absolute target is walked one element at
// a time). Every element must exist; only the one name an operation makes (a new file, folder or
// link, a download's, move's or rename's target) may be missing, and a path missing before that
// gets the operation's answer for a missing path. The access check runs on the real path of the
// folder reached plus that name, and the operator then works with *at calls on the folder
// descriptor the walk pinned and that one name, never from a path looked up again, so nothing
// made or swapped in after the check redirects it. Operations on an entry itself (delete,
// rename, the source of a move, the place of a new link) walk only to its folder, so a link is
// acted on and its target left alone. A folder is renamed, moved or deleted only by a user who
// may write in every access directory at or below it. Other drives' paths are the lexical join
// of their mount path with the cleaned relative path.
//
// The service keeps nothing between requests and takes no lock of its own: every operation
// may be called from any thread at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/json/field.h"
#include "storage/accessdirs/records.h"
#include "storage/files/file.h"
#include "storage/files/file_operator.h"
#include "storage/files/transfer_stats.h"
#include "storage/service/expand_pattern.h"
#include "vmcontrol/wire/user_records.h"
#include "vmcontrol/wire/any.h"

namespace vmcontrol {
struct Request;
}

namespace storage {
class DriveManager;
class GroupStore;
}  // namespace storage
namespace storage::accessmanager {
class AccessDirectoriesManager;
}

namespace storage::service {

// A place on a drive: the drive's id and a path relative to the drive's root.
struct FileParams {
  std::string drive_id;
  std::string path;

  static constexpr auto json_fields() {
    using base::json::field;
    return base::Fields{field("driveID", &FileParams::drive_id), field("path", &FileParams::path)};
  }
};

struct ListDirectoryParams : FileParams {
  bool show_hidden = false;

  static constexpr auto json_fields() {
    return base::join(FileParams::json_fields(),
                      base::Fields{base::json::field("showHidden", &ListDirectoryParams::show_hidden)});
  }
};

// The path is the parent folder of the new one.
struct CreateDirectoryParams : FileParams {
  std::string name;

  static constexpr auto json_fields() {
    return base::join(FileParams::json_fields(),
                      base::Fields{base::json::field("name", &CreateDirectoryParams::name)});
  }
};

// The path is the folder of the new file.
struct CreateParams : FileParams {
  std::string name;
  files::FileMode mode;

  static constexpr auto json_fields() {
    using base::json::field;
    return base::join(FileParams::json_fields(),
                      base::Fields{field("name", &CreateParams::name), field("mode", &CreateParams::mode)});
  }
};

struct ReadParams : FileParams {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;

  static constexpr auto json_fields() {
    using base::json::field;
    return base::join(FileParams::json_fields(),
                      base::Fields{field("offset", &ReadParams::offset), field("length", &ReadParams::length)});
  }
};

struct WriteParams : FileParams {
  files::FileMode mode;
  base::Bytes data;

  static constexpr auto json_fields() {
    using base::json::field;
    return base::join(FileParams::json_fields(),
                      base::Fields{field("mode", &WriteParams::mode), field("data", &WriteParams::data)});
  }
};

// The path is the folder that receives the platform file.
struct DownloadFileParams : FileParams {
  std::string name;
  std::string varnic_file_id;  // the platform file
  std::string session;         // the platform session
  vmcontrol::wire::Any key;    // the file's key material
  bool overwrite = false;

  static constexpr auto json_fields() {
    using base::json::field;
    return base::join(FileParams::json_fields(),
                      base::Fields{field("name", &DownloadFileParams::name),
                                   field("varnicFileID", &DownloadFileParams::varnic_file_id),
                                   field("session", &DownloadFileParams::session),
                                   field("key", &DownloadFileParams::key),
                                   field("overwrite", &DownloadFileParams::overwrite)});
  }
};

struct DeleteParams : FileParams {
  bool recurse = false;

  static constexpr auto json_fields() {
    return base::join(FileParams::json_fields(), base::Fields{base::json::field("recurse", &DeleteParams::recurse)});
  }
};

// The path is the entry to move; it goes into the folder new_dir of the drive new_drive_id.
struct MoveParams : FileParams {
  std::string new_drive_id;
  std::string new_dir;

  static constexpr auto json_fields() {
    using base::json::field;
    return base::join(FileParams::json_fields(), base::Fields{field("newDriveID", &MoveParams::new_drive_id),
                                                              field("newDir", &MoveParams::new_dir)});
  }
};

struct RenameParams : FileParams {
  std::string new_name;

  static constexpr auto json_fields() {
    return base::join(FileParams::json_fields(),
                      base::Fields{base::json::field("newName", &RenameParams::new_name)});
  }
};

// The path is the link's target; sym_params is where the link is made.
struct CreateSymlinkParams : FileParams {
  FileParams sym_params;

  static constexpr auto json_fields() {
    return base::join(FileParams::json_fields(),
                      base::Fields{base::json::field("symParams", &CreateSymlinkParams::sym_params)});
  }
};

struct UploadParams {
  std::string drive_id;
  // Drive-relative paths; one holding "*" is a pattern.
  std::vector<std::string> paths;
  // The upload name of the path at the same place in the expanded list.
  std::vector<std::string> names;
  std::string project;
  std::string session;    // the platform session
  std::string parent_id;  // the platform folder that receives the upload

  static constexpr auto json_fields() {
    using base::json::field;
    return base::Fields{field("driveID", &UploadParams::drive_id), field("paths", &UploadParams::paths),
                        field("names", &UploadParams::names),        field("project", &UploadParams::project),
                        field("session", &UploadParams::session),    field("parentID", &UploadParams::parent_id)};
  }
};

// An entry as the service returns it: the operator's record, then its drive and its path
// relative to that drive.
struct File : files::File {
  std::string drive_id;
  std::string path;

  static constexpr auto json_fields() {
    using base::json::field;
    return base::join(files::File::json_fields(),
                      base::Fields{field("driveID", &File::drive_id), field("path", &File::path)});
  }
};

// "User cannot write in this path" and "User cannot read in this path" (no code).
const base::Error& err_user_cannot_write();
const base::Error& err_user_cannot_read();

// Which access directory governs a place (the access-directory manager answers it).
class AccessDirectoriesManager {
 public:
  virtual ~AccessDirectoriesManager() = default;
  // The drive's access directory whose path is the longest prefix of `path`, or none.
  virtual base::Result<std::optional<AccessDirectory>> get_parent_access_directory(const std::string& drive_id,
                                                                                  const std::string& path) = 0;
  // The drive's access directories at `path` or below it.
  virtual base::Result<std::vector<AccessDirectory>> get_access_directories_at_or_below(const std::string& drive_id,
                                                                                       const std::string& path) = 0;
};

// The governing-directory look-up of the access-directory manager.
std::shared_ptr<service::AccessDirectoriesManager> governing_directories_of(
    std::shared_ptr<accessmanager::AccessDirectoriesManager> manager);

class UserStore {
 public:
  virtual ~UserStore() = default;
  virtual base::Result<vmcontrol::UserInfo> get_user_by_id(const std::string& id) = 0;
};

// The file service: every operation checks the places it names and then has the drive's file
// operator do the work, whose errors it answers as they are. The check of a place: no NUL or
// "\" in it ("invalid-file-name"), the drive by id (the drive manager's error),
// "dest-read-only" for a write on a read-only drive, the path reached without leaving the
// drive (on native drives a link is followed only while it stays inside), and the access rule
// governing it: the owner and those acting as the owner may do anything, others read where no
// rule governs and otherwise do what the rule grants (err_user_cannot_read/write()). A place
// that does not exist is then "path-dne" unless an operation says otherwise; the paths an
// operation makes or reaches beyond the first pass the path policy too (policy.h). The drive's
// own folder is never created, written, renamed, moved or deleted (the restricted action).
// Safe for concurrent use; every operation blocks on its drive.
class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // A new file (left as it is when one exists, unless the mode is "overwrite"), owned by the
  // user's numeric id where this process may give files away. A missing folder is the
  // system's not-found error.
  virtual base::Result<> create(const CreateParams& p, const vmcontrol::UserInfo& user) = 0;
  // A new folder in the one at the path, under the access rule that governs it there (a
  // failure to set that rule is logged); gives its entry.
  virtual base::Result<File> create_directory(const CreateDirectoryParams& p, const vmcontrol::UserInfo& user) = 0;
  // A link at sym_params to the path, which the user may read and which need not exist; the
  // link holds the target's local path. A missing folder for the link is not found; gives the
  // link's entry.
  virtual base::Result<File> create_symlink(const CreateSymlinkParams& p, const vmcontrol::UserInfo& user) = 0;
  // Deletes the entry at the path (a link, never what it leads to); a folder only with
  // `recurse`. Taking a folder away needs write access in every access directory at or below it.
  virtual base::Result<> remove(const DeleteParams& p, const vmcontrol::UserInfo& user) = 0;
  // The operator's outcome: a failed transfer gives its final record beside the failure; a
  // failure before the transfer (a check, the operator's own), no record. The new file gets the
  // governing rule (a failure there is logged).
  virtual files::DownloadOutcome download_file(const vmcontrol::Request& request, const DownloadFileParams& p,
                                               const vmcontrol::UserInfo& user) = 0;
  // The entries of the folder, each with its drive path under the path as asked (also when the
  // folder is reached through a link). An empty folder gives an empty list. `room` is the
  // request's reply's (reply_room()), asked as the drive's operator lists.
  virtual base::Result<std::vector<File>> list_directory(const ListDirectoryParams& p, const vmcontrol::UserInfo& user,
                                                         const files::ReplyRoom& room) = 0;
  // Moves the entry at the path into new_dir on new_drive_id: a write at both places, and taking
  // a folder away as remove() says. A missing entry or folder and the operator's own failure
  // read "could not move file: ..." (the cause kept for has_code()); a failed check is answered as
  // for any other operation. Gives the entry at its new place.
  virtual base::Result<File> move(const MoveParams& p, const vmcontrol::UserInfo& user) = 0;
  // Up to `length` bytes from `offset` of the file at the path, the reply's room for the most
  // a read answers taken from `request` before the file or its folder is opened.
  virtual base::Result<base::Bytes> read(const vmcontrol::Request& request, const ReadParams& p,
                                         const vmcontrol::UserInfo& user) = 0;
  // Gives the entry at the path the name new_name in the same folder, taking a folder away as
  // remove() says; gives the renamed entry.
  virtual base::Result<File> rename(const RenameParams& p, const vmcontrol::UserInfo& user) = 0;
  // Uploads the paths into the platform folder. Patterns are expanded (clean_paths) on drives
  // of the native operator; other drives get the paths as sent. The progress travels on a
  // stream of the request's (opened once the paths are known): the totals, then overall
  // records, then the close; a path refused or failed is logged and the next one follows, and
  // the upload then answers the error of the first (with how many of the paths were left out
  // when there were several), never success. One path's place is open at a time.
  virtual base::Result<> upload(const vmcontrol::Request& request, const UploadParams& p,
                                const vmcontrol::UserInfo& user) = 0;
  // Writes the data to the file at the path as the mode says; a missing file is the system's
  // not-found error.
  virtual base::Result<> write(const WriteParams& p, const vmcontrol::UserInfo& user) = 0;
};

// The stores are held for callers that need them; no operation consults them. Every place
// inside `restricted` (local folders), reached through a drive whose root lies outside it, is
// refused to every user but the owner, whatever the rules say.
std::unique_ptr<FileSystem> new_file_system(
    std::shared_ptr<storage::DriveManager> drive_manager,
    std::shared_ptr<service::AccessDirectoriesManager> access_directories_manager,
    std::shared_ptr<UserStore> user_store, std::shared_ptr<GroupStore> group_store, vmcontrol::UserInfo owner,
    std::vector<std::string> restricted = {});

// The room of `request`'s reply on its connection, as the operations take it: each ask takes
// that much more (or ends the operation with the connection's answer). It refers to `request`,
// which must outlive it.
files::ReplyRoom reply_room(const vmcontrol::Request& request);

// What a transfer of `request` reaches beyond its drive: the platform client and session of
// the request's connection, and streams opened on it with the request's id. It refers to
// `request`, which must outlive it.
files::TransferPeer transfer_peer(const vmcontrol::Request& request);

}  // namespace storage::service
