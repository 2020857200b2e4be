#include "vmserver/services/access_directories.h"

#include <string>
#include <utility>
#include <vector>

#include "storage/service/policy.h"
#include "vmcontrol/requests/request.h"
#include "vmcontrol/wire/errors.h"

namespace vmserver::services {

namespace {

using storage::AccessDirectory;
using storage::CreateAccessDirectoryParams;
using storage::DeleteAccessDirectoryParams;
using storage::ListAccessDirectoryParams;
using storage::RefreshPermissionsParams;
using storage::UpdateAccessDirectoryParams;
using storage::accessdirs::AccessDirectoriesManager;
using vmcontrol::PermAccessDirectories;
using vmcontrol::Request;

std::vector<Method> access_directory_methods(const std::shared_ptr<AccessDirectoriesManager>& adm) {
  std::vector<Method> m;
  m.push_back(with_params<ListAccessDirectoryParams>(
      "list", PermAccessDirectories, RoleNeeded::none, "",
      [adm](const Request&, const ListAccessDirectoryParams& p) { return adm->get_access_directories(p); },
      example(std::vector<AccessDirectory>(1))));
  m.push_back(with_params<CreateAccessDirectoryParams>(
      "create", PermAccessDirectories, RoleNeeded::manager,
      [](const CreateAccessDirectoryParams& p) { return "Creating access directory " + p.name; },
      [adm](const Request&, const CreateAccessDirectoryParams& p) { return adm->create_access_directory(p); },
      example(AccessDirectory{})));
  m.push_back(with_params<UpdateAccessDirectoryParams>(
      "update", PermAccessDirectories, RoleNeeded::manager,
      [](const UpdateAccessDirectoryParams& p) { return "Updating access directory " + p.access_directory_id; },
      [adm](const Request&, const UpdateAccessDirectoryParams& p) { return adm->update_access_directory(p); },
      example(AccessDirectory{})));
  m.push_back(with_params<DeleteAccessDirectoryParams>(
      "delete", PermAccessDirectories, RoleNeeded::manager,
      [](const DeleteAccessDirectoryParams& p) { return "Deleting access directory " + p.access_directory_id; },
      [adm](const Request&, const DeleteAccessDirectoryParams& p) { return adm->delete_access_directory(p); }));
  // With a drive the refresh is done before the reply; without one it is only started.
  m.push_back(with_params<RefreshPermissionsParams>(
      "refreshPermissions", PermAccessDirectories, RoleNeeded::manager,
      [](const RefreshPermissionsParams& p) {
        return p.drive_id.empty() ? "Refreshing permissions for all Access Directories " + p.drive_id
                                  : "Refreshing permissions for drive " + p.drive_id;
      },
      [adm](const Request&, const RefreshPermissionsParams& p) {
        return p.drive_id.empty() ? adm->refresh_all_permissions() : adm->refresh_permissions(p);
      }));
  m.push_back(without_params("fixAccessDirectories", PermAccessDirectories, RoleNeeded::manager,
                             "Fixing access directories",
                             [adm](const Request&) { return adm->fix_access_directories(); }));
  return m;
}

// The place the request names is judged before its method is looked at. A payload that does
// not read as a place, or names no drive, goes on to the method; a named drive must exist.
Service::PreCheck place_pre_check(std::shared_ptr<storage::DriveManager> drives) {
  return [drives = std::move(drives)](const Request& req) {
    // The place has the keys of a refresh request: "driveID" and "path".
    RefreshPermissionsParams place;
    if (!vmcontrol::request::extract_payload(req, place)) return true;
    if (place.drive_id.empty()) return true;
    auto drive = drives->get_drive_by_id(place.drive_id);
    if (!drive) {
      vmcontrol::request::error(req, drive.error());
      return false;
    }
    if (storage::files::check_permission_for_access_directories(place.path, **drive, req.type.target)) return true;
    vmcontrol::request::error(req, vmcontrol::restricted_action(req.type));
    return false;
  };
}

}  // namespace

std::shared_ptr<Service> new_access_directories_handler(std::shared_ptr<AccessDirectoriesManager> access_directories,
                                                        std::shared_ptr<storage::DriveManager> drive_manager) {
  return std::make_shared<Service>(access_directory_methods(access_directories),
                                   place_pre_check(std::move(drive_manager)));
}

}  // namespace vmserver::services
