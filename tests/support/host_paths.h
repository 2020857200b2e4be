// A HostPaths of private temporary folders for one test, removed with everything in them.
#pragma once

#include <filesystem>

#include "storage/drives/host_paths.h"
#include "support.h"

namespace test_support {

class TempHostPaths {
 public:
  TempHostPaths() {
    std::filesystem::create_directories(dir_.path() / "drives");
    std::filesystem::create_directories(dir_.path() / "dev");
    std::filesystem::create_directories(dir_.path() / "accessDirectories");
    // The program's own folder holds the other three, as the cache folder does.
    paths_ = {dir_.file("drives"), dir_.file("dev"), dir_.file("accessDirectories"), dir_.str()};
  }
  const storage::HostPaths& paths() const { return paths_; }
  const TempDir& dir() const { return dir_; }

 private:
  TempDir dir_{"varnic-host"};
  storage::HostPaths paths_;
};

}  // namespace test_support
