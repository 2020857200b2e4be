/*
 * Writes, creates and renames files through POSIX calls and sends on sockets, returning failures
 * as errors with the strerror text. The file writers tag ENOSPC and EDQUOT with the code
 * kDiskFull, so a caller can tell a full disk or quota from other failures. write_all names no
 * path; write_file and write_temporary_beside put it in front and carry the code over.
 */
#include "base/fs.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace base {
namespace {

Error coded_errno_error(std::string_view op, std::string_view path, int err) {
  Error e = errno_error(op, path, err);
  if (err == ENOSPC || err == EDQUOT) e.with_code(std::string(kDiskFull));
  return e;
}

}  // namespace

Error errno_error(std::string_view op, std::string_view path, int err) {
  return Error(std::string(op) + " " + std::string(path) + ": " + std::strerror(err));
}

Error errno_error(std::string_view what, int err) { return Error(std::string(what) + ": " + std::strerror(err)); }

Result<void> write_all(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      Error e(std::strerror(errno));
      if (errno == ENOSPC || errno == EDQUOT) e.with_code(std::string(kDiskFull));
      return fail(std::move(e));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

Result<void> send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL makes a closed peer come back as EPIPE instead of raising SIGPIPE, which by
    // default ends the process.
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_error("write", errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::string real_path(const std::string& path) {
  char* r = ::realpath(path.c_str(), nullptr);
  if (r == nullptr) return "";
  std::string out(r);
  std::free(r);
  return out;
}

Result<void> make_directories(const std::string& path, mode_t mode) {
  std::string partial;
  std::size_t at = 0;
  while (at < path.size()) {
    // Searching from at + 1 steps over the slash found last, so "/a/b" yields "/a" and then
    // "/a/b", parents first.
    std::size_t slash = path.find('/', at + 1);
    if (slash == std::string::npos) slash = path.size();
    partial = path.substr(0, slash);
    at = slash;
    if (partial == "/" || partial.ends_with('/')) continue;
    if (::mkdir(partial.c_str(), mode) == 0) {
      // mkdir applies the umask; the folder gets the mode asked for.
      if (::chmod(partial.c_str(), mode) != 0) return fail(errno_error("chmod", partial, errno));
      continue;
    }
    int err = errno;
    struct stat info {};
    // An existing folder, or a link to one, is accepted and keeps its mode; another kind of file
    // under that name is reported as ENOTDIR.
    if (err == EEXIST && ::stat(partial.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) continue;
    if (err == EEXIST) err = ENOTDIR;
    return fail(errno_error("mkdir", partial, err));
  }
  return {};
}

Result<void> write_file(const std::string& path, std::string_view bytes, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return fail(coded_errno_error("open", path, errno));
  if (auto ok = write_all(fd, bytes); !ok) {
    ::close(fd);
    return fail(Error("write " + path + ": " + ok.error().text()).with_code(ok.error().code()));
  }
  if (::close(fd) != 0) return fail(coded_errno_error("close", path, errno));
  return {};
}

Result<std::string> write_temporary_beside(const std::string& path, std::string_view bytes, mode_t mode) {
  // In the same folder as path, so a later rename onto it stays within one file system.
  std::string temp = path + ".tmp-XXXXXX";
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return fail(coded_errno_error("create", temp, errno));
  auto give_up = [&](Error e) -> Result<std::string> {
    ::close(fd);
    ::unlink(temp.c_str());
    return fail(std::move(e));
  };
  // mkostemp creates the file with mode 0600; fchmod ignores the umask, so mode applies as given.
  if (::fchmod(fd, mode) != 0) return give_up(coded_errno_error("chmod", temp, errno));
  if (auto ok = write_all(fd, bytes); !ok) {
    return give_up(Error("write " + temp + ": " + ok.error().text()).with_code(ok.error().code()));
  }
  // Flushes the contents to storage before the name is handed back, ahead of a rename by the
  // caller.
  if (::fsync(fd) != 0) return give_up(coded_errno_error("sync", temp, errno));
  if (::close(fd) != 0) {
    // Saved first, because unlink may change errno.
    int err = errno;
    ::unlink(temp.c_str());
    return fail(coded_errno_error("close", temp, err));
  }
  return temp;
}

Result<bool> rename_no_replace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  int err = errno;
  // renameat2 gives EINVAL where the file system does not support RENAME_NOREPLACE. The fallback
  // looks for the target with lstat, which also sees a dangling link, and then uses a plain
  // rename.
  if (err == EINVAL) {
    struct stat st {};
    if (::lstat(to.c_str(), &st) == 0) return false;
    if (::rename(from.c_str(), to.c_str()) == 0) return true;
    err = errno;
  }
  if (err == EEXIST) return false;
  return fail(errno_error("rename", from + " " + to, err));
}

}  // namespace base
