// Device-level work on drives (mount, unmount, resize) through a mounter chosen by the drive's
// file-system format. Only one such operation runs on a drive at a time: a second one for the
// same drive is refused at once with "drive-in-use", never queued.
//
// Safe for concurrent use. Operations on different drives run in parallel; the busy flags are
// the only shared state and their lock is never held across a mounter call.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/bytes.h"
#include "base/error.h"
#include "storage/drives/drive.h"
#include "vmcontrol/runner/run_command.h"
#include "vmcontrol/wire/any.h"

namespace storage {

// "[drive-in-use]: Drive is being worked on by another request".
const base::Error& err_drive_in_use();
// "functionality not implemented" and "drive not initialized", for mounters.
const base::Error& err_mount_not_implemented();
const base::Error& err_drive_not_initialized();

// The one lookup the mount manager keeps a store for.
class DriveByDeviceStore {
 public:
  virtual ~DriveByDeviceStore() = default;
  virtual base::Result<Drive> get_drive_by_device_name(const std::string& device_name) = 0;
};

// The device work for one file-system format.
class Mounter {
 public:
  virtual ~Mounter() = default;
  virtual base::Result<> mount(const Drive& drive, const base::Bytes& secret,
                               const std::map<std::string, std::string>& mount_options) = 0;
  virtual base::Result<> resize(const Drive& drive) = 0;
  virtual base::Result<> unmount(const Drive& drive) = 0;
};

class MountManager {
 public:
  virtual ~MountManager() = default;
  // The secret is nothing, bytes or the byte-string extension; anything else fails with
  // "failed to extract secret bytes: <cause>" before a mounter runs.
  virtual base::Result<> mount(const Drive& drive, const vmcontrol::wire::Any& secret,
                               const std::map<std::string, std::string>& mount_options) = 0;
  virtual base::Result<> resize(const Drive& drive) = 0;
  virtual base::Result<> unmount(const Drive& drive) = 0;
};

// Mounters by format; a format without one is served by a default mounter over a new runner.
std::shared_ptr<MountManager> new_mount_manager(std::map<std::string, std::shared_ptr<Mounter>> format_to_mounter,
                                                std::shared_ptr<DriveByDeviceStore> drive_store);
// This platform's mounter: mounting makes the drive's mount folder when it is missing;
// resizing and unmounting do nothing and succeed.
std::shared_ptr<Mounter> get_default_mounter(std::shared_ptr<vmcontrol::IRunCommand> command_runner);

}  // namespace storage
