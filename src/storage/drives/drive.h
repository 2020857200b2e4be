// A drive offered to the VM services: a disk mounted at a local path, the user's own computer,
// or a connected storage account. The same keys serve the JSON and the MessagePack forms; the
// store keeps one row per drive.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "base/json/field.h"
#include "vmcontrol/wire/any.h"

namespace storage::files {
class FileOperator;
}

namespace storage {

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
  // decoded JSON (maps, lists, numbers, texts).
  vmcontrol::wire::Any metadata;
  // Made on first use and cached; never encoded and never stored.
  std::shared_ptr<files::FileOperator> file_operator;
  std::map<std::string, std::string> mount_options;
  bool raw = false;

  static constexpr auto json_fields() {
    using base::json::field;
    using base::json::omit_empty;
    return std::tuple{field("id", &Drive::id),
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

}  // namespace storage
