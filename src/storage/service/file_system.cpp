#include "storage/service/file_system.h"

#include <fcntl.h>
#include <dirent.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "base/channel.h"
#include "base/fs.h"
#include "base/thread.h"
#include "storage/accessmanager/manager.h"
#include "storage/acl/acl.h"
#include "storage/drives/drive.h"
#include "storage/drives/shared_drive.h"
#include "storage/drives/drive_manager.h"
#include "storage/files/errors.h"
#include "storage/files/beneath.h"
#include "storage/service/policy.h"
#include "vmcontrol/logger/logger.h"
#include "base/path.h"
#include "vmcontrol/requests/request.h"
#include "vmcontrol/streams/stream.h"
#include "vmcontrol/wire/errors.h"

namespace storage::service {

namespace {

using vmcontrol::get_logger;

bool has_nul(const std::string& s) { return s.find('\0') != std::string::npos; }

template <typename... S>
bool any_nul(const S&... s) {
  return (has_nul(s) || ...);
}

bool any_nul_in(const std::vector<std::string>& list) {
  for (const auto& s : list) {
    if (has_nul(s)) return true;
  }
  return false;
}

// As strings.TrimPrefix: the mount path comes off the front only when it is there.
std::string trim_prefix(const std::string& s, const std::string& prefix) {
  return s.starts_with(prefix) ? s.substr(prefix.size()) : s;
}

// The drive path of the entry `name` in the folder `folder` (a drive path as sent), as a local
// path with the drive's mount path taken off its front: rooted, except on a drive mounted at
// "/", whose local paths lose their leading "/" with it.
std::string drive_path_under(const std::string& folder, const std::string& name, bool mounted_at_root) {
  const std::string cleaned = base::clean_relative_path(folder);
  const std::string lead = mounted_at_root ? "" : "/";
  if (cleaned.empty() || cleaned == ".") return lead + name;
  return lead + cleaned + "/" + name;
}

vmcontrol::NamespacedType fs_type(std::string_view method) { return {"fs", std::string(method)}; }

// Every "[" opens a class that is closed and not empty, and no backslash ends the pattern; the
// system's matcher would take such a pattern literally instead of refusing it.
bool well_formed_pattern(std::string_view p) {
  for (std::size_t i = 0; i < p.size(); ++i) {
    if (p[i] == '\\') {
      if (++i == p.size()) return false;
      continue;
    }
    if (p[i] != '[') continue;
    std::size_t j = i + 1;
    if (j < p.size() && p[j] == '^') ++j;
    if (j >= p.size() || p[j] == ']') return false;
    while (j < p.size() && p[j] != ']') {
      if (p[j] == '\\') ++j;
      ++j;
    }
    if (j >= p.size()) return false;
    i = j;
  }
  return true;
}

// True when the pattern element holds a wildcard that is not escaped.
bool has_wildcard(std::string_view element) {
  for (std::size_t i = 0; i < element.size(); ++i) {
    if (element[i] == '\\') {
      ++i;
      continue;
    }
    if (element[i] == '*' || element[i] == '?' || element[i] == '[') return true;
  }
  return false;
}

// An element without wildcards as the name it stands for.
std::string unescaped(std::string_view element) {
  std::string out;
  for (std::size_t i = 0; i < element.size(); ++i) {
    if (element[i] == '\\' && i + 1 < element.size()) ++i;
    out += element[i];
  }
  return out;
}

std::vector<std::string> elements_of(const std::string& path) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i <= path.size()) {
    const std::size_t j = std::min(path.find('/', i), path.size());
    if (j > i) out.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

using Clock = std::chrono::steady_clock;

// What the paths an expansion finds hold while their upload runs, on the request's connection:
// each path is held as the name read, the absolute match, the drive-relative path and the
// policy check's copy (kPathCopies times its bytes at most), and each of those strings costs
// its slot in a vector that may be twice as long as its contents, its heap block's header and
// rounding; the policy copy adds the drive id's own string and the upload keeps an index per
// path (together kPathCost). Room is taken a batch of paths at a time, as a listing takes its
// own, and given back with the rest of the request's room when the request ends. The time
// spent waiting for room is not the expansion's: its deadline moves by that much.
class ExpansionRoom {
 public:
  static constexpr std::size_t kPathCopies = 4;
  static constexpr std::size_t kPathCost = 512;
  static constexpr std::size_t kPathsPerRoom = 256;

  ExpansionRoom(Clock::time_point deadline, const files::ReplyRoom& room) : deadline_(deadline), room_(room) {}

  Clock::time_point deadline() const { return deadline_; }
  // Counts one path of `bytes` bytes; takes the room of a full batch.
  base::Result<> add(std::size_t bytes) {
    unreserved_ += kPathCopies * bytes + kPathCost;
    if (++batch_ < kPathsPerRoom) return {};
    return take();
  }
  // Takes the room of the paths counted since the last time.
  base::Result<> take() {
    const std::size_t bytes = unreserved_;
    unreserved_ = batch_ = 0;
    if (bytes == 0 || !room_) return {};
    const auto asked = Clock::now();
    auto kept = room_(bytes);
    deadline_ += Clock::now() - asked;
    return kept;
  }

 private:
  Clock::time_point deadline_;
  const files::ReplyRoom& room_;
  std::size_t unreserved_ = 0;
  std::size_t batch_ = 0;
};

// The names in the folder `dir` that match `element`, "." and ".." left out, in name order,
// read through one descriptor that is closed again before they are used; none when the folder
// cannot be read. Each name takes its room through `room` as it is read. False when the
// deadline passed while reading; the room's error when the room was refused.
base::Result<bool> matching_names(const std::string& dir, const std::string& element, ExpansionRoom& room,
                                  std::vector<std::string>& names) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return true;
  std::size_t read = 0;
  bool in_time = true;
  while (const dirent* e = ::readdir(d)) {
    if (++read % 4096 == 0 && Clock::now() >= room.deadline()) {
      in_time = false;
      break;
    }
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    if (::fnmatch(element.c_str(), e->d_name, 0) != 0) continue;
    names.emplace_back(name);
    if (auto kept = room.add(dir.size() + 1 + name.size()); !kept) {
      ::closedir(d);
      return base::fail(kept.error());
    }
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return in_time;
}

// Expands the absolute pattern `pattern` (sent as `shown`) element by element into `matches`,
// in name order, as a file-name pattern match of each element would: "*" matches names that
// begin with a dot as well, folders that cannot be read hold no matches, and links to folders
// are gone through. The folders still to read wait in a list, one is open at a time, and the
// expansion stops with an error once the request's matches (`before` of them from earlier
// patterns) would pass the bound or the room's deadline has passed.
base::Result<> expand_pattern(const std::string& pattern, const std::string& shown, std::vector<std::string>& matches,
                              std::size_t before, const ExpansionBounds& bounds, ExpansionRoom& room) {
  const std::vector<std::string> elements = elements_of(pattern);
  auto too_many = [&] {
    return base::fail("error globbing '" + shown + "': more than " + std::to_string(bounds.max_matches) +
                      " matches");
  };
  auto too_long = [&] {
    return base::fail("error globbing '" + shown + "': the expansion took longer than " +
                      std::to_string(bounds.max_time.count()) + " ms");
  };
  struct Pending {
    std::string dir;
    std::size_t element;  // the element its entries are matched against
  };
  std::vector<Pending> pending;
  if (!elements.empty()) pending.push_back({"/", 0});
  while (!pending.empty()) {
    if (Clock::now() >= room.deadline()) return too_long();
    const Pending at = std::move(pending.back());
    pending.pop_back();
    const std::string& element = elements[at.element];
    const bool last = at.element + 1 == elements.size();
    std::vector<std::string> names;
    if (!has_wildcard(element)) {
      names.push_back(unescaped(element));
      if (auto kept = room.add(at.dir.size() + 1 + names.back().size()); !kept) return base::fail(kept.error());
    } else {
      auto in_time = matching_names(at.dir, element, room, names);
      if (!in_time) return base::fail(in_time.error());
      if (!*in_time) return too_long();
    }
    std::vector<Pending> deeper;
    for (const auto& name : names) {
      const std::string path = files::join_local(at.dir, name);
      struct stat st {};
      if (last) {
        if (::lstat(path.c_str(), &st) != 0) continue;
        if (before + matches.size() >= bounds.max_matches) return too_many();
        matches.push_back(path);
      } else if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        deeper.push_back({path, at.element + 1});
      }
    }
    // The first name's folder is read next.
    for (auto d = deeper.rbegin(); d != deeper.rend(); ++d) pending.push_back(std::move(*d));
  }
  std::sort(matches.begin(), matches.end());
  return {};
}

// The path policy over the further paths of a request.
base::Result<> policy(std::string_view method, const std::vector<service::PolicyPath>& paths) {
  if (service::check_permission_for_fs_paths(method, paths)) return {};
  return base::fail(vmcontrol::restricted_action(fs_type(method)));
}

// A path that cleans to the drive's own folder ("", ".", "/", "/../..", "x/.."). That folder is
// never what an operation changes: renaming, moving or deleting it would take the whole drive,
// its ".varnic" included, away from under every user of it.
bool is_drive_root(std::string_view path) {
  const std::string cleaned = base::clean_relative_path(path);
  return cleaned.empty() || cleaned == ".";
}

base::Result<> not_the_root(std::string_view method, std::string_view path) {
  if (!is_drive_root(path)) return {};
  return base::fail(vmcontrol::restricted_action(fs_type(method)));
}

// One sync point in the progress queue of an upload; never sent to the peer.
bool is_sync_marker(const files::TransferStats& s) { return s.type.empty() && s.transferred_files < 0; }
files::TransferStats sync_marker() {
  files::TransferStats s;
  s.type.clear();
  s.transferred_files = -1;
  return s;
}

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

base::Error missing_error(IfMissing how, const std::string& op, const std::string& real) {
  switch (how) {
    case IfMissing::kNotFound:
      return base::Error(op + " " + real + ": " + std::strerror(ENOENT));
    case IfMissing::kNotDirectory:
      return files::err_not_directory();
    case IfMissing::kMoveFailed:
      return base::Error("failed to move file to different device");
    case IfMissing::kDne:
    case IfMissing::kKeep:
      break;
  }
  return files::err_dne();
}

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

const base::Error& denied(Access access) {
  return access == Access::kRead ? err_user_cannot_read() : err_user_cannot_write();
}

base::Result<> FileSystemImpl::allowed(const std::string& drive_id, const std::string& rel, Access access,
                                       const vmcontrol::UserInfo& user) {
  // Rules take "\\" for a separator while the file system takes it for a byte of a name, so a
  // name holding one would be judged by the rule of another place.
  if (rel.find('\\') != std::string::npos) return base::fail(files::err_invalid_file_name());
  auto governing = access_directories_manager_->get_parent_access_directory(drive_id, rel);
  if (!governing) return base::fail(denied(access));
  const bool is_owner = !user.id.empty() && user.id == owner_.id;
  if (is_owner) return {};
  // The program's own folders are the owner's wherever they lie.
  if (restricted(drive_id, rel)) return base::fail(denied(access));
  if (user.has_permission(vmcontrol::PermFilesAsOwner)) return {};
  // Nobody but the owner and those acting as the owner writes where no rule governs.
  if (!*governing) {
    if (access == Access::kRead) return {};
    return base::fail(denied(access));
  }
  if (grants((*governing)->acl, access, user)) return {};
  return base::fail(denied(access));
}

bool FileSystemImpl::restricted(const std::string& drive_id, const std::string& rel) const {
  return any_restricted(drive_id, rel, [](const std::string& place, const std::string& folder) {
    return files::inside(place, folder);
  });
}

bool FileSystemImpl::holds_restricted(const std::string& drive_id, const std::string& rel) const {
  return any_restricted(drive_id, rel, [](const std::string& place, const std::string& folder) {
    return files::inside(place, folder) || files::inside(folder, place);
  });
}

bool FileSystemImpl::any_restricted(const std::string& drive_id, const std::string& rel,
                                    bool (*test)(const std::string& place, const std::string& folder)) const {
  if (restricted_.empty()) return false;
  auto drive = drive_manager_->get_drive_by_id(drive_id);
  // A drive that is gone reaches nothing; the caller's own look-up tells so.
  if (!drive || (*drive)->record().drive_type != "native") return false;
  std::string root = base::real_path((*drive)->record().mount_path);
  if (root.empty()) root = (*drive)->record().mount_path;
  const std::string place = rel == "." ? root : files::join_local(root, rel);
  return std::any_of(restricted_.begin(), restricted_.end(),
                     [&](const std::string& folder) { return test(place, folder) && !files::inside(root, folder); });
}

bool FileSystemImpl::grants(const ACL& acl, Access access, const vmcontrol::UserInfo& user) const {
  auto to = [&](const std::string& id) {
    return access == Access::kRead ? acl.has_read_access(id) : acl.has_write_access(id);
  };
  if (to(user.id)) return true;
  for (const auto& group : user.groups) {
    if (to(group.id)) return true;
  }
  return false;
}

// Renaming, moving or deleting a folder takes every access directory at or below it along: the
// user must be one who may write in each of them.
base::Result<> FileSystemImpl::may_take_away(const std::string& drive_id, const Place& place,
                                             const vmcontrol::UserInfo& user) {
  const bool is_owner = !user.id.empty() && user.id == owner_.id;
  if (is_owner) return {};
  // The program's own folders would go along, to a place nothing guards.
  if (holds_restricted(drive_id, place.rel)) return base::fail(denied(Access::kWrite));
  if (user.has_permission(vmcontrol::PermFilesAsOwner)) return {};
  if (place.native) {
    struct stat st {};
    if (!place.pinned || ::fstatat(place.pinned->get(), place.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISDIR(st.st_mode)) {
      return {};
    }
  }
  auto below = access_directories_manager_->get_access_directories_at_or_below(drive_id, place.rel);
  if (!below) return base::fail(denied(Access::kWrite));
  for (const auto& d : *below) {
    if (!grants(d.acl, Access::kWrite, user)) return base::fail(denied(Access::kWrite));
  }
  return {};
}

base::Result<Place> FileSystemImpl::check(const std::string& drive_id, const std::string& path, Access access,
                                          files::Resolve how, const vmcontrol::UserInfo& user, IfMissing if_missing,
                                          const std::string& missing_op) {
  if (any_nul(drive_id, path)) return base::fail(files::err_invalid_file_name());
  if (path.find('\\') != std::string::npos) return base::fail(files::err_invalid_file_name());
  auto drive = drive_manager_->get_drive_by_id(drive_id);
  if (!drive) return base::fail(drive.error());
  if (access == Access::kWrite && (*drive)->record().read_only) return base::fail(files::err_read_only());

  Place place;
  place.drive = *drive;
  auto op = place.drive->get_file_operator();
  if (!op) return base::fail(op.error());
  place.op = std::move(*op);
  place.native = place.op->walks_local_paths();
  const std::string cleaned = base::clean_relative_path(path);
  if (place.native) {
    const auto recorded = place.drive->root_identity();
    const files::RootId root{recorded ? recorded->dev : 0, recorded ? recorded->ino : 0};
    if (auto walked = files::walk_beneath(place.drive->record().mount_path, cleaned, how, denied(access), place,
                                          recorded ? &root : nullptr);
        !walked) {
      return base::fail(walked.error());
    }
  } else {
    place.local = place.drive->record().get_full_path(path);
    place.real = place.local;
    place.root = place.drive->record().mount_path;
    place.rel = cleaned;
    place.name = files::last_of(cleaned);
  }
  if (auto ok = allowed(drive_id, place.rel, access, user); !ok) return base::fail(ok.error());
  if (place.missing && if_missing != IfMissing::kKeep) {
    return base::fail(missing_error(if_missing, missing_op, place.real));
  }
  return place;
}

// `entry` is the new entry as the operator reaches it (through the pinned folder on native
// drives), so the rule lands on what was made there.
base::Result<> FileSystemImpl::apply_new_entry_rule(const std::string& drive_id, const std::string& parent_rel,
                                                    const std::string& entry, files::FileOperator& op) {
  auto governing = access_directories_manager_->get_parent_access_directory(drive_id, parent_rel);
  if (!governing) {
    return base::fail(
        vmcontrol::wrapf("could not set permissions on the file: " + governing.error().text(), governing.error()));
  }
  const ACL acl = *governing ? (*governing)->acl : default_acl(owner_.id, owner_.account_name);
  if (auto applied = op.apply_permission(entry, false, acl, false); !applied) {
    return base::fail(
        vmcontrol::wrapf("could not set permissions on the file: " + applied.error().text(), applied.error()));
  }
  return {};
}

// The entry itself gets the owner, never what a link there points at.
void FileSystemImpl::give_to(const Place& folder, const std::string& name, const vmcontrol::UserInfo& user,
                             bool log_failure) {
  const auto id = static_cast<uid_t>(user.uid());
  const std::string path = base::join_relative_path(folder.local, name);
  const int changed = folder.native && folder.pinned
                          ? ::fchownat(folder.pinned->get(), name.c_str(), id, static_cast<gid_t>(id), AT_SYMLINK_NOFOLLOW)
                          : ::lchown(path.c_str(), id, static_cast<gid_t>(id));
  if (changed == 0 || !log_failure) return;
  const int err = errno;
  const std::string shown = folder.native ? folder.real_entry(name) : path;
  get_logger().warning("Failed to change owner of file %s: %s", shown.c_str(),
                       ("lchown " + shown + ": " + std::strerror(err)).c_str());
}

File service_file(files::File entry, const std::string& drive_id, std::string path) {
  File f;
  static_cast<files::File&>(f) = std::move(entry);
  f.drive_id = drive_id;
  f.path = std::move(path);
  return f;
}

base::Result<std::vector<File>> FileSystemImpl::list_directory(const ListDirectoryParams& p,
                                                               const vmcontrol::UserInfo& user,
                                                               const files::ReplyRoom& room) {
  auto place = check(p.drive_id, p.path, Access::kRead, files::Resolve::kWhole, user, IfMissing::kDne);
  if (!place) return base::fail(place.error());
  auto entries = place->op->list_directory(place->local, p.show_hidden, room);
  if (!entries) return base::fail(entries.error());
  if (place->native) {
    for (auto& entry : *entries) entry.id = files::join_local(place->real, entry.name);
  }
  // Entries are named under the folder asked for, also when it is reached through a link.
  std::vector<File> out;
  out.reserve(entries->size());
  for (auto& entry : *entries) {
    std::string rel =
        place->native ? drive_path_under(p.path, entry.name, place->root == "/") : trim_prefix(entry.id, place->root);
    out.push_back(service_file(std::move(entry), p.drive_id, std::move(rel)));
  }
  return out;
}

base::Result<File> FileSystemImpl::create_directory(const CreateDirectoryParams& p, const vmcontrol::UserInfo& user) {
  if (has_nul(p.name)) return base::fail(files::err_invalid_file_name());
  const std::string made_rel = base::join_relative_path(p.path, p.name);
  if (auto ok = not_the_root("create_dir", made_rel); !ok) return base::fail(ok.error());
  if (auto ok = policy("create_dir", {{p.drive_id, made_rel}}); !ok) return base::fail(ok.error());
  auto place = check(p.drive_id, p.path, Access::kWrite, files::Resolve::kWhole, user, IfMissing::kDne);
  if (!place) return base::fail(place.error());
  auto made = place->op->create_directory(place->local, p.name);
  if (!made) return base::fail(made.error());
  const std::string full = place->real_entry(p.name);
  if (place->native) made->id = full;
  if (auto ruled = apply_new_entry_rule(p.drive_id, place->rel, place->local_entry(p.name), *place->op); !ruled) {
    get_logger().warning("Failed to set permissions on directory %s: %s", full.c_str(), ruled.error().text().c_str());
  }
  std::string rel =
      place->native ? drive_path_under(p.path, p.name, place->root == "/") : trim_prefix(made->id, place->root);
  return service_file(std::move(*made), p.drive_id, std::move(rel));
}

base::Result<> FileSystemImpl::create(const CreateParams& p, const vmcontrol::UserInfo& user) {
  if (has_nul(p.name)) return base::fail(files::err_invalid_file_name());
  const std::string made_rel = base::join_relative_path(p.path, p.name);
  if (auto ok = not_the_root("create", made_rel); !ok) return base::fail(ok.error());
  if (auto ok = policy("create", {{p.drive_id, made_rel}}); !ok) return base::fail(ok.error());
  auto place = check(p.drive_id, p.path, Access::kWrite, files::Resolve::kWhole, user, IfMissing::kKeep);
  if (!place) return base::fail(place.error());
  // A missing folder answers as the open of the file in it would.
  if (place->missing) return base::fail(missing_error(IfMissing::kNotFound, "open", place->real_entry(p.name)));
  // The new name is judged in the folder reached; an existing link there is never opened, and
  // where it leads must pass as well.
  if (place->native) {
    auto entry = check(p.drive_id, made_rel, Access::kWrite, files::Resolve::kWhole, user, IfMissing::kKeep);
    if (!entry) return base::fail(entry.error());
  }
  if (auto made = place->op->create(place->local, p.name, p.mode); !made) return made;
  give_to(*place, p.name, user, true);
  return {};
}

base::Result<base::Bytes> FileSystemImpl::read(const vmcontrol::Request& request, const ReadParams& p,
                                               const vmcontrol::UserInfo& user) {
  // The room for the most the read can answer (its bytes and their encoded reply) is taken
  // before anything is opened: a read that waits for room holds no descriptor meanwhile. What
  // the reply does not use goes back when it is queued.
  std::size_t credit = 2 * static_cast<std::size_t>(std::min<std::uint64_t>(p.length, files::kMaxReadLength));
  if (auto kept = vmcontrol::request::reserve_reply(request, credit); !kept) return base::fail(kept.error());
  auto place = check(p.drive_id, p.path, Access::kRead, files::Resolve::kWhole, user, IfMissing::kDne);
  if (!place) return base::fail(place.error());
  const files::ReplyRoom beyond = [&request, &credit](std::size_t bytes) -> base::Result<void> {
    const std::size_t kept = std::min(bytes, credit);
    credit -= kept;
    if (bytes == kept) return {};
    return vmcontrol::request::reserve_reply(request, bytes - kept);
  };
  return place->op->read(place->local, p.offset, p.length, beyond);
}

base::Result<> FileSystemImpl::write(const WriteParams& p, const vmcontrol::UserInfo& user) {
  if (auto ok = not_the_root("write", p.path); !ok) return ok;
  auto place = check(p.drive_id, p.path, Access::kWrite, files::Resolve::kWhole, user, IfMissing::kNotFound);
  if (!place) return base::fail(place.error());
  return place->op->write(place->local, p.mode, p.data);
}

files::DownloadOutcome FileSystemImpl::download_file(const vmcontrol::Request& request,
                                                    const DownloadFileParams& p, const vmcontrol::UserInfo& user) {
  auto failed = [](base::Error err) { return files::DownloadOutcome{std::nullopt, std::move(err)}; };
  if (any_nul(p.name, p.varnic_file_id, p.session)) return failed(files::err_invalid_file_name());
  const std::string made_rel = base::join_relative_path(p.path, p.name);
  if (auto ok = not_the_root("download_file", made_rel); !ok) return failed(ok.error());
  if (auto ok = policy("download_file", {{p.drive_id, made_rel}}); !ok) return failed(ok.error());
  auto place = check(p.drive_id, p.path, Access::kWrite, files::Resolve::kWhole, user, IfMissing::kDne);
  if (!place) return failed(place.error());
  auto outcome = place->op->download_file(transfer_peer(request), place->local, p.name, p.varnic_file_id, p.session,
                                      p.key, p.overwrite);
  if (!outcome.ok()) return outcome;
  const std::string full = place->real_entry(p.name);
  if (auto ruled = apply_new_entry_rule(p.drive_id, place->rel, place->local_entry(p.name), *place->op); !ruled) {
    get_logger().warning("Failed to set permissions on file %s: %s", full.c_str(), ruled.error().text().c_str());
  }
  return outcome;
}

base::Result<> FileSystemImpl::remove(const DeleteParams& p, const vmcontrol::UserInfo& user) {
  if (auto ok = not_the_root("delete_path", p.path); !ok) return ok;
  auto place = check(p.drive_id, p.path, Access::kWrite, files::Resolve::kEntry, user, IfMissing::kDne);
  if (!place) return base::fail(place.error());
  if (auto ok = may_take_away(p.drive_id, *place, user); !ok) return ok;
  return place->op->remove(place->local, p.recurse);
}

base::Result<File> FileSystemImpl::move(const MoveParams& p, const vmcontrol::UserInfo& user) {
  if (any_nul(p.new_drive_id, p.new_dir)) return base::fail(files::err_invalid_file_name());
  if (auto ok = not_the_root("move", p.path); !ok) return base::fail(ok.error());
  if (auto ok = policy("move", {{p.new_drive_id, p.new_dir}}); !ok) return base::fail(ok.error());
  auto moving = [](base::Error err) {
    return base::fail(vmcontrol::wrapf("could not move file: " + err.text(), err));
  };
  // Moving takes the entry away from where it was: that is a write there, judged on the very
  // place read.
  auto source = check(p.drive_id, p.path, Access::kRead, files::Resolve::kEntry, user, IfMissing::kKeep);
  if (!source) return base::fail(source.error());
  if (source->drive->record().read_only) return base::fail(files::err_read_only());
  if (auto writable = allowed(p.drive_id, source->rel, Access::kWrite, user); !writable) {
    return base::fail(writable.error());
  }
  if (source->missing) return moving(missing_error(IfMissing::kMoveFailed, "", source->real));
  if (auto ok = may_take_away(p.drive_id, *source, user); !ok) return base::fail(ok.error());
  auto destination = check(p.new_drive_id, p.new_dir, Access::kWrite, files::Resolve::kWhole, user, IfMissing::kKeep);
  if (!destination) return base::fail(destination.error());
  if (destination->missing) return moving(missing_error(IfMissing::kNotDirectory, "", destination->real));
  if (auto moved = source->op->move(source->local, destination->local); !moved) return moving(moved.error());
  const std::string name = files::last_of(source->local);
  const std::string moved_local = base::join_relative_path(destination->local, name);
  give_to(*destination, name, user, false);
  auto entry = destination->op->get_file(moved_local);
  if (!entry) return base::fail(entry.error());
  if (destination->native) entry->id = files::join_local(destination->real, name);
  return service_file(std::move(*entry), p.new_drive_id, base::join_relative_path(p.new_dir, name));
}

base::Result<File> FileSystemImpl::rename(const RenameParams& p, const vmcontrol::UserInfo& user) {
  if (has_nul(p.new_name)) return base::fail(files::err_invalid_file_name());
  if (auto ok = not_the_root("rename", p.path); !ok) return base::fail(ok.error());
  const std::string parent = files::parent_of(base::clean_relative_path(p.path));
  const std::string renamed_rel = base::join_relative_path(parent, p.new_name);
  if (auto ok = policy("rename", {{p.drive_id, renamed_rel}}); !ok) return base::fail(ok.error());
  auto place = check(p.drive_id, p.path, Access::kWrite, files::Resolve::kEntry, user, IfMissing::kDne);
  if (!place) return base::fail(place.error());
  if (auto ok = may_take_away(p.drive_id, *place, user); !ok) return base::fail(ok.error());
  // The name made is written as much as the entry left: a user who may write in a folder it
  // was given does not, by renaming the folder, make a name where it may not write.
  if (auto writable = allowed(p.drive_id, base::join_relative_path(files::parent_of(place->rel), p.new_name), Access::kWrite, user);
      !writable) {
    return base::fail(writable.error());
  }
  if (auto renamed = place->op->rename(place->local, p.new_name); !renamed) return base::fail(renamed.error());
  auto entry = place->op->get_file(base::join_relative_path(files::local_dir(place->local), p.new_name));
  if (!entry) return base::fail(entry.error());
  if (place->native) entry->id = files::join_local(files::local_dir(place->real), p.new_name);
  return service_file(std::move(*entry), p.drive_id, renamed_rel);
}

base::Result<File> FileSystemImpl::create_symlink(const CreateSymlinkParams& p, const vmcontrol::UserInfo& user) {
  if (auto ok = not_the_root("create_symlink", p.sym_params.path); !ok) return base::fail(ok.error());
  if (auto ok = policy("create_symlink", {{p.sym_params.drive_id, p.sym_params.path}}); !ok) {
    return base::fail(ok.error());
  }
  // The target need not exist: a link is made to its name.
  auto target = check(p.drive_id, p.path, Access::kRead, files::Resolve::kWhole, user, IfMissing::kKeep);
  if (!target) return base::fail(target.error());
  auto link = check(p.sym_params.drive_id, p.sym_params.path, Access::kWrite, files::Resolve::kEntry, user,
                    IfMissing::kNotFound, "symlink");
  if (!link) return base::fail(link.error());
  // The link stores the target's plain local path: it is read later, by anyone.
  if (auto made = target->op->create_symlink(target->real, link->local); !made) return base::fail(made.error());
  auto entry = link->op->get_file(link->local);
  if (!entry) return base::fail(entry.error());
  if (link->native) entry->id = link->real;
  return service_file(std::move(*entry), p.sym_params.drive_id, p.sym_params.path);
}

// A walked entry of an upload root passes when what it leads to lies on the drive (whose
// resolved root is `root`) and the user may read it there. The walks ask about each entry by its
// path as walked, which only the path policy judges (a walk from the drive's root never takes
// ".varnic" along), and then as they hold it, through a descriptor: where it really is is read
// from that descriptor, one look-up whatever the depth, and judged by the policy and the rule.
base::Result<> FileSystemImpl::entry_allowed(const std::string& drive_id, const std::string& root,
                                             const std::string& path, const vmcontrol::UserInfo& user) {
  if (!path.starts_with("/proc/self/fd/")) {
    if (files::inside(path, root) && !service::check_permission_for_fs(files::relative_to(path, root), "upload")) {
      return base::fail(vmcontrol::restricted_action(fs_type("upload")));
    }
    return {};
  }
  const std::string real = files::real_path_of_entry(path);
  if (real.empty()) {
    const int err = errno;
    return base::fail("resolve " + path + ": " + std::strerror(err));
  }
  if (!files::inside(real, root)) return base::fail("the link's target lies outside the drive");
  const std::string rel = files::relative_to(real, root);
  if (!service::check_permission_for_fs(rel, "upload")) {
    return base::fail(vmcontrol::restricted_action(fs_type("upload")));
  }
  return allowed(drive_id, rel, Access::kRead, user);
}

base::Result<> FileSystemImpl::upload(const vmcontrol::Request& request, const UploadParams& p,
                                      const vmcontrol::UserInfo& user) {
  if (p.paths.empty()) return base::fail("no paths provided");
  if (any_nul(p.drive_id, p.project, p.session, p.parent_id) || any_nul_in(p.paths) || any_nul_in(p.names)) {
    return base::fail(files::err_invalid_file_name());
  }
  auto drive = drive_manager_->get_drive_by_id(p.drive_id);
  if (!drive) return base::fail(drive.error());
  auto op = (*drive)->get_file_operator();
  if (!op) return base::fail(op.error());
  const bool native = (*op)->walks_local_paths();
  const files::ReplyRoom room = reply_room(request);

  std::vector<std::string> expanded = p.paths;
  std::vector<bool> matched(expanded.size(), false);  // which paths a pattern gave
  std::string root;  // the drive's resolved root, on native drives
  if (native) {
    root = base::real_path((*drive)->record().mount_path);
    if (root.empty()) {
      const int err = errno;
      return base::fail("error cleaning input paths and/or expanding wildcards: resolve drive root " +
                        (*drive)->record().mount_path + ": " + std::strerror(err));
    }
    auto cleaned = clean_paths(root, p.paths, {}, &matched, room);
    if (!cleaned) {
      return base::fail(vmcontrol::wrapf(
          "error cleaning input paths and/or expanding wildcards: " + cleaned.error().text(), cleaned.error()));
    }
    expanded = std::move(*cleaned);
  } else {
    // The paths as sent are copied here and for the policy: they take room as expanded ones do.
    ExpansionRoom expansion(Clock::now(), room);
    for (const auto& path : p.paths) {
      if (auto kept = expansion.add(path.size()); !kept) return base::fail(kept.error());
    }
    if (auto kept = expansion.take(); !kept) return base::fail(kept.error());
  }
  std::vector<service::PolicyPath> policy_paths;
  for (const auto& path : expanded) policy_paths.push_back({p.drive_id, path});
  if (auto ok = policy("upload", policy_paths); !ok) return base::fail(ok.error());

  auto opened = vmcontrol::request::make_stream(request, vmcontrol::StreamOutOnly);
  if (!opened) return base::fail(opened.error());
  const std::shared_ptr<vmcontrol::Stream> stream = *opened;
  struct CloseWrite {
    vmcontrol::Stream& stream;
    ~CloseWrite() {
      if (auto closed = stream.close_write(); !closed) {
        get_logger().warning("stream %s: failed to close write: %s", stream.gid().c_str(),
                             closed.error().text().c_str());
      }
    }
  } close_write{*stream};

  files::EntryFilter filter;
  if (native) {
    filter = [this, &p, &root, &user](const std::string& path) { return entry_allowed(p.drive_id, root, path, user); };
  }
  // What was not uploaded: the paths refused or failed, the first one's error. A pattern's
  // match the user may not read is left out as if it had not matched, as a folder the user
  // cannot read holds no matches: its refusal would tell what lies where the user cannot look.
  std::size_t left_out = 0;
  std::size_t unseen = 0;
  std::optional<base::Error> first_failure;
  auto leave_out = [&](const base::Error& err) {
    ++left_out;
    if (!first_failure) first_failure = err;
  };
  auto refused = [&](std::size_t i, const base::Error& err) {
    if (matched[i]) {
      ++unseen;
      return;
    }
    leave_out(err);
  };
  // Each path is checked and handed over as the place its check pinned, so the walk starts from
  // what was checked; one place is open at a time, however many paths a pattern gave, and it
  // is checked again when its upload comes.
  auto checked = [&](std::size_t i) -> base::Result<Place> {
    auto place = check(p.drive_id, expanded[i], Access::kRead, files::Resolve::kWhole, user, IfMissing::kDne);
    if (!place) get_logger().warning("Skipping path %s: %s", expanded[i].c_str(), place.error().text().c_str());
    return place;
  };
  auto root_of = [](const Place& place) { return place.native ? place.local : place.real; };
  std::vector<std::size_t> passed;
  files::TotalTransferStats scanned;
  for (std::size_t i = 0; i < expanded.size(); ++i) {
    auto place = checked(i);
    if (!place) {
      refused(i, place.error());
      continue;
    }
    auto scan = (*op)->scan_upload_targets({root_of(*place)}, true, filter);
    if (!scan) return base::fail(scan.error());
    scanned.total_bytes += scan->stats.total_bytes;
    scanned.total_files += scan->stats.total_files;
    scanned.total_dirs += scan->stats.total_dirs;
    passed.push_back(i);
  }
  if (auto sent = stream->write_message(scanned); !sent) {
    get_logger().warning("stream %s: failed to write message: %s", stream->gid().c_str(),
                         sent.error().text().c_str());
    return base::fail(sent.error());
  }

  std::mutex totals_mu;          // guards totals
  files::TransferStats totals;   // the counts of the roots already finished
  base::Channel<files::TransferStats> progress;
  auto relay = base::start_thread("an upload's progress", [&] {
    while (auto received = progress.recv()) {
      if (is_sync_marker(*received)) continue;
      files::TransferStats overall;
      {
        std::lock_guard lock(totals_mu);
        overall.transferred_bytes = received->transferred_bytes + totals.transferred_bytes;
        overall.transferred_files = received->transferred_files + totals.transferred_files;
      }
      if (auto sent = stream->write_message(overall); !sent) {
        get_logger().warning("stream %s: failed to write message: %s", stream->gid().c_str(),
                             sent.error().text().c_str());
      }
    }
  });
  if (!relay) return base::fail(relay.error());
  const files::TransferPeer peer = transfer_peer(request);
  for (const std::size_t i : passed) {
    auto place = checked(i);
    if (!place) {
      refused(i, place.error());
      continue;
    }
    const std::string name = i < p.names.size() ? p.names[i] : "";
    auto done = (*op)->upload(peer, root_of(*place), name, p.project, p.parent_id, p.session, progress, filter);
    // Once the relay has taken this, it has sent every record of the root before it, so the
    // root's counts never reach a record of its own.
    progress.send(sync_marker());
    // A root whose walk went through counts whole, its failed files included: only a failed
    // walk leaves its counts out.
    std::shared_ptr<const files::TransferStats> handled;
    if (!done) {
      get_logger().error("Uploading error %s: %s", place->real.c_str(), done.error().text().c_str());
      leave_out(done.error());
      handled = files::handled_of(done.error());
      if (!handled) continue;
    }
    const files::TransferStats& counts = done ? *done : *handled;
    std::lock_guard lock(totals_mu);
    totals.transferred_bytes += counts.transferred_bytes;
    totals.transferred_files += counts.transferred_files;
  }
  progress.close();
  relay->join();
  if (!first_failure) return {};
  const std::size_t asked = expanded.size() - unseen;
  if (asked == 1) return base::fail(*first_failure);
  return base::fail(base::Error::coded(std::string(files::kErrNotAllUploaded),
                                       std::to_string(left_out) + " of " + std::to_string(asked) +
                                           " paths were not uploaded, the first: " + first_failure->text())
                        .with_cause(*first_failure));
}

}  // namespace

const base::Error& err_user_cannot_write() {
  static const base::Error e("User cannot write in this path");
  return e;
}

const base::Error& err_user_cannot_read() {
  static const base::Error e("User cannot read in this path");
  return e;
}

namespace {

class GoverningDirectories final : public service::AccessDirectoriesManager {
 public:
  explicit GoverningDirectories(std::shared_ptr<accessmanager::AccessDirectoriesManager> manager)
      : manager_(std::move(manager)) {}
  base::Result<std::optional<AccessDirectory>> get_parent_access_directory(const std::string& drive_id,
                                                                          const std::string& path) override {
    return manager_->get_parent_access_directory(drive_id, path);
  }
  base::Result<std::vector<AccessDirectory>> get_access_directories_at_or_below(const std::string& drive_id,
                                                                               const std::string& path) override {
    auto all = manager_->get_access_directories({});
    if (!all) return base::fail(all.error());
    // Compared as the governing look-up compares them: rooted, ending in a separator.
    const std::string top = normalize_path(base::clean_relative_path(path));
    std::vector<AccessDirectory> out;
    for (auto& d : *all) {
      if (d.drive_id == drive_id && normalize_path(base::clean_relative_path(d.path)).starts_with(top)) {
        out.push_back(std::move(d));
      }
    }
    return out;
  }

 private:
  const std::shared_ptr<accessmanager::AccessDirectoriesManager> manager_;
};

}  // namespace

std::shared_ptr<service::AccessDirectoriesManager> governing_directories_of(
    std::shared_ptr<accessmanager::AccessDirectoriesManager> manager) {
  return std::make_shared<GoverningDirectories>(std::move(manager));
}

std::unique_ptr<FileSystem> new_file_system(
    std::shared_ptr<storage::DriveManager> drive_manager,
    std::shared_ptr<service::AccessDirectoriesManager> access_directories_manager,
    std::shared_ptr<UserStore> user_store, std::shared_ptr<GroupStore> group_store, vmcontrol::UserInfo owner,
    std::vector<std::string> restricted) {
  return std::make_unique<FileSystemImpl>(std::move(drive_manager), std::move(access_directories_manager),
                                          std::move(user_store), std::move(group_store), std::move(owner),
                                          std::move(restricted));
}

files::ReplyRoom reply_room(const vmcontrol::Request& request) {
  return [&request](std::size_t bytes) { return vmcontrol::request::reserve_reply(request, bytes); };
}

files::TransferPeer transfer_peer(const vmcontrol::Request& request) {
  files::TransferPeer peer;
  peer.platform = vmcontrol::request::varnic_client(request);
  peer.open_stream = [&request] { return vmcontrol::request::make_stream(request, vmcontrol::StreamOutOnly); };
  peer.session = vmcontrol::request::session(request);
  return peer;
}

base::Result<std::vector<std::string>> clean_paths(const std::string& mount_path, const std::vector<std::string>& paths,
                                                   const ExpansionBounds& bounds, std::vector<bool>* matched,
                                                   const files::ReplyRoom& reply) {
  ExpansionRoom room(Clock::now() + bounds.max_time, reply);
  std::vector<std::string> out;
  std::vector<bool> flags;
  for (const auto& path : paths) {
    if (path.find('*') == std::string::npos) {
      out.push_back(path);
      flags.push_back(false);
      if (auto kept = room.add(path.size()); !kept) return base::fail(kept.error());
      continue;
    }
    if (!well_formed_pattern(path)) return base::fail("error globbing '" + path + "': syntax error in pattern");
    const std::string cleaned = base::clean_relative_path(path);
    const std::string pattern = base::join_relative_path(mount_path, cleaned);
    std::vector<std::string> matches;
    if (auto expanded = expand_pattern(pattern, path, matches, out.size(), bounds, room); !expanded) {
      return base::fail(expanded.error());
    }
    for (const auto& match : matches) out.push_back(files::relative_to(match, mount_path == "/" ? "" : mount_path));
    flags.resize(out.size(), true);
  }
  if (auto kept = room.take(); !kept) return base::fail(kept.error());
  if (matched) *matched = std::move(flags);
  return out;
}

}  // namespace storage::service
