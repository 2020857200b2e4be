// The one registry of a VM's drives. It attaches drives (a disk number, the drive record, the
// mount, the store row, the owner's default access rule and the listeners), adds ready-made
// drives, detaches and forgets them, answers look-ups from a cache of SharedDrives (one object
// per drive, shared by every request) backed by the store, and reports usage and device presence.
//
// The cache holds each drive as it was added or attached, or as first found in the store, so a
// drive keeps its metadata value and its file operator for as long as the manager knows it;
// get_drives and get_primary_drive read the store's copies of the records instead. The manager
// never changes a cached drive's record: a drive is only forgotten, and one added or attached
// again under the same id is a new SharedDrive, whose operator is made afresh. Attaches are
// serialised from choosing the disk number until the drive is stored and cached, so two
// attaches never take the same number and a drive is in the store once attach_drive returns; its
// default rule and its listeners then run in the background, on tasks the manager joins when it
// goes.
//
// Every operation may be called from any thread. Listeners are meant to be registered before
// drives are attached.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json/field.h"
#include "storage/drives/drive.h"
#include "storage/drives/shared_drive.h"
#include "vmcontrol/wire/user_records.h"
#include "vmcontrol/wire/any.h"

namespace storage::files {
class FileOperator;
}

namespace storage {

class MountManager;
struct HostPaths;

// The request of attach, create and resize.
struct AttachDriveParams {
  std::string id;
  std::string name;
  std::string device_name;
  // The mount secret: a byte string or nothing.
  vmcontrol::wire::Any secret;
  std::string format;
  bool read_only = false;
  std::string drive_type;
  vmcontrol::wire::Any metadata;
  bool initialized = false;
  std::int64_t preferred_slot = 0;
  std::map<std::string, std::string> mount_options;
  bool raw = false;

  static constexpr auto json_fields() {
    using base::json::field;
    return base::Fields{field("id", &AttachDriveParams::id),
                        field("name", &AttachDriveParams::name),
                        field("device", &AttachDriveParams::device_name),
                        field("secret", &AttachDriveParams::secret),
                        field("format", &AttachDriveParams::format),
                        field("readonly", &AttachDriveParams::read_only),
                        field("driveType", &AttachDriveParams::drive_type),
                        field("metadata", &AttachDriveParams::metadata),
                        field("initialized", &AttachDriveParams::initialized),
                        field("preferredSlot", &AttachDriveParams::preferred_slot),
                        field("mountOptions", &AttachDriveParams::mount_options),
                        field("raw", &AttachDriveParams::raw)};
  }
};

// The request that names one drive (detach, status, usage).
struct DetachDriveParams {
  std::string id;
  static constexpr auto json_fields() { return base::Fields{base::json::field("id", &DetachDriveParams::id)}; }
};

// Group look-ups the drive manager is given (the store implements them).
class GroupStore {
 public:
  virtual ~GroupStore() = default;
  virtual base::Result<vmcontrol::Group> get_group_by_id(const std::string& id) = 0;
  // No group and no error for an unknown name.
  virtual base::Result<std::optional<vmcontrol::Group>> get_group_by_name(const std::string& name) = 0;
};

class DriveManager {
 public:
  // The storage the drive manager needs (the store implements it).
  class DriveStore {
   public:
    virtual ~DriveStore() = default;
    // The store's "drive-dne" when no drive has the id.
    virtual base::Result<Drive> get_drive_by_id(const std::string& id) = 0;
    virtual base::Result<std::vector<Drive>> get_drives() = 0;
    // The drive with disk number 1, or none without error.
    virtual base::Result<std::optional<Drive>> get_primary_drive() = 0;
    // Fails when the id, mount path or device name is already stored.
    virtual base::Result<> put_drive(const Drive& drive) = 0;
    virtual base::Result<> remove_all_drives() = 0;
    virtual base::Result<> remove_drive(const std::string& id) = 0;
  };

  // A listener of attached drives; its failure is only logged.
  using Listener = std::function<base::Result<>(const std::shared_ptr<SharedDrive>& drive)>;

  virtual ~DriveManager() = default;

  // Stores a drive the caller built and caches it; nothing is mounted and no listener runs.
  virtual base::Result<> add_drive(std::shared_ptr<SharedDrive> drive) = 0;
  virtual void add_listener_on_drive_attached(Listener listener) = 0;
  // Run before the drive-attached listeners when the drive is the home drive (disk number 1).
  virtual void add_listener_on_home_drive_attached(Listener listener) = 0;
  virtual base::Result<std::shared_ptr<SharedDrive>> attach_drive(const AttachDriveParams& p) = 0;
  // Forgets every drive (cache, then store) without unmounting any.
  virtual base::Result<> delete_all_drives() = 0;
  // Forgets one drive (store, then cache) without unmounting it.
  virtual base::Result<> delete_drive(const std::string& id) = 0;
  // Unmounts the drive, removes it from the store, then from the cache; the first failure stops.
  virtual base::Result<> detach_drive(const DetachDriveParams& p) = 0;
  // False when no drive has the id, else whether its device node is present.
  virtual bool drive_attached(const DetachDriveParams& p) = 0;
  // The cached drive, else the store's, which is cached from then on.
  virtual base::Result<std::shared_ptr<SharedDrive>> get_drive_by_id(const std::string& id) = 0;
  // With an id, that drive's usage (none when the look-up or the usage fails); with the empty
  // id, every stored drive's whose usage can be read (none when the list cannot be read).
  virtual std::optional<std::map<std::string, DriveStats>> get_drive_usages(const DetachDriveParams& p) = 0;
  virtual base::Result<std::vector<Drive>> get_drives() = 0;
  virtual base::Result<std::shared_ptr<files::FileOperator>> get_file_operator_for_drive(const std::string& id) = 0;
  virtual base::Result<std::optional<Drive>> get_primary_drive() = 0;
  // The mount manager's resize of the drive named by p.id; the other fields are not used.
  virtual base::Result<> resize_drive(const AttachDriveParams& p) = 0;
};

// Whether access rules are stored for the drive of this id.
using RulesStored = std::function<base::Result<bool>(const std::string& drive_id)>;

// An empty cache and no listeners. `owner` (the VM owner) makes the default access rule of
// drives attached uninitialised; `host_paths` says where drives are mounted and devices looked for.
// With `rules_stored`, the folder of a detached drive whose rules are stored is remembered, and
// an attach that would mount another id there is refused: the folder's rules go by the id, and
// under another one none of them would hold.
std::unique_ptr<DriveManager> new_drive_manager(std::shared_ptr<DriveManager::DriveStore> drive_store,
                                                std::shared_ptr<MountManager> mount_manager,
                                                std::shared_ptr<GroupStore> group_store, vmcontrol::UserInfo owner,
                                                HostPaths host_paths, RulesStored rules_stored = {});

// The disk number a new drive gets among `drives`: `preferred` when it is above 0 and free,
// else the lowest free number from 1 (drives numbered 0 or below take no slot). A number is
// free when no drive has it and `usable` (when given) says its folder may be taken.
std::int64_t choose_disk_number(const std::vector<Drive>& drives, std::int64_t preferred,
                                const std::function<bool(std::int64_t)>& usable = {});

}  // namespace storage
