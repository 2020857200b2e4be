// A read-only file system that the static file server serves from: a folder on disk, a tree
// embedded in the executable, or the ZIP archive of an application bundle.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace http {

// Error code of a path that names nothing; the static file server answers it with 404.
inline constexpr std::string_view kErrNotExist = "not-exist";
// Error code of a path that may not be read; answered with 403.
inline constexpr std::string_view kErrPermission = "permission";

enum class Whence { start, current, end };

struct FileInfo {
  std::string name;  // last path element
  std::int64_t size = 0;
  std::chrono::system_clock::time_point mod_time{};  // the epoch of the clock's zero means "unknown"
  std::uint32_t mode = 0;  // permission bits
  bool is_dir = false;
};

class File {
 public:
  virtual ~File() = default;
  // Reads up to `n` bytes; 0 at the end of the file.
  virtual base::Result<std::size_t> read(char* buf, std::size_t n) = 0;
  virtual base::Result<std::int64_t> seek(std::int64_t offset, Whence whence) = 0;
  virtual base::Result<FileInfo> stat() = 0;
  // The entries of a directory, in the file system's own order.
  virtual base::Result<std::vector<FileInfo>> read_dir() = 0;
  virtual base::Result<void> close() = 0;
};

// Safe for concurrent use: each open() gives an independent File.
class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // `name` is a "/"-separated absolute path such as "/index.html".
  virtual base::Result<std::unique_ptr<File>> open(std::string_view name) = 0;
};

}  // namespace http
