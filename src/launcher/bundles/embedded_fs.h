// Read-only trees built into the executable: the launcher front end ("frontend/dist") and the
// API description ("swagger"). The build packs both folders into one blob (tools/pack_tree.py);
// this file system serves a sub-tree of it with folders, listings and full seeking.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "net/http/file_system.h"

namespace launcher {

// The packed files by path ("swagger/index.html" -> bytes). Parsed once; the bytes stay in
// the executable's read-only data.
class EmbeddedFiles {
 public:
  static base::Result<EmbeddedFiles> parse(std::string_view blob);
  // The blob linked into this executable.
  static const EmbeddedFiles& builtin();

  const std::map<std::string, std::string_view, std::less<>>& files() const { return files_; }

 private:
  std::map<std::string, std::string_view, std::less<>> files_;
};

// Serves the files under `root` ("frontend/dist") of `files` as an HTTP file system.
// Fails when no file lies under `root`.
base::Result<std::shared_ptr<http::FileSystem>> open_embedded_fs(const EmbeddedFiles& files,
                                                                  std::string_view root);

}  // namespace launcher
