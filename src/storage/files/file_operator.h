// The file operations of one kind of drive. The file service checks a request's paths and
// rights, then calls the operator of the drive concerned; paths are in the form the drive uses
// (local paths for the native operator). An operator whose drive cannot be changed answers
// every operation that would change it with the read-only file error ("dest-read-only") and
// changes nothing: the remote operators change nothing but the read-write one's downloads. The
// coded file errors of storage/files/errors.h keep their identity so callers can recognise
// them. A path holding a NUL byte is the invalid-file-name error wherever the native operator
// takes it, before anything is touched.
//
// Three operators implement this: the native one (native_file_operator.h) for this machine's
// own disk, and the remote read-only and read-write ones of connected storage accounts
// (vmserver/fileops). The contract of each operation below is what all three keep; where they
// differ, the comment says so.
//
// Operators are shared by every request that reaches their drive, so implementations are safe
// for concurrent use.
#pragma once

#include <cstddef>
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
class PlatformClient;
class Stream;
struct Session;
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

// Asked by scans and uploads about each entry they walk, first with its local path as walked (a
// link's own path, not its target), then with the entry as the walk holds it: a descriptor's
// path, "/proc/self/fd/<n>" for a folder as opened or "/proc/self/fd/<n>/<name>" for one name
// in the open folder that holds it. An error skips the entry, and a skipped folder goes with
// everything it holds. Operators log "Skipping path <path>: <error>" and count only what they
// send. An empty filter lets everything through; operators of remote drives ignore it.
using EntryFilter = std::function<base::Result<>(const std::string& path)>;

// What an upload or a download reaches beyond its drive, on behalf of the request it serves:
// the file service builds it from the request's connection.
struct TransferPeer {
  // The platform client of the request's connection; null when the connection has none, and
  // then a transfer fails before it starts.
  std::shared_ptr<vmcontrol::PlatformClient> platform;
  // Opens an outgoing stream with the request's id, on which a transfer reports one file's
  // progress; called once per file. Unset, stream() fails as a request without a connection does.
  std::function<base::Result<std::shared_ptr<vmcontrol::Stream>>()> open_stream;
  // The session of the request's connection (null without one): uploaded files' keys are
  // wrapped for its user.
  std::shared_ptr<const vmcontrol::Session> session;

  base::Result<std::shared_ptr<vmcontrol::Stream>> stream() const {
    if (!open_stream) return base::fail("request has no connection");
    return open_stream();
  }
};

// Asked by a read before it makes its buffer, and by a listing as it reads the names: takes
// room for about `bytes` more of the request's reply and keeps it until the reply is sent. An
// error ends the operation at once with it, and nothing that waits for room is held meanwhile
// (no file or folder open): the request's connection may answer that the reply waits for
// room, and then runs the request again later. An empty one lets everything through at once.
using ReplyRoom = std::function<base::Result<void>(std::size_t bytes)>;
// The largest buffer one read makes: the native operator reads at most this much at a time.
inline constexpr std::uint64_t kMaxReadLength = std::uint64_t{16} << 20;

class FileOperator {
 public:
  virtual ~FileOperator() = default;

  // True for an operator that works on this machine's own file system by local paths: the file
  // service then walks each path by descriptors beneath the drive's root and hands over the
  // places it pinned ("/proc/self/fd/<n>[/<name>]"). False (remote drives): paths are the
  // drive's mount path joined with the path inside the drive.
  virtual bool walks_local_paths() const { return false; }

  // The path a program is run by: the path itself (native); always "" (remote).
  virtual std::string add_executable_extension(const std::string& path) = 0;
  // Applies an access rule to the entry at `path` (and beneath it when `recursive`); a
  // read-only rule on a folder is a mirror mount over it, one on a file changes nothing. A
  // missing entry is the error of the system call that met it.
  virtual base::Result<> apply_permission(const std::string& path, bool readonly, const ACL& acl,
                                          bool recursive) = 0;
  // Gives the drive's ".varnic" folder beneath `mount_path` to this process's user and group.
  virtual base::Result<> apply_system_permissions(const std::string& mount_path) = 0;
  // Makes the empty file `name` in the folder `path`; the name must pass validate_file_name
  // ("empty-file-name", "invalid-file-name"). An entry already there is an error with the mode
  // "overwrite"; with any other mode it stays as it is and is fine when it is a regular file,
  // "is-directory" for a folder and "not-a-regular-file" for anything else. A link there is
  // never followed.
  virtual base::Result<> create(const std::string& path, const std::string& name, const FileMode& mode) = 0;
  // Makes the folder `name` in the folder `path` and gives its record (name checked as for
  // create). A missing `path` is "path-dne", one that is not a folder "not-a-directory"; an
  // entry already called `name` fails the make and stays.
  virtual base::Result<File> create_directory(const std::string& path, const std::string& name) = 0;
  // Makes a link at `sym_path` whose target is `path`, stored as given whatever it names; an
  // entry already at `sym_path` fails it and stays.
  virtual base::Result<> create_symlink(const std::string& path, const std::string& sym_path) = 0;
  // Removes the entry at `path`: a missing one is "path-dne"; a folder (or a link to one)
  // without `recurse` is "is-directory" and stays; with it, a folder goes with everything in
  // it, and a link is removed itself, never what it points to.
  virtual base::Result<> remove(const std::string& path, bool recurse) = 0;
  // Fetches the platform file `file_id`, decrypted with `key` (the file's key as bytes; other
  // values are "bad key: ..."), into the file `name` of the folder `path` over `peer`'s
  // platform client, with `session` the platform session every platform call carries. A
  // missing `path` is "path-dne", one that is not a folder "not-a-directory". An entry already
  // called `name` is "file-exists" without `overwrite`, and "is-directory" when it is a folder
  // (or a link to one) even with it; nothing is fetched then. The content takes the name only
  // once it is complete, so a failure leaves whatever stood there before. One record per chunk
  // goes out on a stream of its own (peer.stream()); the outcome holds the final record
  // whenever the transfer began. The remote read-only operator answers "dest-read-only".
  virtual DownloadOutcome download_file(const TransferPeer& peer, const std::string& path, const std::string& name,
                                        const std::string& file_id, const std::string& session,
                                        const vmcontrol::wire::Any& key, bool overwrite) = 0;
  // The record of the entry at `path`, a link's own (its target in link_target); a missing
  // entry is the error of looking at it (remote: the account client's error unchanged).
  virtual base::Result<File> get_file(const std::string& path) = 0;
  // Renames the entry so that its name begins with "." and gives the new path; a name that
  // already does is given back unchanged. An entry already at the hidden name is never
  // replaced: "file-exists", and both stay.
  virtual base::Result<std::string> hide_file(const std::string& path) = 0;
  // The records of the folder's entries; hidden ones only with `show_hidden` (remote: every
  // entry, in the account's order). An entry that cannot be looked at is listed with its error
  // and the type "unknown". A `path` that is not a folder is "not-a-directory". `room` is asked
  // for the listing's records and their reply as they grow: the native operator asks for each
  // batch of names before it makes their records, and its folder is closed before it returns
  // the room's error; a remote operator asks for the list the account gave once it has it.
  virtual base::Result<std::vector<File>> list_directory(const std::string& path, bool show_hidden,
                                                         const ReplyRoom& room) = 0;
  // Moves the entry at `source_path` into the folder `new_dir` under its own name. An entry of
  // that name already in `new_dir` is "file-exists" and both stay; a `new_dir` that is missing
  // or not a folder is "not-a-directory". Other failures read "failed to move file to different
  // device".
  virtual base::Result<> move(const std::string& source_path, const std::string& new_dir) = 0;
  // At most `length` bytes of the regular file at `path` from `offset` (the native operator
  // bounds a read at 16 MiB); a start at or past the end is the end-of-file error. A folder is
  // "is-directory", anything else that is not a regular file "not-a-regular-file", and a link
  // is never followed. `room` is asked for the bytes before they are read. The remote
  // operators answer "dest-read-only".
  virtual base::Result<base::Bytes> read(const std::string& path, std::uint64_t offset, std::uint64_t length,
                                         const ReplyRoom& room) = 0;
  // Gives the entry at `path` the name `name` in its own folder (name checked as for create); a
  // name it already has changes nothing. A missing entry is "path-dne"; an entry already called
  // `name` is "file-exists" and both stay.
  virtual base::Result<> rename(const std::string& path, const std::string& name) = 0;
  // Files, directories and their totals under `roots`, hidden entries only with `walk_hidden`
  // and every entry asked of `filter` (see EntryFilter).
  virtual base::Result<ScanResult> scan_upload_targets(const std::vector<std::string>& roots, bool walk_hidden,
                                                       const EntryFilter& filter) = 0;
  // The reverse of hide_file: every leading "." goes from the name and the new path is given;
  // a name without one is given back unchanged, and one made of dots only is an error. An
  // entry already at the shown name is "file-exists", and both stay.
  virtual base::Result<std::string> unhide_file(const std::string& path) = 0;
  // Sends the entry at `path` (a folder with everything beneath it) into the platform folder
  // `parent_id` of `project_id` over `peer`'s platform client, named `name` (its own name when
  // empty), with `session` the platform session every platform call carries; each file is
  // encrypted with a key of its own, wrapped for the platform file's owner. Each file's
  // progress goes out on a stream of its own (peer.stream()), and one running total into
  // `progress` per file handled; `progress` is never closed. A file that fails is told on its
  // stream, is not counted, and the walk goes on, the upload then answering how many failed and
  // the first one's error; a folder that fails ends it with its error. The remote
  // operators walk the account's tree and take no `name`.
  virtual base::Result<TransferStats> upload(const TransferPeer& peer, const std::string& path,
                                             const std::string& name, const std::string& project_id,
                                             const std::string& parent_id, const std::string& session,
                                             base::Channel<TransferStats>& progress, const EntryFilter& filter) = 0;
  // Writes `data` into the existing regular file at `path`: at its start ("overwrite" or any
  // other mode), at its end ("append"), or over its emptied content ("truncate"). A missing
  // file is the open's error and nothing is made; a folder is the open's "Is a directory"
  // error, anything else that is not a regular file "not-a-regular-file"; a link is never
  // followed.
  virtual base::Result<> write(const std::string& path, const FileMode& mode, const base::Bytes& data) = 0;
};

}  // namespace storage::files
