#include "storage/files/folder_cursor.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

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

int folder_names(int dir, std::vector<std::string>& names) {
  const int listed = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listed < 0) return errno;
  DIR* d = ::fdopendir(listed);
  if (d == nullptr) {
    const int err = errno;
    ::close(listed);
    return err;
  }
  errno = 0;
  while (const dirent* e = ::readdir(d)) {
    const std::string entry = e->d_name;
    if (entry != "." && entry != "..") names.push_back(entry);
    errno = 0;
  }
  const int err = errno;
  ::closedir(d);
  return err;
}

}  // namespace storage::files
