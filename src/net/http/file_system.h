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

// A file or folder opened by a FileSystem. One thread uses a File at a time: read() and seek()
// share its position. It holds what it reads (it may outlive the FileSystem that opened it),
// and letting it go frees it whether or not close() was called. Failures carry kErrNotExist
// or kErrPermission when they are about the path, and no code otherwise.
class File {
 public:
  virtual ~File() = default;
  // Reads up to `n` bytes at the position and moves past them; 0 at or past the end of the
  // file. Fails for a folder.
  virtual base::Result<std::size_t> read(char* buf, std::size_t n) = 0;
  // Moves the position to `offset` from `whence` and gives it, counted from the start. A
  // position past the end is kept (reads there give 0 and leave the buffer as it was); one
  // before the start fails, and so does one that no position can hold (beyond what an
  // std::int64_t holds, or beyond the largest file a disk's file system allows). A failed seek
  // leaves the position where it was. A file of a ZIP archive can only go back to its start,
  // seek(0, Whence::start): any other seek fails.
  virtual base::Result<std::int64_t> seek(std::int64_t offset, Whence whence) = 0;
  // What the file is now, named by the last element of the path it was opened by; a folder
  // is_dir with size 0.
  virtual base::Result<FileInfo> stat() = 0;
  // The entries of a folder without "." and "..", in the file system's own order; fails for
  // a file.
  virtual base::Result<std::vector<FileInfo>> read_dir() = 0;
  // Lets go of the file; a second close() does nothing and succeeds. No other call follows it.
  virtual base::Result<void> close() = 0;
};

// Safe for concurrent use: each open() gives an independent File.
class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // `name` is a "/"-separated absolute path such as "/index.html"; "." and ".." never lead
  // above the root, nor does a link. A missing path fails with kErrNotExist, one that may not
  // be read with kErrPermission. A folder opens as a File that lists it, except in a ZIP
  // archive, whose folders are as absent as missing files (kErrNotExist).
  virtual base::Result<std::unique_ptr<File>> open(std::string_view name) = 0;
};

}  // namespace http
