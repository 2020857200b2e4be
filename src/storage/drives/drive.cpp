/*
 * Builds drive records and answers questions about them from the local file system. The mount path
 * is fixed from the disk number at creation; full paths and usage are derived from it later, while
 * the attached check goes by the device name. Nothing is cached, so usage and attachment are
 * looked up anew on each call.
 */
#include "storage/drives/drive.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cstdlib>
#include <utility>

#include "base/fs.h"
#include "vmcontrol/logger/logger.h"
#include "base/path.h"

namespace storage {

std::string Drive::get_full_path(const std::string& relative_path) const {
  return base::join_relative_path(mount_path, relative_path);
}

base::Result<DriveStats> Drive::drive_usage() const {
  struct statvfs st {};
  // c_str() ends at the first NUL, so a path holding one would report the usage of a shorter path;
  // it fails instead.
  if (mount_path.find('\0') != std::string::npos || ::statvfs(mount_path.c_str(), &st) != 0) {
    vmcontrol::get_logger().warning("Invalid drive mount path while getting Drive Usage %s", mount_path.c_str());
    return base::fail("invalid drive mount path " + mount_path);
  }
  DriveStats stats;
  stats.total_storage = static_cast<std::uint64_t>(st.f_blocks) * st.f_frsize;
  // Blocks are counted in units of f_frsize: 1000 blocks of 4096 bytes with 250 free give 4096000
  // total, 1024000 free and 3072000 used.
  stats.free_storage = static_cast<std::uint64_t>(st.f_bfree) * st.f_frsize;
  stats.used_storage = stats.total_storage - stats.free_storage;
  return stats;
}

bool Drive::is_attached(const HostPaths& paths) const {
  if (device_name.find('/') != std::string::npos || device_name.find('\0') != std::string::npos ||
      device_name == "." || device_name == "..") {
    return false;
  }
  const std::string node = device_name.empty() ? paths.dev : paths.dev + "/" + device_name;
  struct stat st {};
  return ::stat(node.c_str(), &st) == 0;
}

base::Result<Drive> create_drive(const HostPaths& paths, std::string id, std::string device_name, std::string name,
                                 std::string format, std::int64_t disk_num, bool read_only, bool initialized,
                                 std::string drive_type, vmcontrol::wire::Any metadata,
                                 std::map<std::string, std::string> mount_options, bool raw) {
  Drive d;
  d.id = std::move(id);
  d.device_name = std::move(device_name);
  d.name = std::move(name);
  d.format = std::move(format);
  d.disk_num = disk_num;
  d.read_only = read_only;
  d.initialized = initialized;
  d.drive_type = drive_type.empty() ? "native" : std::move(drive_type);
  d.metadata = std::move(metadata);
  d.mount_options = std::move(mount_options);
  d.raw = raw;
  // The drive manager builds the same text when it tests a slot's folder, so both must change
  // together.
  d.mount_path = paths.drives + "/drive" + std::to_string(disk_num);
  return d;
}

}  // namespace storage
