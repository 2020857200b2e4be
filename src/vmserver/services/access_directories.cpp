/*
 * Exposes access-directory rules as request methods. A request first passes the place check, which
 * can answer it with an error, and then reaches its method entry, which carries the permission,
 * the role and the log line. Most handlers pass the session user's id to RuleOwnership, which
 * judges the user's rights to a rule; only the permission refresh calls the manager directly. The
 * factory shares one RuleOwnership object among the methods, and the closures keep it and the
 * managers alive.
 */
#include "vmserver/services/access_directories.h"

#include <string>
#include <utility>
#include <vector>

#include "storage/accessmanager/ownership.h"
#include "storage/service/policy.h"
#include "storage/store/store.h"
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
using storage::accessmanager::AccessDirectoriesManager;
using storage::accessmanager::RuleOwnership;
using vmcontrol::PermAccessDirectories;
using vmcontrol::Request;

// The id of the session's user: the one whose rights to rules are judged.
std::string user_of(const Request& req) {
  // A request without a session or user yields an empty id, which is handed on like any other
  // instead of failing here.
  auto session = vmcontrol::request::session(req);
  return session && session->user ? session->user->id : std::string();
}

// The handlers capture their pointers by value, since they run long after this function has
// returned.
std::vector<Method> access_directory_methods(const std::shared_ptr<AccessDirectoriesManager>& adm,
                                             const std::shared_ptr<RuleOwnership>& rules) {
  std::vector<Method> m;
  // Needs no manager role: the user's id goes along, and the answer depends on it.
  m.push_back(with_params<ListAccessDirectoryParams>(
      "list", PermAccessDirectories, RoleNeeded::none, "",
      [rules](const Request& req, const ListAccessDirectoryParams& p) { return rules->list(user_of(req), p); },
      example(std::vector<AccessDirectory>(1))));
  // The request type travels along as text, here and in the other changing methods, so that the
  // rules object knows which request caused the change.
  m.push_back(with_params<CreateAccessDirectoryParams>(
      "create", PermAccessDirectories, RoleNeeded::manager,
      [](const CreateAccessDirectoryParams& p) { return "Creating access directory " + p.name; },
      [rules](const Request& req, const CreateAccessDirectoryParams& p) {
        return rules->create(user_of(req), p, req.type.to_string());
      },
      example(AccessDirectory{})));
  m.push_back(with_params<UpdateAccessDirectoryParams>(
      "update", PermAccessDirectories, RoleNeeded::manager,
      [](const UpdateAccessDirectoryParams& p) { return "Updating access directory " + p.access_directory_id; },
      [rules](const Request& req, const UpdateAccessDirectoryParams& p) {
        return rules->update(user_of(req), p, req.type.to_string());
      },
      example(AccessDirectory{})));
  m.push_back(with_params<DeleteAccessDirectoryParams>(
      "delete", PermAccessDirectories, RoleNeeded::manager,
      [](const DeleteAccessDirectoryParams& p) { return "Deleting access directory " + p.access_directory_id; },
      [rules](const Request& req, const DeleteAccessDirectoryParams& p) {
        return rules->remove(user_of(req), p, req.type.to_string());
      }));
  // With a drive the refresh is done before the reply; without one it is only started.
  m.push_back(with_params<RefreshPermissionsParams>(
      "refreshPermissions", PermAccessDirectories, RoleNeeded::manager,
      [](const RefreshPermissionsParams& p) {
        return p.drive_id.empty() ? "Refreshing permissions for all Access Directories " + p.drive_id
                                  : "Refreshing permissions for drive " + p.drive_id;
      },
      [adm](const Request&, const RefreshPermissionsParams& p) {
        // An empty drive id selects the refresh of all drives. Neither branch takes the user's id,
        // so the permission and the manager role alone decide who may start it.
        return p.drive_id.empty() ? adm->refresh_all_permissions() : adm->refresh_permissions(p);
      }));
  // Takes no parameters; the user's id still goes along, as for the other changes made through the
  // rules object.
  m.push_back(without_params("fixAccessDirectories", PermAccessDirectories, RoleNeeded::manager,
                             "Fixing access directories",
                             [rules](const Request& req) { return rules->fix(user_of(req), req.type.to_string()); }));
  return m;
}

// The place the request names is judged before its method is looked at. A payload that does
// not read as a place, or names no drive, goes on to the method; a named drive must exist.
Service::PreCheck place_pre_check(std::shared_ptr<storage::DriveManager> drives) {
  // True lets the request go on to its method. False means that the request has been answered
  // here, so each path returning false sends an error first.
  return [drives = std::move(drives)](const Request& req) {
    // The place has the keys of a refresh request: "driveID" and "path".
    RefreshPermissionsParams place;
    // An unreadable payload is not reported here, because not every method takes a place; a method
    // with parameters reads the payload itself.
    if (!vmcontrol::request::extract_payload(req, place)) return true;
    // For example, a "refreshPermissions" request without "driveID" passes here and then refreshes
    // all drives.
    if (place.drive_id.empty()) return true;
    auto drive = drives->get_drive_by_id(place.drive_id);
    // Without the drive's record the path cannot be judged, so the look-up error becomes the
    // reply.
    if (!drive) {
      vmcontrol::request::error(req, drive.error());
      return false;
    }
    // The verdict depends on the path, the drive and the request's target together, so the same
    // path may be judged differently for another drive.
    if (storage::service::check_permission_for_access_directories(place.path, (*drive)->record(), req.type.target)) {
      return true;
    }
    vmcontrol::request::error(req, vmcontrol::restricted_action(req.type));
    return false;
  };
}

}  // namespace

std::shared_ptr<Service> new_access_directories_handler(std::shared_ptr<AccessDirectoriesManager> access_directories,
                                                        std::shared_ptr<storage::DriveManager> drive_manager,
                                                        std::shared_ptr<storage::Store> store) {
  // Takes copies of the pointers, because the drive manager is needed again for the place check
  // and is moved away only in the last statement.
  auto rules = std::make_shared<RuleOwnership>(
      access_directories, store, storage::access_directory_drives(drive_manager), store,
      [store]() -> base::Result<std::string> {
        // Read from the store at each call, so ownership is judged by the owner recorded at that
        // time. With no owner recorded the id is empty; a store error is passed on.
        auto owner = store->get_vm_owner();
        if (!owner) return base::fail(owner.error());
        return *owner ? (*owner)->id : std::string();
      });
  return std::make_shared<Service>(access_directory_methods(access_directories, rules),
                                   place_pre_check(std::move(drive_manager)));
}

}  // namespace vmserver::services
