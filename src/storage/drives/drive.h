// The record of a drive offered to the VM services: a disk mounted at a local path, the user's
// own computer, or a connected storage account. The same keys serve the JSON and the MessagePack
// forms; the store keeps one row per drive. A record is a plain value; what the requests share is
// a SharedDrive (shared_drive.h), which holds the record fixed and the drive's file operator.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "base/error.h"
#include "base/json/field.h"
#include "storage/drives/host_paths.h"
#include "vmcontrol/wire/any.h"

namespace storage {

// The usage of one drive, in bytes.
struct DriveStats {
  std::uint64_t free_storage = 0;
  std::uint64_t total_storage = 0;
  std::uint64_t used_storage = 0;

  static constexpr auto json_fields() {
    using base::json::field;
    return base::Fields{field("freeStorage", &DriveStats::free_storage),
                        field("totalStorage", &DriveStats::total_storage),
                        field("usedStorage", &DriveStats::used_storage)};
  }
};

struct Drive {
  std::string id;
  // Slots count from 1 and slot 1 is the home drive; storage-account drives carry -1.
  std::int64_t disk_num = 0;
  std::string mount_path;
  std::string format;
  bool read_only = false;
  std::string drive_size;
  // The device node's name under "/dev/".
  std::string device_name;
  std::string name;
  bool initialized = false;
  // Key of the file-operator registry: "native" or a storage-account kind.
  std::string drive_type;
  // Handed to the file-operator constructor; a drive read back from the store carries it as
  // decoded JSON (maps, lists, numbers, texts). A mounted storage account's drive also has the
  // account attached beside its JSON (wire::Any::attach), which the store never keeps.
  vmcontrol::wire::Any metadata;
  std::map<std::string, std::string> mount_options;
  bool raw = false;

  // The mount path joined with the cleaned relative path, which never climbs above it.
  std::string get_full_path(const std::string& relative_path) const;
  bool is_home_drive() const { return disk_num == 1; }
  bool is_raw() const { return raw; }
  // The usage of the file system holding the mount path; "invalid drive mount path <path>"
  // when it cannot be read.
  base::Result<DriveStats> drive_usage() const;
  // True when "<dev>/<device name>" exists. A name holding "/", or "." or "..", names no
  // device under `paths.dev` and is not attached.
  bool is_attached(const HostPaths& paths) const;

  static constexpr auto json_fields() {
    using base::json::field;
    using base::json::omit_empty;
    return base::Fields{field("id", &Drive::id),
                        field("diskNum", &Drive::disk_num, omit_empty),
                        field("mountPath", &Drive::mount_path, omit_empty),
                        field("format", &Drive::format, omit_empty),
                        field("readonly", &Drive::read_only, omit_empty),
                        field("driveSize", &Drive::drive_size, omit_empty),
                        field("device", &Drive::device_name, omit_empty),
                        field("name", &Drive::name, omit_empty),
                        field("initialized", &Drive::initialized, omit_empty),
                        field("type", &Drive::drive_type, omit_empty),
                        field("metadata", &Drive::metadata, omit_empty),
                        field("mountOptions", &Drive::mount_options),
                        field("raw", &Drive::raw)};
  }
};

// A new drive with its mount path "<paths.drives>/drive<disk_num>"; an empty drive type is
// "native". No size.
base::Result<Drive> create_drive(const HostPaths& paths, std::string id, std::string device_name, std::string name,
                                 std::string format, std::int64_t disk_num, bool read_only, bool initialized,
                                 std::string drive_type, vmcontrol::wire::Any metadata,
                                 std::map<std::string, std::string> mount_options, bool raw);

}  // namespace storage
