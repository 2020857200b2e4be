/*
 * Links VM events to the process-wide hook manager. The event table maps each event name to a
 * function that adds one handler to a given dispatcher, and that handler, when called, forwards
 * the event's name and parameters to the manager. The manager is looked up when the event fires,
 * not at registration, so handlers may be registered before a manager is set.
 */
#include "vmserver/hooks/dispatcher.h"

#include <mutex>
#include <string>
#include <utility>

#include "storage/drives/drive.h"
#include "vmcontrol/wire/user_records.h"
#include "vmserver/hooks/manager.h"

namespace vmserver::hooks {
namespace {

std::mutex manager_mutex;
std::shared_ptr<CManager> manager_slot;  // guarded by manager_mutex

// Works on its own reference, taken under the lock and used after its release, so a trigger in
// progress neither blocks set_cmanager nor loses its manager to a replacement.
void fire(std::string_view event_name, const Parameters& parameters) {
  if (auto manager = cmanager()) manager->trigger(std::string(event_name), parameters);
}

}  // namespace

// Appends without checking the name, so registering twice leaves two entries in the list.
void HookDispatcher::register_user_logged_in(std::string name, UserEventHandler handler) {
  user_logged_in_.push_back({std::move(name), std::move(handler)});
}

void HookDispatcher::register_home_drive_attached(std::string name, DriveEventHandler handler) {
  home_drive_attached_.push_back({std::move(name), std::move(handler)});
}

void HookDispatcher::register_drive_attached(std::string name, DriveEventHandler handler) {
  drive_attached_.push_back({std::move(name), std::move(handler)});
}

void HookDispatcher::register_vpn_connected(std::string name, GenericEventHandler handler) {
  vpn_connected_.push_back({std::move(name), std::move(handler)});
}

const std::map<std::string, event>& events() {
  // Built once, on the first call; the lambdas capture nothing, so the same entries can serve
  // several dispatchers.
  static const std::map<std::string, event> table = {
      {std::string(kUserLoggedIn),
       {[](HookDispatcher& d) {
         d.register_user_logged_in("UserLoggedInActions", [](const vmcontrol::UserInfo& user) -> base::Result<> {
           fire(kUserLoggedIn, {{"user", user.account_name}});
           return {};
         });
       }}},
      {std::string(kHomeDriveAttached),
       {[](HookDispatcher& d) {
         d.register_home_drive_attached("HomeDriveAttachedActions", [](const storage::Drive&) -> base::Result<> {
           fire(kHomeDriveAttached, {});
           return {};
         });
       }}},
      {std::string(kDriveAttached),
       {[](HookDispatcher& d) {
         d.register_drive_attached("DriveAttachedActions", [](const storage::Drive& drive) -> base::Result<> {
           // The slot number is sent as decimal text: a disk_num of 2 becomes "2".
           fire(kDriveAttached, {{"driveName", drive.name},
                                 {"driveSlot", std::to_string(drive.disk_num)},
                                 {"driveType", drive.drive_type}});
           return {};
         });
       }}},
      {std::string(kVPNConnected),
       {[](HookDispatcher& d) {
         d.register_vpn_connected("VPNConnectedActions", []() -> base::Result<> {
           fire(kVPNConnected, {});
           return {};
         });
       }}},
  };
  return table;
}

void set_cmanager(std::shared_ptr<CManager> manager) {
  std::lock_guard lock(manager_mutex);
  manager_slot = std::move(manager);
}

std::shared_ptr<CManager> cmanager() {
  std::lock_guard lock(manager_mutex);
  return manager_slot;
}

}  // namespace vmserver::hooks
