// The "accessDirectories" service: lists the access directories a user reaches, creates,
// renames, re-rules and deletes them, applies their rules on disk again and repairs the rules of
// user homes. The access-directory manager does the work. Before anything else the service
// refuses requests that would put an access directory on the home drive's root or into a
// drive's hidden ".varnic" folder; then come the permission, the manager role for changes and
// the action line. Who may change which rule, and whose directories a list gives, is decided
// by the rules' owners (storage/accessmanager/ownership.h), with the VM's owner as the store
// records it.
#pragma once

#include <memory>

#include "storage/accessmanager/manager.h"
#include "storage/drives/drive_manager.h"
#include "storage/store/store.h"
#include "vmserver/services/frame.h"

namespace vmserver::services {

// Methods in order: list, create, update, delete, refreshPermissions, fixAccessDirectories.
std::shared_ptr<Service> new_access_directories_handler(
    std::shared_ptr<storage::accessmanager::AccessDirectoriesManager> access_directories,
    std::shared_ptr<storage::DriveManager> drive_manager, std::shared_ptr<storage::Store> store);

}  // namespace vmserver::services
