/*
 * Moves a cursor through a folder tree by descriptors, and walks the tree depth first on top of
 * it. Each cursor move opens the next folder and checks its device and inode before any state
 * changes hands. The walk keeps its stack of listings in step with the cursor, so a folder entered
 * must be listed with list() before next() yields its entries.
 */
#include "storage/files/folder_cursor.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace storage::files {

namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

bool same(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace

int FolderCursor::start(int dir, const std::string& name) {
  above_.clear();
  base::UniqueFd fd(::openat(dir, name.c_str(), kFolderFlags));
  if (!fd) return errno;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return errno;
  current_ = std::move(fd);
  st_ = st;
  return 0;
}

int FolderCursor::enter(const std::string& name, const struct stat* seen) {
  base::UniqueFd fd(::openat(current_.get(), name.c_str(), kFolderFlags));
  if (!fd) return errno;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return errno;
  if (seen != nullptr && !same(st, *seen)) return ESTALE;
  // Must run before st_ is overwritten: it records the folder being left behind, which leave()
  // later compares with "..".
  above_.emplace_back(st_.st_dev, st_.st_ino);
  current_ = std::move(fd);
  st_ = st;
  return 0;
}

void FolderCursor::start(base::UniqueFd folder, const struct stat& st) {
  above_.clear();
  current_ = std::move(folder);
  st_ = st;
}

void FolderCursor::enter(base::UniqueFd folder, const struct stat& st) {
  above_.emplace_back(st_.st_dev, st_.st_ino);
  current_ = std::move(folder);
  st_ = st;
}

int FolderCursor::leave() {
  if (above_.empty()) return EINVAL;
  base::UniqueFd fd(::openat(current_.get(), "..", kFolderFlags));
  if (!fd) return errno;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return errno;
  if (st.st_dev != above_.back().first || st.st_ino != above_.back().second) return ESTALE;
  above_.pop_back();
  current_ = std::move(fd);
  st_ = st;
  return 0;
}

int for_each_name(int listed, const std::function<bool(std::string name)>& take) {
  DIR* d = ::fdopendir(listed);
  if (d == nullptr) {
    const int err = errno;
    ::close(listed);
    return err;
  }
  // readdir returns null both at the end and on an error; only errno tells them apart, so it is
  // cleared before each call.
  errno = 0;
  while (const dirent* e = ::readdir(d)) {
    std::string entry = e->d_name;
    if (entry != "." && entry != ".." && !take(std::move(entry))) break;
    errno = 0;
  }
  const int err = errno;
  ::closedir(d);
  return err;
}

int folder_names(int dir, std::vector<std::string>& names) {
  // Opening "." gives the listing its own read position, which a dup would share with `dir`.
  const int listed = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listed < 0) return errno;
  return for_each_name(listed, [&names](std::string name) {
    names.push_back(std::move(name));
    return true;
  });
}

int FolderWalk::list() {
  Level& level = levels_.back();
  level.names.clear();
  level.next = 0;
  const int err = folder_names(cursor_.fd(), level.names);
  if (err != 0) {
    level.names.clear();
    return err;
  }
  std::sort(level.names.begin(), level.names.end());
  return 0;
}

FolderWalk::Step FolderWalk::next() {
  Level& level = levels_.back();
  if (level.next == level.names.size()) return Step::leave;
  // Advanced first because name() reads names[next - 1]: with two names, the calls give entry
  // (index 0), entry (index 1), then leave.
  ++level.next;
  return Step::entry;
}

int FolderWalk::enter(const std::string& name, const struct stat* seen) {
  if (const int err = cursor_.enter(name, seen); err != 0) return err;
  // Pushed only once the cursor has moved. The Level copies `name` before the vector can
  // reallocate, so passing name() itself works.
  levels_.push_back(Level{name, {}, 0});
  return 0;
}

void FolderWalk::enter(const std::string& name, base::UniqueFd folder, const struct stat& st) {
  cursor_.enter(std::move(folder), st);
  levels_.push_back(Level{name, {}, 0});
}

int FolderWalk::leave() {
  // The first level stays, so levels_.back() is always valid and the walk never climbs above where
  // it began.
  if (levels_.size() == 1) return EINVAL;
  if (const int err = cursor_.leave(); err != 0) return err;
  levels_.pop_back();
  return 0;
}

}  // namespace storage::files
