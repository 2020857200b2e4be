// A FileSystem over a folder on disk (debug overrides of embedded trees, tests). Names are
// cleaned before use, so no name reaches above the folder; a symbolic link is followed only
// while it stays inside the folder: one that leads out names no file.
#pragma once

#include <filesystem>

#include "net/http/file_system.h"

namespace http {

class DirFileSystem : public FileSystem {
 public:
  explicit DirFileSystem(std::filesystem::path root) : root_(std::move(root)) {}

  // Fails with code kErrNotExist for a missing path (or one through a file, one with a NUL, or
  // one through a link out of the folder), kErrPermission for a refused one.
  base::Result<std::unique_ptr<File>> open(std::string_view name) override;

 private:
  std::filesystem::path root_;
};

}  // namespace http
