#include "net/http/dir_file_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "net/http/url.h"

namespace http {

namespace {

base::Error os_error(std::string_view op, const std::string& path, int err) {
  std::string text = std::string(op) + " " + path + ": " + std::strerror(err);
  switch (err) {
    case ENOENT:
    case ENOTDIR:
    case ENAMETOOLONG:  // names no file that could exist
    case EXDEV:         // a link out of the folder
    case ELOOP:         // a link, where links cannot be followed safely
      return base::Error::coded(std::string(kErrNotExist), std::move(text));
    case EACCES:
    case EPERM:
      return base::Error::coded(std::string(kErrPermission), std::move(text));
    default:
      return base::Error(std::move(text));
  }
}

// Opens `relative` (cleaned, not empty) with `flags` (O_RDONLY to read it, O_PATH to look at
// it) inside the folder `root` without leaving it: ".." and symbolic links may move within the
// folder, never out of it. Where the kernel cannot say so (no openat2), no symbolic link is
// followed at all.
int open_beneath(const std::string& root, const std::string& relative, int flags = O_RDONLY) {
  const int dir = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return -1;
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  // A ".." met while anything on the machine renames or mounts fails with EAGAIN, to be tried
  // again.
  int fd;
  int tries = 0;
  do {
    fd = static_cast<int>(::syscall(SYS_openat2, dir, relative.c_str(), &how, sizeof how));
  } while (fd < 0 && (errno == EAGAIN || errno == EINTR) && ++tries < 100);
  if (fd < 0 && errno == ENOSYS) {
    int at = dir;
    std::size_t from = 0;
    fd = -1;
    while (true) {
      const std::size_t slash = relative.find('/', from);
      const std::string part = relative.substr(from, slash == std::string::npos ? std::string::npos : slash - from);
      const bool last = slash == std::string::npos;
      const int next = ::openat(at, part.c_str(), (last ? flags : O_PATH | O_DIRECTORY) | O_NOFOLLOW | O_CLOEXEC);
      const int err = errno;
      if (at != dir) ::close(at);
      errno = err;
      if (next < 0 || last) {
        fd = next;
        break;
      }
      at = next;
      from = slash + 1;
    }
  }
  const int err = errno;
  ::close(dir);
  errno = err;
  return fd;
}

FileInfo info_from(const struct stat& st, std::string name) {
  FileInfo info;
  info.name = std::move(name);
  info.size = S_ISREG(st.st_mode) ? static_cast<std::int64_t>(st.st_size) : 0;
  info.mod_time = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  info.mode = st.st_mode & 07777;
  info.is_dir = S_ISDIR(st.st_mode);
  return info;
}

class DirFile : public File {
 public:
  // `root` and `relative` (cleaned, empty for the root itself): the folder served and this
  // file's place in it.
  DirFile(int fd, std::string path, std::string name, std::string root, std::string relative)
      : fd_(fd), path_(std::move(path)), name_(std::move(name)), root_(std::move(root)),
        relative_(std::move(relative)) {}
  ~DirFile() override {
    if (fd_ >= 0) ::close(fd_);
  }

  base::Result<std::size_t> read(char* buf, std::size_t n) override {
    while (true) {
      ssize_t got = ::read(fd_, buf, n);
      if (got >= 0) return static_cast<std::size_t>(got);
      if (errno != EINTR) return base::fail(os_error("read", path_, errno));
    }
  }

  base::Result<std::int64_t> seek(std::int64_t offset, Whence whence) override {
    int how = whence == Whence::start ? SEEK_SET : whence == Whence::current ? SEEK_CUR : SEEK_END;
    off_t pos = ::lseek(fd_, static_cast<off_t>(offset), how);
    if (pos < 0) return base::fail(os_error("seek", path_, errno));
    return static_cast<std::int64_t>(pos);
  }

  base::Result<FileInfo> stat() override {
    struct stat st{};
    if (::fstat(fd_, &st) != 0) return base::fail(os_error("stat", path_, errno));
    return info_from(st, name_);
  }

  base::Result<std::vector<FileInfo>> read_dir() override {
    int dfd = ::openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) return base::fail(os_error("readdirent", path_, errno));
    DIR* dir = ::fdopendir(dfd);
    if (dir == nullptr) {
      int err = errno;
      ::close(dfd);
      return base::fail(os_error("readdirent", path_, err));
    }
    std::vector<FileInfo> out;
    while (true) {
      errno = 0;
      struct dirent* e = ::readdir(dir);
      if (e == nullptr) break;
      std::string_view n = e->d_name;
      if (n == "." || n == "..") continue;
      struct stat st{};
      if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // vanished since it was listed
      if (S_ISLNK(st.st_mode)) {
        // A link is listed as what it leads to only while that is inside the folder.
        const int target =
            open_beneath(root_, relative_.empty() ? std::string(n) : relative_ + "/" + std::string(n), O_PATH);
        if (target >= 0) {
          (void)::fstat(target, &st);
          ::close(target);
        }
      }
      out.push_back(info_from(st, std::string(n)));
    }
    int err = errno;
    ::closedir(dir);
    if (err != 0) return base::fail(os_error("readdirent", path_, err));
    return out;
  }

  base::Result<void> close() override {
    if (fd_ < 0) return {};
    int rc = ::close(fd_);
    fd_ = -1;
    if (rc != 0) return base::fail(os_error("close", path_, errno));
    return {};
  }

 private:
  int fd_;
  std::string path_;
  std::string name_;
  std::string root_;
  std::string relative_;
};

}  // namespace

base::Result<std::unique_ptr<File>> DirFileSystem::open(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) {
    // No file's name holds a NUL.
    return base::fail_code(std::string(kErrNotExist),
                           "open " + std::string(name.substr(0, name.find('\0'))) + ": invalid argument");
  }
  // Cleaning a rooted path resolves every ".." inside the root.
  std::string clean = clean_path(std::string("/").append(name));
  std::filesystem::path full = root_;
  if (clean != "/") full /= clean.substr(1);
  std::string path = full.string();
  int fd = clean == "/" ? ::open(root_.c_str(), O_RDONLY | O_CLOEXEC) : open_beneath(root_.string(), clean.substr(1));
  if (fd < 0) return base::fail(os_error("open", path, errno));
  std::string base = clean == "/" ? root_.filename().string() : clean.substr(clean.rfind('/') + 1);
  return std::make_unique<DirFile>(fd, std::move(path), std::move(base), root_.string(),
                                   clean == "/" ? std::string() : clean.substr(1));
}

}  // namespace http
