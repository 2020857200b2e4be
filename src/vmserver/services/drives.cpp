/*
 * Builds the method table for a VM's drives and wraps it in a generic request service. The table's
 * actions hold the drive manager through a shared pointer, so it lives as long as the service.
 * Entries that change a drive give the frame an empty log text and call owner_changes at the start
 * of their action, which puts the role check first, then the owner check, then the action line,
 * then the manager's work. The reading entries go from the permission step straight to the
 * manager.
 */
#include "vmserver/services/drives.h"

#include <map>
#include <utility>
#include <vector>

#include "vmcontrol/requests/request.h"
#include "vmcontrol/wire/errors.h"

namespace vmserver::services {

namespace {

using storage::AttachDriveParams;
using storage::DetachDriveParams;
using storage::Drive;
using storage::DriveStats;
using vmcontrol::PermDrives;
using vmcontrol::Request;

// The drives of the local VM are its owner's: every change of one is refused to anybody else,
// before its action line. The line is written once the change may go ahead.
base::Result<> owner_changes(const Request& req, const VMOwner& vm_owner, const std::string& line) {
  // Asked again for each change instead of being kept; when the owner cannot be told, the change
  // is refused with that error.
  auto owner = vm_owner();
  if (!owner) return base::fail(owner.error());
  auto session = vmcontrol::request::session(req);
  const std::string user = session && session->user ? session->user->id : std::string();
  // The empty test matters when no owner is recorded: a request without a session user has the id
  // "", which would equal the empty owner and pass.
  if (user.empty() || user != *owner) {
    return base::fail(vmcontrol::coded_error("permission-denied",
                                             req.type.to_string() + ": only the VM's owner changes its drives"));
  }
  // The manager role was already checked by the frame, so this call only writes the line and
  // succeeds.
  return detail::check_role_and_log(req, RoleNeeded::none, line);
}

// create and attach differ only in the flag the drive is attached with, whatever the payload
// said: a created drive is new and gets the owner's default rule, an attached one keeps its own.
Method attach_method(std::shared_ptr<storage::DriveManager> dm, VMOwner vm_owner, std::string name, bool initialized) {
  return with_params<AttachDriveParams>(
      std::move(name), PermDrives, RoleNeeded::manager, "",
      [dm, vm_owner, initialized](const Request& req, AttachDriveParams& p) -> base::Result<Drive> {
        const std::string line =
            initialized ? "Attaching drive: " + p.name + " (ID:" + p.id + ")" : "Creating drive: " + p.name;
        if (auto ok = owner_changes(req, vm_owner, line); !ok) return base::fail(ok.error());
        // Overwrites the decoded flag before the manager sees the record, which is why the action
        // takes its parameters by non-const reference.
        p.initialized = initialized;
        auto attached = dm->attach_drive(p);
        if (!attached) return base::fail(attached.error());
        return (*attached)->record();
      },
      example(Drive{}));
}

std::vector<Method> drive_methods(const std::shared_ptr<storage::DriveManager>& dm, const VMOwner& vm_owner) {
  std::vector<Method> methods;
  // The example holds one blank drive, since an empty list would show none of a drive's fields.
  methods.push_back(without_params(
      "list", PermDrives, RoleNeeded::none, "", [dm](const Request&) { return dm->get_drives(); },
      example(std::vector<Drive>(1))));
  methods.push_back(attach_method(dm, vm_owner, "create", false));
  methods.push_back(attach_method(dm, vm_owner, "attach", true));
  methods.push_back(with_params<DetachDriveParams>(
      "detach", PermDrives, RoleNeeded::manager, "",
      [dm, vm_owner](const Request& req, const DetachDriveParams& p) -> base::Result<DriveDetachResponse> {
        if (auto ok = owner_changes(req, vm_owner, "Detaching drive: " + p.id); !ok) return base::fail(ok.error());
        if (auto r = dm->detach_drive(p); !r) return base::fail(r.error());
        return DriveDetachResponse{"Drive detached"};
      }));
  methods.push_back(with_params<AttachDriveParams>(
      "resize", PermDrives, RoleNeeded::manager, "",
      [dm, vm_owner](const Request& req, const AttachDriveParams& p) -> base::Result<> {
        if (auto ok = owner_changes(req, vm_owner, "Resizing drive: " + p.name); !ok) return base::fail(ok.error());
        return dm->resize_drive(p);
      }));
  methods.push_back(with_params<DetachDriveParams>(
      "status", PermDrives, RoleNeeded::none, "",
      [dm](const Request&, const DetachDriveParams& p) -> base::Result<DriveStatusResponse> {
        // A drive that is not attached is an ordinary "false" reply, not an error.
        return DriveStatusResponse{dm->drive_attached(p) ? "true" : "false"};
      },
      example(DriveStatusResponse{})));
  methods.push_back(with_params<DetachDriveParams>(
      "usage", PermDrives, RoleNeeded::none, "",
      [dm](const Request&, const DetachDriveParams& p)
          -> base::Result<std::optional<std::map<std::string, DriveStats>>> { return dm->get_drive_usages(p); },
      example(std::map<std::string, DriveStats>{{"<drive-id>", DriveStats{}}})));
  // Built by hand, so it has neither a permission step nor payload decoding and gives the same
  // error as a name missing from the table.
  methods.push_back(Method{"trim",
                           [](const Request& req) { vmcontrol::request::error(req, vmcontrol::bad_request_type(req.type)); },
                           Documentation{example(DetachDriveParams{}), std::nullopt}});
  return methods;
}

}  // namespace

std::shared_ptr<Service> new_drive_handler(std::shared_ptr<storage::DriveManager> drive_manager, VMOwner vm_owner) {
  return std::make_shared<Service>(drive_methods(drive_manager, vm_owner));
}

}  // namespace vmserver::services
