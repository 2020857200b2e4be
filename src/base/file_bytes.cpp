/*
 * Reads and writes local files through raw descriptors, turning failed system calls into errors
 * that name the operation and path. A source or sink owns its descriptor: close() gives it up and
 * reports a failure, while the destructor closes one still open and drops the result. A negative
 * descriptor marks a closed object, on which seek, read and write fail with EBADF and a further
 * close succeeds.
 */
#include "base/file_bytes.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace base {

namespace {

Error os_error(std::string_view op, const std::string& path, int err) {
  return Error(std::string(op) + " " + path + ": " + std::strerror(err));
}

Result<void> seek_fd(int fd, const std::string& path, std::int64_t offset) {
  if (fd < 0) return fail(os_error("seek", path, EBADF));
  if (::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) return fail(os_error("seek", path, errno));
  return {};
}

Result<void> close_fd(int& fd, const std::string& path) {
  if (fd < 0) return {};
  int rc = ::close(fd);
  // Cleared before the result is looked at, so the destructor cannot close the same number again
  // after a failure, when it may already belong to another file.
  fd = -1;
  // Linux releases the descriptor even when close is interrupted, so EINTR counts as success.
  if (rc != 0 && errno != EINTR) return fail(os_error("close", path, errno));
  return {};
}

}  // namespace

Result<std::unique_ptr<FileSource>> FileSource::open(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(os_error("open", path, errno));
  return std::unique_ptr<FileSource>(new FileSource(fd, path));
}

std::unique_ptr<FileSource> FileSource::adopt(int fd, std::string path) {
  return std::unique_ptr<FileSource>(new FileSource(fd, std::move(path)));
}

FileSource::~FileSource() {
  if (fd_ >= 0) ::close(fd_);
}

Result<void> FileSource::seek(std::int64_t offset) { return seek_fd(fd_, path_, offset); }

ReadResult FileSource::read(std::span<std::uint8_t> buf) {
  if (fd_ < 0) return ReadResult{0, false, os_error("read", path_, EBADF)};
  // Returns before the system call, whose 0 for an empty buffer would look like end of file.
  if (buf.empty()) return {};
  for (;;) {
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n > 0) return ReadResult{static_cast<std::size_t>(n), false, std::nullopt};
    if (n == 0) return ReadResult{0, true, std::nullopt};
    if (errno == EINTR) continue;
    return ReadResult{0, false, os_error("read", path_, errno)};
  }
}

Result<void> FileSource::close() { return close_fd(fd_, path_); }

Result<std::unique_ptr<FileSink>> FileSink::create(const std::string& path, bool truncate) {
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (truncate ? O_TRUNC : 0);
  int fd = ::open(path.c_str(), flags, 0666);
  if (fd < 0) return fail(os_error("open", path, errno));
  return std::unique_ptr<FileSink>(new FileSink(fd, path));
}

Result<std::unique_ptr<FileSink>> FileSink::create_new(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return fail(os_error("open", path, errno).with_code(errno == EEXIST ? "exists" : ""));
  return std::unique_ptr<FileSink>(new FileSink(fd, path));
}

FileSink::~FileSink() {
  if (fd_ >= 0) ::close(fd_);
}

Result<void> FileSink::seek(std::int64_t offset) { return seek_fd(fd_, path_, offset); }

Result<void> FileSink::write(std::span<const std::uint8_t> data) {
  if (fd_ < 0) return fail(os_error("write", path_, EBADF));
  std::size_t done = 0;
  // write() may take only part of the data. With 10 bytes and a first call that takes 4, the next
  // starts at byte 4 with 6 left.
  while (done < data.size()) {
    ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error("write", path_, errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

Result<void> FileSink::close() { return close_fd(fd_, path_); }

}  // namespace base
