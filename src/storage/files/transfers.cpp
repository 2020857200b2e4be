// The native operator's transfers between the local file system and the platform: the scan
// of upload roots, the encrypted upload of a file or tree (one fresh key per file, registered
// for the platform file's owner) and the download of a platform file into a local folder.
#include "storage/files/transfers.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cerrno>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <thread>
#include <utility>

#include "apiclient/types/rsa.h"
#include "base/base64.h"
#include "base/byte_source.h"
#include "base/file_bytes.h"
#include "base/fs.h"
#include "base/path.h"
#include "base/thread.h"
#include "base/unique_fd.h"
#include "net/http/url.h"
#include "storage/files/errors.h"
#include "storage/files/folder_cursor.h"
#include "storage/files/native_file_operator.h"
#include "storage/files/sys_error.h"
#include "vmcontrol/crypto/crypto.h"
#include "vmcontrol/logger/logger.h"
#include "vmcontrol/conn/platform_client.h"
#include "vmcontrol/streams/stream.h"
#include "vmcontrol/wire/user_records.h"
#include "vmcontrol/wire/errors.h"
#include "vmcontrol/wire/records.h"

namespace storage::files {

namespace {

constexpr std::size_t kFileKeySize = 32;
constexpr std::size_t kFileTagBytes = 6;

vmcontrol::Logger& logger() { return vmcontrol::get_logger(); }

bool has_nul(const std::string& s) { return s.find('\0') != std::string::npos; }

// "<message><cause's text>", keeping the cause reachable.
base::Error wrapped(const std::string& message, const base::Error& cause) {
  return vmcontrol::wrapf(message + cause.text(), cause);
}

// ---- the walk ----

enum class WalkStep { go_on, skip, stop };

// An entry as the walk reached it: the open folder that holds it, its name there and, for a
// folder, the descriptor the walk opened it with (-1 otherwise).
struct Spot {
  int dir = -1;
  std::string name;
  int opened = -1;
};

// The visitor sees each entry with its own information (links not followed) or the failure
// met for it; a folder comes before its contents, whose names are taken in sorted order. A
// folder whose names cannot be read is visited a second time with that failure.
//
// The walk goes by descriptors: each folder is opened from the one holding it, never through a
// link, its information is that of the folder opened and its names are read from that
// descriptor. A link or another folder swapped in for a folder after it was looked at therefore
// never has its contents walked in the folder's place.
using WalkVisitor =
    std::function<WalkStep(const std::string& path, const base::Result<FileInfo>& info, const Spot& at)>;

std::string child_path(const std::string& dir, const std::string& name) {
  return dir.ends_with('/') ? dir + name : dir + "/" + name;
}

using Fd = base::UniqueFd;

std::string fd_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// A folder whose entries' paths would be longer than any path the system takes is not walked
// into: it is visited a second time with that failure.
bool too_deep(const std::string& path) { return path.size() + 2 > PATH_MAX; }

// True when the walk was stopped. The walk holds a fixed number of descriptors whatever the
// tree's depth: the folder it is in (a FolderCursor), and for a moment the entry it visits.
bool walk_entry(int dir, const std::string& name, const std::string& path, const WalkVisitor& visit) {
  auto failed = [](base::Error e) { return base::Result<FileInfo>(std::unexpected(std::move(e))); };
  // Visits the entry `entry` of the open folder `in` (at `entry_path`) and, for a folder it may
  // go into, leaves the folder open in `opened` with its information in `st`.
  auto look = [&](int in, const std::string& entry, const std::string& entry_path, Fd& opened,
                  struct stat& st) -> WalkStep {
    Spot at{in, entry, -1};
    if (::fstatat(in, entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return visit(entry_path, failed(sys_error("lstat", entry_path, errno)), at);
    }
    if (!S_ISDIR(st.st_mode)) {
      const WalkStep step = visit(entry_path, info_from_stat(entry_path, st), at);
      return step == WalkStep::stop ? step : WalkStep::skip;
    }
    opened = Fd(::openat(in, entry.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (opened.get() < 0 || ::fstat(opened.get(), &st) != 0) {
      const WalkStep step = visit(entry_path, failed(sys_error("open", entry_path, errno)), at);
      return step == WalkStep::stop ? step : WalkStep::skip;
    }
    at.opened = opened.get();
    return visit(entry_path, info_from_stat(entry_path, st), at);
  };

  Fd top;
  struct stat st {};
  WalkStep step = look(dir, name, path, top, st);
  if (step != WalkStep::go_on) return step == WalkStep::stop;
  // The walk goes on in the very folders it looked at and the visitor approved.
  FolderCursor cursor;
  cursor.start(std::move(top), st);
  FolderWalk walk(cursor);
  std::string current = path;  // the path of the cursor's folder
  // The names of the folder just entered; a folder whose names cannot be read is visited a
  // second time with that failure, and left again at once.
  auto list = [&]() -> WalkStep {
    const int err = too_deep(current) ? ENAMETOOLONG : walk.list();
    if (err == 0) return WalkStep::go_on;
    return visit(current, failed(sys_error("open", current, err)), Spot{-1, "", cursor.fd()});
  };
  if (list() == WalkStep::stop) return true;
  for (;;) {
    if (walk.next() == FolderWalk::Step::leave) {
      if (walk.depth() == 0) break;
      const std::string left = current;
      current = dir_part(current);
      if (const int err = walk.leave(); err != 0) {
        // The folder was moved while the walk was in it: nothing above it is where it was.
        visit(left, failed(sys_error("open", left + "/..", err)), Spot{});
        return true;
      }
      continue;
    }
    const std::string entry = walk.name();
    const std::string entry_path = child_path(current, entry);
    Fd opened;
    step = look(cursor.fd(), entry, entry_path, opened, st);
    if (step == WalkStep::stop) return true;
    if (step == WalkStep::skip) continue;
    walk.enter(entry, std::move(opened), st);
    current = entry_path;
    if (list() == WalkStep::stop) return true;
  }
  return false;
}

// Walks from `root`, a plain path or a place the file service pinned; the visitor sees plain
// paths.
void walk(const std::string& root, const WalkVisitor& visit) {
  const std::string shown = plain_path(root);
  auto folder = open_folder_of(root);
  if (!folder) {
    visit(shown, base::Result<FileInfo>(std::unexpected(folder.error())), Spot{});
    return;
  }
  const Fd dir(folder->first);
  walk_entry(dir.get(), folder->second, shown, visit);
}

// A root without trailing separators, so that the paths below it and their directory parts
// are spelled alike.
std::string trimmed(std::string p) {
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

// True when the filter lets the entry through; otherwise the skip is logged. An entry is asked
// about by its path as walked and then as the walk holds it: a folder as opened (by its own
// descriptor's path), anything else as one name in the folder the walk holds (by that folder's
// descriptor's path). So what gets walked is what passed, and the second question costs the same
// at any depth.
bool passes(const EntryFilter& filter, const std::string& path, const Spot& at) {
  if (!filter) return true;
  auto ok = filter(path);
  if (ok && (at.opened >= 0 || at.dir >= 0)) {
    ok = filter(at.opened >= 0 ? fd_path(at.opened) : fd_path(at.dir) + "/" + at.name);
  }
  if (ok) return true;
  logger().warning("Skipping path %s: %s", path.c_str(), ok.error().text().c_str());
  return false;
}

// ---- sinks and the record helpers ----

// Writes to a descriptor the caller owns and closes.
class FdSink final : public base::ByteSink {
 public:
  FdSink(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  base::Result<void> write(std::span<const std::uint8_t> data) override {
    while (!data.empty()) {
      const ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::fail(sys_error("write", path_, errno));
      }
      data = data.subspan(static_cast<std::size_t>(n));
    }
    return {};
  }

 private:
  const int fd_;
  const std::string path_;
};

// The temporary file of a download into `name`: hidden, and short enough for any name, since
// the name itself is not part of it.
std::string temp_name_for(const std::string& name) {
  std::uint64_t h = 1469598103934665603ull;  // FNV-1a: the same name gives the same file
  for (unsigned char c : name) {
    h ^= c;
    h *= 1099511628211ull;
  }
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(h));
  return std::string(".download-") + hex + ".part";
}

// Removes the temporary download file `name` of the folder `dir` that no running download
// holds; true when it is gone. `temp` names it in messages.
bool remove_stale(int dir, const std::string& name, const std::string& temp) {
  const int fd = ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT;
  struct stat st {};
  bool gone = false;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
    gone = ::unlinkat(dir, name.c_str(), 0) == 0 || errno == ENOENT;
  }
  ::close(fd);
  if (gone) logger().info("Removed the leftover of an earlier download: %s", plain_path(temp).c_str());
  return gone;
}

CurrentFileTransferStats failed_file(const base::Error& err) {
  CurrentFileTransferStats rec;
  rec.error = vmcontrol::to_vm_error(err);
  return rec;
}

}  // namespace

base::Result<std::string> generate_file_tag() {
  auto bytes = vmcontrol::random_bytes(kFileTagBytes);
  if (!bytes) return base::fail(bytes.error());
  return "%" + base::base64_encode(*bytes, base::Base64::raw_url);
}

// ---- scan ----

base::Result<ScanResult> NativeFileOperator::scan_upload_targets(const std::vector<std::string>& roots,
                                                                 bool walk_hidden, const EntryFilter& filter) {
  ScanResult out;
  for (const auto& root : roots) {
    walk(trimmed(root), [&](const std::string& path, const base::Result<FileInfo>& info, const Spot& at) {
      if (!info) {
        logger().warning("skipping '%s' (failed to obtain info: %s)", path.c_str(), info.error().text().c_str());
        return WalkStep::skip;
      }
      if (!walk_hidden && last_element(path).starts_with('.')) {
        logger().warning("skipping '%s' (hidden; use -all to upload even hidden paths)", path.c_str());
        return WalkStep::skip;
      }
      if (!passes(filter, path, at)) return WalkStep::skip;
      if (S_ISLNK(info->mode)) {
        // What the link leads to, opened from the folder that holds it.
        const Fd target_fd(::openat(at.dir, at.name.c_str(), O_PATH | O_CLOEXEC));
        struct stat target {};
        if (target_fd.get() < 0 || ::fstat(target_fd.get(), &target) != 0) {
          logger().warning("skipping '%s' (failed to evaluate the symlink: %s)", path.c_str(),
                           sys_error("stat", path, errno).text().c_str());
          return WalkStep::skip;
        }
        if (S_ISDIR(target.st_mode)) {
          logger().warning("skipping '%s' (symlink to directory)", path.c_str());
          return WalkStep::skip;
        }
        if (!S_ISREG(target.st_mode)) {
          logger().warning("skipping '%s' (not a regular file)", path.c_str());
          return WalkStep::skip;
        }
        std::string real = base::real_path(fd_path(target_fd.get()));
        if (real.empty()) {
          logger().warning("skipping '%s' (failed to evaluate file symlink: %s)", path.c_str(),
                           sys_error("realpath", path, errno).text().c_str());
          return WalkStep::skip;
        }
        out.files.push_back(std::move(real));
        out.stats.total_files += 1;
        out.stats.total_bytes += static_cast<std::int64_t>(target.st_size);
        return WalkStep::go_on;
      }
      if (S_ISDIR(info->mode)) {
        out.directories.push_back(path);
        out.stats.total_dirs += 1;
      } else if (!S_ISREG(info->mode)) {
        // A named pipe would hold the upload until a writer came; no device or socket is a file.
        logger().warning("skipping '%s' (not a regular file)", path.c_str());
        return WalkStep::skip;
      } else {
        out.files.push_back(path);
        out.stats.total_files += 1;
        out.stats.total_bytes += info->size;
      }
      return WalkStep::go_on;
    });
  }
  return out;
}

// ---- upload ----

namespace {

struct UploadContext {
  const TransferPeer& peer;
  vmcontrol::PlatformClient& client;
  apiclient::RequestOpts opts;
  std::string project_id;
  // The session user's public key as parsed for an earlier file, with the DER it came from: a
  // parse takes longer than a file's key wrapping and registration, and a tree has one user.
  std::optional<std::pair<base::Bytes, apiclient::RSAPublicKey>> user_key;
};

base::Result<apiclient::RSAPublicKey> session_user_key(UploadContext& c, const base::Bytes& der) {
  if (c.user_key && c.user_key->first == der) return c.user_key->second;
  auto parsed = apiclient::rsa_public_from_der(der);
  if (parsed) c.user_key.emplace(der, *parsed);
  return parsed;
}

base::Result<std::string> upload_directory(UploadContext& c, const std::string& path, const std::string& name,
                                           const std::string& parent_id) {
  const std::string entry_name = name.empty() ? last_element(path) : name;
  auto dir = c.client.create_directory(parent_id, entry_name, c.opts);
  if (!dir) return base::fail(dir.error());
  return dir->id;
}

// Follows the platform client's events for one file onto the file's own stream.
CurrentFileTransferStats relay_upload_progress(vmcontrol::Stream& stream, apiclient::UploadProgress events,
                                               CurrentFileTransferStats rec) {
  while (auto event = events->recv()) {
    rec.transferred_bytes = event->file_stats.read.bytes;
    rec.error = event->error ? vmcontrol::to_vm_error(*event->error) : nullptr;
    if (auto sent = stream.enqueue_message(rec, nullptr); !sent) {
      logger().error("failed to write progress info to stream: %s", sent.error().text().c_str());
    }
  }
  return rec;
}

// Sends the file open at `fd`; `path` is the file as the walk reached it, which names it in
// every text of its failures.
CurrentFileTransferStats upload_one_file(UploadContext& c, int fd, const std::string& path, const std::string& name,
                                         const std::string& directory_id) {
  const std::string entry_name = name.empty() ? last_element(path) : name;
  auto local = stat_path(fd_path(fd), true);
  if (!local) return failed_file(is_not_exist(local.error()) ? err_dne() : local.error());
  // A link to a folder goes on to fail at its read, as a file of its name; a named pipe, socket
  // or device is never opened.
  if (!S_ISREG(local->mode) && !S_ISDIR(local->mode)) return failed_file(err_not_regular_file());

  auto key = vmcontrol::random_bytes(kFileKeySize);
  if (!key) return failed_file(wrapped("failed to generate key: ", key.error()));

  apiclient::NewFileSpec spec;
  spec.name = entry_name;
  spec.mime_type = mime_type_by_extension(entry_name);
  spec.size = local->size;
  spec.modified = apiclient::Timestamp::from_unix(local->mod_time.unix_seconds());
  spec.project_id = c.project_id;
  auto created = c.client.create_file(spec, c.opts);
  if (!created) return failed_file(created.error());
  const apiclient::FileInfo& info = *created;

  CurrentFileTransferStats rec;
  apiclient::UploadFileOpts up;
  up.request_opts = c.opts;
  up.file_info = info;
  up.file_path = path;
  const int source = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (source < 0) return failed_file(sys_error("open", path, errno));
  up.source = base::FileSource::adopt(source, path);
  up.close_source = true;
  up.key = *key;
  auto stream = c.peer.stream();
  if (!stream) {
    // Without a stream the file still goes, only unobserved.
    auto sent = c.client.upload_file(up);
    if (!sent.ok()) return failed_file(*sent.error);
    // Every byte was read and sent, as the overall totals must show.
    rec.total_bytes = info.size;
    rec.transferred_bytes = info.size;
  } else {
    CurrentFileTransferStats start;
    start.name = entry_name;
    start.total_bytes = info.size;
    up.progress = std::make_shared<base::Channel<apiclient::FileUploadEvent>>();
    up.close_progress = true;
    CurrentFileTransferStats last;
    auto task = base::start_thread("an upload's progress", [&, events = up.progress] {
      last = relay_upload_progress(**stream, events, start);
    });
    if (!task) return failed_file(task.error());
    auto sent = c.client.upload_file(up);
    task->join();
    if (!sent.ok()) return failed_file(*sent.error);
    rec = std::move(last);
  }

  const auto& session = c.peer.session;
  const std::shared_ptr<vmcontrol::UserInfo> user = session ? session->user : nullptr;
  apiclient::RSAPublicKey owner_key;
  if (user && info.owner != user->id) {
    // The key is filed under the platform file's owner, so it must be wrapped for theirs.
    auto fetched = c.client.get_user_public_key(info.owner, c.opts);
    if (!fetched) {
      return failed_file(wrapped("failed to upload key: ", base::Error::wrap(fetched.error(),
                                                                             "Failed to retrieve public key for user " +
                                                                                 info.owner)));
    }
    owner_key = std::move(*fetched);
  } else {
    auto parsed = session_user_key(c, user ? user->public_key_der : base::Bytes{});
    if (!parsed) return failed_file(wrapped("failed to parse public key: ", parsed.error()));
    owner_key = std::move(*parsed);
  }

  apiclient::AddUserFileKeyOpts file_key;
  file_key.request_opts = c.opts;
  file_key.file_id = info.id;
  file_key.user_id = info.owner;
  file_key.key = *key;
  file_key.public_key = std::move(owner_key);
  if (auto added = c.client.add_user_file_key(file_key); !added) {
    return failed_file(wrapped("failed to upload key: ", added.error()));
  }

  auto tag = generate_file_tag();
  if (!tag) return failed_file(wrapped("failed to generate file tag: ", tag.error()));

  apiclient::AddDirectoryEntryOpts entry;
  entry.request_opts = c.opts;
  entry.directory_id = directory_id;
  entry.entry_name = http::escape_path_segment(entry_name + *tag);
  entry.target_type = "File";
  entry.target_id = info.id;
  auto entered = c.client.add_directory_entry(entry);
  logger().info("Uploaded file params DirectoryID:%s ,EntryName:%s ,TargetType:%s ,TargetID:%s",
                entry.directory_id.c_str(), entry.entry_name.c_str(), entry.target_type.c_str(),
                entry.target_id.c_str());
  if (!entered) return failed_file(wrapped("failed to add directory entry: ", entered.error()));
  return rec;
}

base::Error no_platform_client() { return base::Error("no platform client on the request's connection"); }

}  // namespace

base::Result<TransferStats> NativeFileOperator::upload(const TransferPeer& peer, const std::string& path,
                                                       const std::string& name, const std::string& project_id,
                                                       const std::string& parent_id, const std::string& session,
                                                       base::Channel<TransferStats>& progress,
                                                       const EntryFilter& filter) {
  TransferStats running;
  if (has_nul(path)) return base::fail(err_invalid_file_name());
  const auto& client = peer.platform;
  if (!client) return base::fail(no_platform_client());
  apiclient::RequestOpts opts;
  opts.session = session;
  UploadContext c{peer, *client, std::move(opts), project_id, std::nullopt};

  const std::string walked = trimmed(path);
  const std::string root = plain_path(walked);
  std::map<std::string, std::string> directory_ids{{dir_part(root), parent_id}};
  std::optional<base::Error> ended;
  // Every file the walk takes counts, as sent or failed; a failed one is told on its own stream
  // and the upload answers it.
  std::int64_t failed_files = 0;
  std::shared_ptr<const vmcontrol::VMError> first_failed;
  walk(walked, [&](const std::string& p, const base::Result<FileInfo>& info, const Spot& at) {
    if (!info) {
      ended = info.error();
      return WalkStep::stop;
    }
    if (!passes(filter, p, at)) return WalkStep::skip;
    auto parent = directory_ids.find(dir_part(p));
    if (parent == directory_ids.end()) {
      ended = base::Error("failed to get parent directory ID for path: " + p);
      return WalkStep::stop;
    }
    const std::string entry_name = p == root ? name : last_element(p);
    if (S_ISDIR(info->mode)) {
      auto id = upload_directory(c, p, entry_name, parent->second);
      if (!id) {
        ended = id.error();
        return WalkStep::stop;
      }
      directory_ids[p] = *id;
      return WalkStep::go_on;
    }
    // A named pipe, socket or device is no file to send, as the scan says too.
    if (!S_ISREG(info->mode) && !S_ISLNK(info->mode)) {
      logger().warning("skipping '%s' (not a regular file)", p.c_str());
      return WalkStep::skip;
    }
    // What is sent is the file opened here, from the folder the walk holds (a link there is
    // followed, as a path would be), and the filter is asked about that very file (by the
    // descriptor's path, which names what was opened): a link or folder swapped in after the
    // walk looked at the entry cannot bring another file's bytes along.
    const Fd opened(::openat(at.dir, at.name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    CurrentFileTransferStats rec;
    if (opened.get() < 0) {
      const int err = errno;
      rec = failed_file(err == ENOENT ? err_dne() : sys_error("open", p, err));
    } else {
      const std::string source = fd_path(opened.get());
      if (filter) {
        if (auto ok = filter(source); !ok) {
          logger().warning("Skipping path %s: %s", p.c_str(), ok.error().text().c_str());
          return WalkStep::skip;
        }
      }
      rec = upload_one_file(c, opened.get(), p, entry_name.empty() ? last_element(p) : entry_name, parent->second);
    }
    running.transferred_bytes += rec.transferred_bytes;
    running.transferred_files += 1;
    if (rec.error) {
      ++failed_files;
      if (!first_failed) first_failed = rec.error;
    }
    progress.send(running);
    return WalkStep::go_on;
  });
  if (ended) return base::fail(*ended);
  if (first_failed) return base::fail(files_not_uploaded(failed_files, running, first_failed));
  return running;
}

// ---- download ----

namespace {

// The folder a download writes into, held by descriptor: `holder` is what open_folder_of()
// opened, `folder` the download's folder opened from it.
struct DownloadFolder {
  Fd holder;
  Fd folder;
};

base::Result<DownloadFolder> open_download_folder(const std::string& path) {
  if (has_nul(path)) return base::fail(err_invalid_file_name());
  auto at = open_folder_of(path);
  if (!at) return base::fail(sys_errno(at.error()) == ENOENT ? err_dne() : at.error());
  DownloadFolder out{Fd(at->first), Fd()};
  const int nofollow = path.starts_with("/proc/self/fd/") && at->second != "." ? O_NOFOLLOW : 0;
  out.folder = Fd(::openat(out.holder.get(), at->second.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | nofollow));
  if (out.folder.get() < 0) {
    const int err = errno;
    if (err == ENOENT) return base::fail(err_dne());
    if (err == ENOTDIR || err == ELOOP) return base::fail(err_not_directory());
    return base::fail(sys_error("open", path, err));
  }
  return out;
}

// Refuses an entry already at `name` in `dir` unless `overwrite`, and a folder always.
base::Result<void> check_target(int dir, const std::string& name, bool overwrite) {
  struct stat there {};
  if (::fstatat(dir, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!overwrite) return base::fail(err_file_exists());
    // A link is replaced itself, never written through; one to a folder counts as a folder.
    bool is_dir = S_ISDIR(there.st_mode);
    if (S_ISLNK(there.st_mode)) {
      struct stat followed {};
      is_dir = ::fstatat(dir, name.c_str(), &followed, 0) == 0 && S_ISDIR(followed.st_mode);
    }
    if (is_dir) return base::fail(err_directory());
  }
  return {};
}

// The content goes to a file beside the target and takes its place only when complete and on
// disk, so a failed download leaves whatever stood there before. The file's name follows from
// the target's, so one left behind by a process that was killed is found and replaced by the
// next download of that target; a download still running holds a lock on its file.
struct TempFile {
  int dir = -1;
  std::string name;  // in `dir`
  std::string path;  // for messages
  int fd = -1;

  // Removed while still locked, so no other download takes it for a leftover of its own.
  void discard() {
    ::unlinkat(dir, name.c_str(), 0);
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// Makes and locks the temporary file of a download into `name` of the folder `dir` (at `path`);
// `target` names the target in messages.
base::Result<TempFile> open_temp_file(int dir, const std::string& path, const std::string& name,
                                      const std::string& target) {
  TempFile temp{dir, temp_name_for(name), "", -1};
  temp.path = base::join_relative_path(path, temp.name);
  for (int attempt = 0; temp.fd < 0; ++attempt) {
    temp.fd = ::openat(dir, temp.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0660);
    if (temp.fd >= 0) {
      if (::flock(temp.fd, LOCK_EX | LOCK_NB) != 0) {
        // Another download made this very file between our open and our lock.
        ::close(temp.fd);
        return base::fail(wrapped("downloadFile: failed to open destination file '" + plain_path(target) + "': ",
                                  base::Error("another download of this file is under way")));
      }
      break;
    }
    const int err = errno;
    if (err != EEXIST || attempt >= 2 || !remove_stale(dir, temp.name, temp.path)) {
      return base::fail(wrapped("downloadFile: failed to open destination file '" + plain_path(target) + "': ",
                                err == EEXIST ? base::Error("another download of this file is under way")
                                              : sys_error("open", temp.path, err)));
    }
  }
  return temp;
}

struct DownloadRun {
  apiclient::TransferResult result;
  std::optional<FileTransferStats> record;  // the last one sent on the stream
};

// Runs the platform client's download of `down`, its progress events relayed to `stream` as
// records on a thread of their own, and the stream closed for writing after the last.
DownloadRun run_download(vmcontrol::PlatformClient& client, const apiclient::DownloadFileOpts& down,
                         vmcontrol::Stream& stream, const apiclient::FileInfo& info) {
  FileTransferStats start;
  start.bytes_total = info.size;
  start.chunks_total = info.chunks;
  base::Channel<FileTransferStats> result;
  auto task = base::start_thread("a download's progress", [&, events = down.progress, rec = start]() mutable {
    while (auto event = events->recv()) {
      rec.bytes_transferred = event->file_stats.written.bytes;
      rec.chunks_transferred = event->file_stats.written.chunks;
      rec.progress = rec.bytes_total > 0
                         ? static_cast<double>(rec.bytes_transferred) / static_cast<double>(rec.bytes_total)
                         : 0;
      rec.error = event->error ? vmcontrol::to_vm_error(*event->error) : nullptr;
      if (auto sent = stream.enqueue_message(rec, nullptr); !sent) {
        logger().error("failed to write progress info to stream: %s", sent.error().text().c_str());
      }
    }
    if (auto closed = stream.close_write(); !closed) {
      logger().error("stream %s: failed to close write: %s", stream.gid().c_str(), closed.error().text().c_str());
    }
    result.send(rec);
  });
  if (!task) return DownloadRun{apiclient::TransferResult{0, task.error()}, std::nullopt};
  DownloadRun run{client.download_file(down), std::nullopt};
  run.record = result.recv();
  task->join();
  return run;
}

// Puts the complete temporary file in the place of `name`, its path `target`: on disk first,
// then renamed, closed, and the folder on disk. A failure before the rename discards it.
base::Result<void> put_in_place(TempFile& temp, const std::string& name, const std::string& target,
                                bool overwrite) {
  // On disk before it takes the target's place: a crash right after the rename must not leave
  // an empty or partial file under the target's name.
  if (::fsync(temp.fd) != 0) {
    const int sync_errno = errno;
    temp.discard();
    return base::fail(sys_error("fsync", temp.path, sync_errno));
  }
  const int dir = temp.dir;
  const int err = overwrite ? (::renameat(dir, temp.name.c_str(), dir, name.c_str()) == 0 ? 0 : errno)
                            : rename_noreplace_at(dir, temp.name, dir, name);
  if (err != 0) {
    temp.discard();
    if (err == EEXIST) return base::fail(err_file_exists());
    if (err == EISDIR) return base::fail(err_directory());
    return base::fail(sys_error("rename", target, err));
  }
  const int closed = ::close(temp.fd);
  const int close_errno = errno;
  temp.fd = -1;
  if (closed != 0) return base::fail(sys_error("close", target, close_errno));
  // The rename is kept across a crash only once the folder holding it is on disk too.
  (void)::fsync(dir);
  return {};
}

}  // namespace

DownloadOutcome NativeFileOperator::download_file(const TransferPeer& peer, const std::string& path,
                                                  const std::string& name, const std::string& file_id,
                                                  const std::string& session, const vmcontrol::wire::Any& key,
                                                  bool overwrite) {
  auto fail = [](base::Error e) { return DownloadOutcome{std::nullopt, std::move(e)}; };
  auto key_bytes = vmcontrol::extract_bytes(key);
  if (!key_bytes) return fail(wrapped("bad key: ", key_bytes.error()));
  // Everything below happens in this folder, by its descriptor and one name at a time.
  auto folder = open_download_folder(path);
  if (!folder) return fail(folder.error());
  const int dir = folder->folder.get();
  if (auto ok = validate_file_name(name); !ok) return fail(ok.error());
  const std::string target = base::join_relative_path(path, name);
  if (auto ok = check_target(dir, name, overwrite); !ok) return fail(ok.error());

  const auto& client = peer.platform;
  if (!client) return fail(no_platform_client());
  apiclient::RequestOpts opts;
  opts.session = session;
  auto info = client->get_file_info(file_id, opts);
  if (!info) return fail(info.error());

  auto temp = open_temp_file(dir, path, name, target);
  if (!temp) return fail(temp.error());
  auto stream = peer.stream();
  if (!stream) {
    temp->discard();
    return fail(stream.error());
  }

  apiclient::DownloadFileOpts down;
  down.request_opts = opts;
  down.file_info = *info;
  down.file_id = file_id;
  down.file_path = plain_path(target);
  down.dest = std::make_shared<FdSink>(temp->fd, temp->path);
  down.key = *key_bytes;
  down.progress = std::make_shared<base::Channel<apiclient::FileDownloadEvent>>();
  down.close_progress = true;
  DownloadRun run = run_download(*client, down, **stream, *info);
  if (!run.result.ok()) {
    temp->discard();
    return {std::move(run.record), *run.result.error};
  }
  if (auto placed = put_in_place(*temp, name, target, overwrite); !placed) {
    return {std::move(run.record), placed.error()};
  }
  return {std::move(run.record), std::nullopt};
}

}  // namespace storage::files
