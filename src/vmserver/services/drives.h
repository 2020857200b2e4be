// The "drives" service: lists the VM's drives, attaches (or creates) and detaches them,
// resizes them, and tells whether a drive is attached and how full the drives are. The drive
// manager does the work; the service adds the permission, the manager role for changes, the
// owner check for changes, the action line and the reply records.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/json/field.h"
#include "storage/drives/drive_manager.h"
#include "vmserver/services/frame.h"

namespace vmserver::services {

// The reply of status: "true" or "false".
struct DriveStatusResponse {
  std::string mounted;
  static constexpr auto json_fields() { return base::Fields{base::json::field("Mounted", &DriveStatusResponse::mounted)}; }
};

// The reply of a successful detach.
struct DriveDetachResponse {
  std::string content;
  static constexpr auto json_fields() { return base::Fields{base::json::field("Content", &DriveDetachResponse::content)}; }
};

// The id of the VM's owner; empty when none is recorded, and then nobody is the VM's owner.
using VMOwner = std::function<base::Result<std::string>()>;

// Methods in order: list, create, attach, detach, resize, status, usage, trim. "trim" is
// listed and documented but has nothing behind it, so it is answered as an unknown method.
// create, attach, detach and resize change the VM's drives, which are its owner's: any other
// user gets "permission-denied" and nothing changes.
std::shared_ptr<Service> new_drive_handler(std::shared_ptr<storage::DriveManager> drive_manager, VMOwner vm_owner);

}  // namespace vmserver::services
