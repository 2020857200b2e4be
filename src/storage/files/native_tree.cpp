#include "storage/files/native_tree.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <set>
#include <tuple>
#include <vector>

#include "base/unique_fd.h"
#include "storage/files/errors.h"
#include "storage/files/folder_cursor.h"
#include "storage/files/native_file_operator.h"
#include "storage/files/sys_error.h"

namespace storage::files {

int remove_tree(int dir, const std::string& name) {
  FolderCursor at;
  if (const int err = at.start(dir, name); err != 0) {
    if (err != ELOOP && err != ENOTDIR) return err;
    return ::unlinkat(dir, name.c_str(), 0) == 0 ? 0 : errno;
  }
  // A folder is listed once however many folders it holds, and again when emptied, for what was
  // made in it meanwhile.
  FolderWalk walk(at);
  if (const int err = walk.list(); err != 0) return err;
  for (;;) {
    if (walk.next() == FolderWalk::Step::leave) {
      if (const int err = walk.list(); err != 0) return err;
      if (!walk.names().empty()) continue;
      if (walk.depth() == 0) break;
      const std::string emptied = walk.folder();
      if (const int err = walk.leave(); err != 0) return err;
      if (::unlinkat(at.fd(), emptied.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return errno;
      continue;
    }
    const std::string entry = walk.name();
    struct stat st {};
    if (::fstatat(at.fd(), entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) return errno;
      continue;
    }
    // Everything but folders goes at once; a folder is entered and emptied in turn.
    if (S_ISDIR(st.st_mode)) {
      const int err = walk.enter(entry, &st);
      if (err == 0) {
        if (const int listed = walk.list(); listed != 0) return listed;
        continue;
      }
      // Made a link or another entry since it was looked at: removed as what it is now.
      if (err != ELOOP && err != ENOTDIR) return err;
    }
    if (::unlinkat(at.fd(), entry.c_str(), 0) != 0 && errno != ENOENT) return errno;
  }
  return ::unlinkat(dir, name.c_str(), AT_REMOVEDIR) == 0 ? 0 : errno;
}

namespace {

using Fd = base::UniqueFd;

// Removes the entry `name` of `dir`, a folder with all it holds: 0 or the errno of the failure.
int remove_entry(int dir, const std::string& name) {
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  if (S_ISDIR(st.st_mode)) return remove_tree(dir, name);
  return ::unlinkat(dir, name.c_str(), 0) == 0 ? 0 : errno;
}

// A hidden name that follows from the entry `st` describes: the same entry, the same name.
std::string hidden_name(const char* prefix, const struct stat& st) {
  char out[80];
  std::snprintf(out, sizeof out, "%s%llx-%llx.part", prefix, static_cast<unsigned long long>(st.st_dev),
                static_cast<unsigned long long>(st.st_ino));
  return out;
}

// ---- moves to another file system ----
//
// A move across file systems is a copy and a removal. Both go through descriptors: the source
// entry is taken from the folder the service pinned and the copy made in the pinned destination
// folder, every folder below is opened from the one above it without following a link, and
// links are copied as links. A link or folder swapped in on the way after the check therefore
// neither brings other files along nor sends the copy or the removal elsewhere. Like mv, the copy
// keeps modes, times, extended attributes and, where this process may, the owner; a failed copy
// is taken away again and leaves the source as it was.

// Copies the entry `name` of `from_dir` into `to_dir` as `to_name`: 0, or the errno of what went
// wrong first. `made` tells whether the copy's own entry was made (and so is the copy's to take
// away again).
int copy_entry(int from_dir, const std::string& name, int to_dir, const std::string& to_name, bool& made);

// Extended attributes (access rules among them) from one descriptor to another; what the target
// file system cannot hold is left behind, as mv does.
void copy_xattrs(int from, int to) {
  std::vector<char> names(4096);
  ssize_t n = 0;
  while ((n = ::flistxattr(from, names.data(), names.size())) < 0 && errno == ERANGE) names.resize(names.size() * 2);
  if (n <= 0) return;
  std::vector<char> value(4096);
  for (std::size_t i = 0; i < static_cast<std::size_t>(n);) {
    const char* key = names.data() + i;
    i += std::strlen(key) + 1;
    ssize_t len = 0;
    while ((len = ::fgetxattr(from, key, value.data(), value.size())) < 0 && errno == ERANGE) {
      value.resize(value.size() * 2);
    }
    if (len >= 0) (void)::fsetxattr(to, key, value.data(), static_cast<std::size_t>(len), 0);
  }
}

// Owner (where this process may give it), mode and times of `st` onto the open `fd`.
void copy_attributes(int from, int fd, const struct stat& st) {
  copy_xattrs(from, fd);
  (void)::fchown(fd, st.st_uid, st.st_gid);
  (void)::fchmod(fd, st.st_mode & 07777);
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  (void)::futimens(fd, times);
}

int copy_file_data(int in, int out) {
  for (;;) {
    const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, 1u << 30, 0);
    if (n == 0) return 0;
    if (n > 0) continue;
    if (errno == EINTR) continue;
    if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return errno;
    break;
  }
  std::vector<char> buf(1u << 20);
  for (;;) {
    const ssize_t n = ::read(in, buf.data(), buf.size());
    if (n == 0) return 0;
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out, buf.data() + done, static_cast<std::size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      done += w;
    }
  }
}

// Copies the entry `name` of `from_dir`, which `st` describes and which is no folder, into
// `to_dir` as `to_name`: 0 or the errno; `made` tells whether the copy's entry was made.
int copy_leaf(int from_dir, const std::string& name, const struct stat& st, int to_dir, const std::string& to_name,
              bool& made) {
  made = false;
  if (S_ISLNK(st.st_mode)) {
    std::string target(PATH_MAX + 1, '\0');
    const ssize_t n = ::readlinkat(from_dir, name.c_str(), target.data(), target.size());
    if (n < 0) return errno;
    target.resize(static_cast<std::size_t>(n));
    if (::symlinkat(target.c_str(), to_dir, to_name.c_str()) != 0) return errno;
    made = true;
    (void)::fchownat(to_dir, to_name.c_str(), st.st_uid, st.st_gid, AT_SYMLINK_NOFOLLOW);
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    (void)::utimensat(to_dir, to_name.c_str(), times, AT_SYMLINK_NOFOLLOW);
    return 0;
  }
  if (S_ISREG(st.st_mode)) {
    const Fd from(::openat(from_dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (from.get() < 0) return errno;
    struct stat opened {};
    if (::fstat(from.get(), &opened) != 0) return errno;
    if (opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) return ESTALE;
    const Fd to(::openat(to_dir, to_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (to.get() < 0) return errno;
    made = true;
    if (const int err = copy_file_data(from.get(), to.get()); err != 0) return err;
    copy_attributes(from.get(), to.get(), opened);
    return 0;
  }
  // Pipes, sockets and devices are made anew, as mv makes them.
  if (::mknodat(to_dir, to_name.c_str(), st.st_mode, st.st_rdev) != 0) return errno;
  made = true;
  (void)::fchownat(to_dir, to_name.c_str(), st.st_uid, st.st_gid, AT_SYMLINK_NOFOLLOW);
  (void)::fchmodat(to_dir, to_name.c_str(), st.st_mode & 07777, 0);
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  (void)::utimensat(to_dir, to_name.c_str(), times, AT_SYMLINK_NOFOLLOW);
  return 0;
}

// A folder is copied depth first with two cursors, one in the source and one in the copy, so
// the descriptors open stay the same few whatever the tree's depth. A folder gets its mode,
// times and attributes once everything in it is copied.
int copy_entry(int from_dir, const std::string& name, int to_dir, const std::string& to_name, bool& made) {
  made = false;
  struct stat st {};
  if (::fstatat(from_dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  if (!S_ISDIR(st.st_mode)) return copy_leaf(from_dir, name, st, to_dir, to_name, made);

  FolderCursor from;
  FolderCursor to;
  if (const int err = from.start(from_dir, name); err != 0) return err;
  if (from.info().st_dev != st.st_dev || from.info().st_ino != st.st_ino) return ESTALE;
  if (::mkdirat(to_dir, to_name.c_str(), 0700) != 0) return errno;
  made = true;
  if (const int err = to.start(to_dir, to_name); err != 0) return err;
  FolderWalk walk(from);
  if (const int err = walk.list(); err != 0) return err;
  for (;;) {
    if (walk.next() == FolderWalk::Step::leave) {
      copy_attributes(from.fd(), to.fd(), from.info());
      if (walk.depth() == 0) break;
      if (const int err = walk.leave(); err != 0) return err;
      if (const int err = to.leave(); err != 0) return err;
      continue;
    }
    const std::string entry = walk.name();
    struct stat seen {};
    if (::fstatat(from.fd(), entry.c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0) return errno;
    if (!S_ISDIR(seen.st_mode)) {
      bool inner = false;
      if (const int err = copy_leaf(from.fd(), entry, seen, to.fd(), entry, inner); err != 0) return err;
      continue;
    }
    if (const int err = walk.enter(entry, &seen); err != 0) return err == ELOOP || err == ENOTDIR ? ESTALE : err;
    if (::mkdirat(to.fd(), entry.c_str(), 0700) != 0) return errno;
    if (const int err = to.enter(entry); err != 0) return err;
    if (const int err = walk.list(); err != 0) return err;
  }
  return 0;
}

// The hidden copies of the moves running in this process, by their destination folder's device
// and inode and their name: any other such copy in a folder is a killed move's leftover.
class RunningMoves {
 public:
  using Key = std::tuple<dev_t, ino_t, std::string>;
  bool add(const Key& k) {
    std::lock_guard lock(mu_);
    return running_.insert(k).second;
  }
  void remove(const Key& k) {
    std::lock_guard lock(mu_);
    running_.erase(k);
  }
  bool contains(const Key& k) {
    std::lock_guard lock(mu_);
    return running_.contains(k);
  }

 private:
  std::mutex mu_;
  std::set<Key> running_;
};

RunningMoves& running_moves() {
  static RunningMoves moves;
  return moves;
}

// Takes away the hidden copies in the folder that no running move holds: those a move killed
// part-way left. Failures leave them for the next move.
void remove_leftover_moves(int into, const struct stat& folder) {
  std::vector<std::string> names;
  (void)folder_names(into, names);
  for (const auto& n : names) {
    if (n.starts_with(".move-") && n.ends_with(".part") &&
        !running_moves().contains({folder.st_dev, folder.st_ino, n})) {
      (void)remove_entry(into, n);
    }
  }
}

}  // namespace

base::Result<> NativeFileOperator::move_across(int source_dir, const std::string& name, int into) {
  // The failure keeps its cause ("No space left on device"), as far as there is one.
  auto failed = [](int err) {
    std::string text = "failed to move file to different device";
    if (err != 0) text += std::string(": ") + std::strerror(err);
    return base::Error(std::move(text));
  };
  struct stat st {};
  if (::fstatat(source_dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return base::fail(failed(errno));
  struct stat folder {};
  if (::fstat(into, &folder) != 0) return base::fail(failed(errno));
  // The whole entry is built under one hidden name in the destination folder and takes its
  // final name in one rename once it is complete, so a move killed part-way never leaves a part
  // of it under that name. A move starting in a folder takes away what killed moves left there;
  // the hidden name follows from the source entry, and two moves of one source into one folder
  // never run at once.
  const std::string temp = hidden_name(".move-", st);
  const RunningMoves::Key running{folder.st_dev, folder.st_ino, temp};
  if (!running_moves().add(running)) return base::fail(failed(EBUSY));
  struct Done {
    const RunningMoves::Key& key;
    ~Done() { running_moves().remove(key); }
  } done{running};
  remove_leftover_moves(into, folder);
  if (const int err = remove_entry(into, temp); err != 0 && err != ENOENT) return base::fail(failed(err));
  bool made = false;
  const int copied = copy_entry(source_dir, name, into, temp, made);
  if (copied == 0) {
    const Fd top(::openat(into, temp.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (top.get() >= 0) (void)::fsync(top.get());
  }
  const int placed = copied != 0 ? copied : rename_noreplace_at(into, temp, into, name);
  if (placed != 0) {
    // Only what this copy made is taken away, never an entry of that name made by another.
    if (made) (void)remove_entry(into, temp);
    if (placed == EEXIST) return base::fail(err_file_exists());
    return base::fail(failed(placed));
  }
  (void)::fsync(into);
  // The source goes only now. A folder first leaves its name in one rename, so a move killed
  // while its tree is removed leaves no half of it under the source's name either.
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(source_dir, name.c_str(), 0) != 0) return base::fail(failed(errno));
    return {};
  }
  const std::string gone = hidden_name(".moved-", st);
  if (const int err = remove_entry(source_dir, gone); err != 0 && err != ENOENT) return base::fail(failed(err));
  if (const int err = rename_noreplace_at(source_dir, name, source_dir, gone); err != 0) return base::fail(failed(err));
  if (const int err = remove_entry(source_dir, gone); err != 0) return base::fail(failed(err));
  return {};
}

}  // namespace storage::files
