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

// create and attach differ only in the flag the drive is attached with, whatever the payload
// said: a created drive is new and gets the owner's default rule, an attached one keeps its own.
Method attach_method(std::shared_ptr<storage::DriveManager> dm, std::string name, bool initialized) {
  auto log = [initialized](const AttachDriveParams& p) {
    return initialized ? "Attaching drive: " + p.name + " (ID:" + p.id + ")" : "Creating drive: " + p.name;
  };
  return with_params<AttachDriveParams>(
      std::move(name), PermDrives, RoleNeeded::manager, log,
      [dm, initialized](const Request&, AttachDriveParams& p) -> base::Result<Drive> {
        p.initialized = initialized;
        auto attached = dm->attach_drive(p);
        if (!attached) return base::fail(attached.error());
        return (*attached)->record();
      },
      example(Drive{}));
}

std::vector<Method> drive_methods(const std::shared_ptr<storage::DriveManager>& dm) {
  std::vector<Method> methods;
  methods.push_back(without_params(
      "list", PermDrives, RoleNeeded::none, "", [dm](const Request&) { return dm->get_drives(); },
      example(std::vector<Drive>(1))));
  methods.push_back(attach_method(dm, "create", false));
  methods.push_back(attach_method(dm, "attach", true));
  methods.push_back(with_params<DetachDriveParams>(
      "detach", PermDrives, RoleNeeded::manager,
      [](const DetachDriveParams& p) { return "Detaching drive: " + p.id; },
      [dm](const Request&, const DetachDriveParams& p) -> base::Result<DriveDetachResponse> {
        if (auto r = dm->detach_drive(p); !r) return base::fail(r.error());
        return DriveDetachResponse{"Drive detached"};
      }));
  methods.push_back(with_params<AttachDriveParams>(
      "resize", PermDrives, RoleNeeded::manager, [](const AttachDriveParams& p) { return "Resizing drive: " + p.name; },
      [dm](const Request&, const AttachDriveParams& p) { return dm->resize_drive(p); }));
  methods.push_back(with_params<DetachDriveParams>(
      "status", PermDrives, RoleNeeded::none, "",
      [dm](const Request&, const DetachDriveParams& p) -> base::Result<DriveStatusResponse> {
        return DriveStatusResponse{dm->drive_attached(p) ? "true" : "false"};
      },
      example(DriveStatusResponse{})));
  methods.push_back(with_params<DetachDriveParams>(
      "usage", PermDrives, RoleNeeded::none, "",
      [dm](const Request&, const DetachDriveParams& p)
          -> base::Result<std::optional<std::map<std::string, DriveStats>>> { return dm->get_drive_usages(p); },
      example(std::map<std::string, DriveStats>{{"<drive-id>", DriveStats{}}})));
  methods.push_back(Method{"trim",
                           [](const Request& req) { vmcontrol::request::error(req, vmcontrol::bad_request_type(req.type)); },
                           Documentation{example(DetachDriveParams{}), std::nullopt}});
  return methods;
}

}  // namespace

std::shared_ptr<Service> new_drive_handler(std::shared_ptr<storage::DriveManager> drive_manager) {
  return std::make_shared<Service>(drive_methods(drive_manager));
}

}  // namespace vmserver::services
