// A FileSystem over a folder on disk (debug overrides of embedded trees, tests). Names are
// cleaned before use, so no name reaches above the folder; symbolic links inside the folder
// are followed like any file.
#pragma once

#include <filesystem>

#include "net/http/file_system.h"

namespace http {

class DirFileSystem : public FileSystem {
 public:
  explicit DirFileSystem(std::filesystem::path root) : root_(std::move(root)) {}

  // Fails with code kErrNotExist for a missing path (or one through a file), kErrPermission
  // for a refused one.
  base::Result<std::unique_ptr<File>> open(std::string_view name) override;

 private:
  std::filesystem::path root_;
};

}  // namespace http
