// Local files as byte sources and sinks. Error texts name the operation and the path:
// "open /x/y: No such file or directory", "read /x/y: Is a directory".
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/byte_source.h"

namespace base {

class FileSource final : public ByteSource {
 public:
  static Result<std::unique_ptr<FileSource>> open(const std::string& path);
  // Takes `fd`, opened for reading by the caller; `path` names the file in error texts.
  static std::unique_ptr<FileSource> adopt(int fd, std::string path);
  ~FileSource() override;

  // Moves to `offset` bytes from the start.
  Result<void> seek(std::int64_t offset);
  ReadResult read(std::span<std::uint8_t> buf) override;
  Result<void> close() override;

 private:
  FileSource(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_;
  std::string path_;
};

class FileSink final : public ByteSink {
 public:
  // Opens `path` for writing, creating it (mode 0666 less the umask) when it does not exist
  // and emptying it when `truncate` is set.
  static Result<std::unique_ptr<FileSink>> create(const std::string& path, bool truncate);
  // Creates `path`, which must not exist yet (mode 0666 less the umask).
  static Result<std::unique_ptr<FileSink>> create_new(const std::string& path);
  ~FileSink() override;

  Result<void> seek(std::int64_t offset);
  Result<void> write(std::span<const std::uint8_t> data) override;
  // Closes the file; a failing close (a late write error) is reported.
  Result<void> close() override;

 private:
  FileSink(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_;
  std::string path_;
};

}  // namespace base
